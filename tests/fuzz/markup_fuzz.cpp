// Feeds arbitrary bytes to the markup tokenizer. The first two bytes choose the settings (XML or HTML mode,
// the input encoding, tree, comments, Shift-JIS pairs, tolerance flags) and the size of the pieces fed; the
// receiver reads every text and attribute it is offered, and at the end every tree position must lie inside
// the original text. ASan reports any read or write outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "components/mail/markup_tokenizer.h"

using dorvane::components::MarkupReceiver;
using dorvane::components::MarkupTokenizer;
using dorvane::components::StringBuffer;

namespace {

size_t sink = 0;  // keeps the reads from being optimised away

class ReadingReceiver : public MarkupReceiver {
  public:
    explicit ReadingReceiver(const MarkupTokenizer& t) : t_(t) {}
    int32_t characters(const char* text, int32_t length) noexcept override {
        if (std::strlen(text) > size_t(length)) std::abort();  // NUL-terminated at its length
        for (int32_t i = 0; i < length; ++i) sink += uint8_t(text[i]);
        return 0;
    }
    int32_t comment(const char* text) noexcept override { return read(text); }
    int32_t endElement(const char* uri, const char* local, const char* qualified, bool) noexcept override {
        return read(uri) + read(local) + read(qualified);
    }
    int32_t endPrefixMapping(const char* prefix) noexcept override { return read(prefix); }
    int32_t error(int32_t, const char* text) noexcept override { return read(text); }
    int32_t entity(const char* name, StringBuffer& value) noexcept override {
        return read(name) + read(value.data());
    }
    int32_t ignorableWhitespace(const char* text) noexcept override { return read(text); }
    int32_t declaration(const char* text) noexcept override { return read(text); }
    int32_t processingInstruction(const char* text) noexcept override { return read(text); }
    int32_t markedSection(const char* name, const char* text) noexcept override {
        return read(name) + read(text);
    }
    int32_t startElement(const char* uri, const char* local, const char* qualified, bool) noexcept override {
        for (int32_t i = -1; i <= t_.attributeCount(); ++i) {
            read(t_.attributeName(i));
            read(t_.attributeQualifiedName(i));
            read(t_.attributeValue(i));
        }
        return read(uri) + read(local) + read(qualified);
    }
    int32_t startPrefixMapping(const char* prefix, const char* uri) noexcept override {
        return read(prefix) + read(uri);
    }

  private:
    static int32_t read(const char* text) {
        sink += std::strlen(text);
        return 0;
    }
    const MarkupTokenizer& t_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t settings = data[0], more = data[1];
    static const char* const kEncodings[] = {"ASCII", "UTF-8", "UTF-16LE", "UTF-16BE"};
    MarkupTokenizer t;
    ReadingReceiver receiver(t);
    t.setReceiver(&receiver);
    t.setXmlMode(settings & 1);
    t.setEncoding(kEncodings[(settings >> 1) & 3]);
    t.setBuildDom(settings & 8);
    t.setHtmlComments(settings & 16);
    t.setCharsetMode((settings >> 5) & 1);
    t.setTextAtLineEnd(settings & 64);
    t.setSkipNul(settings & 128);
    t.setToleranceFlags(more & 15);
    if (more & 16) t.setAutoCloseList(" td li ");
    const size_t piece = 1 + (more >> 5) * 37;
    data += 2;
    size -= 2;
    for (size_t at = 0; at < size;) {
        const size_t n = size - at < piece ? size - at : piece;
        if (t.feed(data + at, int32_t(n)) != 0) break;
        at += n;
    }
    t.endDocument(settings & 4);
    if (std::strlen(t.lastErrorText()) == 0 && t.lastErrorCode() != 0) std::abort();
    const auto& tree = t.tree();
    const int32_t length = t.originalText().length();
    for (int32_t i = 0; i < tree.elementCount(); ++i) {
        sink += std::strlen(tree.name(i)) + std::strlen(tree.namespaceUri(i)) + size_t(tree.textLength(i));
        for (int32_t a = 0; a < tree.attributeCount(i); ++a)
            sink += std::strlen(tree.attributeName(i, a)) + std::strlen(tree.attributeValue(i, a));
        if (tree.start(i) < 0 || tree.start(i) > length || tree.end(i) > length ||
            (tree.end(i) >= 0 && tree.end(i) < tree.start(i)))
            std::abort();
    }
    return 0;
}
