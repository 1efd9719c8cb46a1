// libFuzzer target for the HTML mailer's processing of MessageHTML: the markup tokenizer feeding the markup
// writer (the HTML to send and the plain-text alternative), the link walker deciding which IMG SRC, LINK HREF
// and BACKGROUND references become embedded parts, and the message build (multipart/related with the images
// and linked files read and encoded, multipart/alternative, and multipart/mixed with an attachment). The
// allowed folder holds images, a style sheet, a subfolder and a symbolic link that leads outside it.
// Checks: every embedded file is a regular file inside the allowed folder; every "cid:" reference the HTML
// to send holds (when the input held none, NUL bytes left out as the tokenizer leaves them out) names an
// embedded image or linked file; and the build, whatever
// its result, leaves no file behind in the temporary folder once it is cleaned up.
// Input: an options byte (bit 0 ParseHTML off; bit 1 the HTML read from a file in the allowed folder
// ("HTMLFile") instead of MessageHTML; bit 2 two images the host adds, one of them bytes ("ImageData"); bit 3
// an attachment; bits 4-5 the charset: none, "utf-8", "iso-8859-1", "iso-2022-jp"), then the HTML.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "components/mail/html_mailer.h"
#include "components/runtime/config_request.h"
#include "components/runtime/module.h"

using namespace dorvane::components;
namespace fs = std::filesystem;

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

// The run's folders: "site" is the allowed folder (TempFilePath), with its files; made once.
struct Folders {
    fs::path site, outside;
    Folders() {
        const fs::path root = fs::current_path() / "html_mail";
        site = root / "site";
        outside = root / "outside";
        fs::create_directories(site / "img");
        fs::create_directories(outside);
        const std::string gif =
            std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(64, '\xff');
        writeFile(site / "a.gif", gif);
        writeFile(site / "img" / "b.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'));
        writeFile(site / "c.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'j'));
        writeFile(site / "style.css", "p { color: red }\n");
        writeFile(site / "bg pic.gif", gif);
        writeFile(outside / "secret.gif", gif);
        std::error_code ignored;
        fs::create_symlink(outside / "secret.gif", site / "link.gif", ignored);
        fs::create_directory_symlink(outside, site / "away", ignored);
        staticInit(module(ComponentKind::HTMLMailerS), nullptr);
    }
    size_t files() const {
        size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(site)) n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
};

Folders& folders() {
    static auto* instance = new Folders;
    return *instance;
}

int32_t configure(HtmlMailer& mailer, const std::string& text) {
    ConfigRequest request;
    request.parse(text.c_str(), false);
    const char* answer = nullptr;
    return mailer.configure(request, &answer);
}

bool insideSite(const char* path) {
    const std::string site = fs::canonical(folders().site).string() + "/";
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    return !error && real.string().compare(0, site.size(), site) == 0 && fs::is_regular_file(real);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    Folders& where = folders();
    const uint8_t options = data[0];
    const std::string html(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t filesBefore = where.files();

    HtmlMailer mailer;
    mailer.setModule(&module(ComponentKind::HTMLMailerS));
    mailer.initialize();
    configure(mailer, "TempFilePath=" + where.site.string());
    static const char* const kCharsets[] = {"", "utf-8", "iso-8859-1", "iso-2022-jp"};
    mailer.message().charset.assignString(kCharsets[(options >> 4) & 3]);
    mailer.setParseHtml((options & 1) == 0);
    if (options & 2) {
        const fs::path page = where.site / "page.html";
        writeFile(page, html);
        mailer.setHtmlFile(page.c_str());
        mailer.setHtmlFile("");
        fs::remove(page);
    } else {
        mailer.setMessageHtml(html.data(), int32_t(html.size()));
    }

    // What the walker embedded lies inside the allowed folder.
    const HtmlLinkWalker& links = mailer.links();
    for (const HtmlImage& image : links.images()) check(image.confined && insideSite(image.file.data()));
    for (const HtmlLinkedFile& file : links.linkedFiles()) check(insideSite(file.file.data()));
    // Every cid: reference the writer made names an entry. The tokenizer drops NUL bytes, so "cid", NULs
    // and ":" in the input come out as the text "cid:": the input's own, not a reference the writer made.
    std::string input;
    for (char c : html)
        if (c != '\0') input += char(std::tolower(static_cast<unsigned char>(c)));
    const StringBuffer& out = mailer.htmlOutput();
    if (input.find("cid:") == std::string::npos) {
        const std::string sent(out.data(), size_t(out.length()));
        for (size_t at = sent.find("cid:"); at != std::string::npos; at = sent.find("cid:", at + 4)) {
            size_t end = at + 4;
            while (end < sent.size() &&
                   (std::isalnum(static_cast<unsigned char>(sent[end])) || sent[end] == '_'))
                ++end;
            const std::string id = sent.substr(at + 4, end - at - 4);
            bool found = false;
            for (const HtmlImage& image : links.images()) found = found || id == image.id.data();
            for (const HtmlLinkedFile& file : links.linkedFiles()) found = found || id == file.id.data();
            check(found);
        }
    }

    if (options & 4) {
        const int32_t first = mailer.imageCount();
        if (mailer.setImageCount(first + 2) == 0) {
            mailer.setImageFile(first, (where.site / "c.jpg").c_str());
            mailer.setImageId(first, "host-file");
            mailer.setImageData(first + 1, "\x01\x02\x03", 3);
            mailer.setImageId(first + 1, "host-bytes");
            mailer.setImageType(first + 1, "image/x-test");
        }
    }
    if (options & 8) mailer.addAttachment((where.site / "style.css").c_str());
    mailer.message().from.assignString("a@x.org");
    mailer.message().recipients.setFromAddressList(RecipientList::kTo, "b@y.org");
    mailer.buildHtmlMessage();
    mailer.cleanUpHtmlMessage();
    check(where.files() == filesBefore);
    return 0;
}
