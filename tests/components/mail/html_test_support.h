/*
 * Wraps the HTML mailer so a test can set Config keys from text, aim it at a local SMTP peer and
 * send, then read a received message file through a Python script whose printed lines are split
 * back into a ParsedMail. The tree line comes first, then one line per leaf. Each leaf line is
 * paired by position with the decoded payload file the script wrote for it.
 */
#pragma once
// The HTML mailer as the mail component drives it (build, send to a peer, clean up), and Python's email
// package reading what arrived: the message's tree of content types and each leaf part.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "components/mail/html_mailer.h"
#include "components/runtime/config_request.h"
#include "tests/components/mail/encoder_test_support.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/smtp_peer.h"

namespace velmora_test {

// A test-facing HtmlMailer that adds helpers for Config text, peer setup, the send sequence and
// copies of both outputs.
class HtmlTestMailer : public dorvane::components::HtmlMailer {
  public:
    HtmlTestMailer() {
        // The module is set before initialize() runs.
        setModule(&MailModuleScope::module());
        initialize();
        setTimeout(20);
    }
    // Runs one Config request such as "ImageData[1]=00" or "ImageData[1]". It returns the
    // component's code and, when asked, its answer text, with a null answer read as empty.
    int32_t config(const std::string& text, std::string* answer = nullptr) {
        dorvane::components::ConfigRequest request;
        request.parse(text.c_str(), false);
        const char* out = nullptr;
        const int32_t code = configure(request, &out);
        if (answer != nullptr) *answer = out != nullptr ? out : "";
        return code;
    }
    void usePeer(const SmtpPeer& peer) {
        // Loopback server on the peer's port, with start mode 3 as every test here uses it. The
        // sender and the single To recipient are fixed, so messages differ only in what each test
        // sets.
        setMailServer("127.0.0.1");
        setMailPort(peer.port());
        setSslStartMode(3);
        message().from.assignString("a@x.org");
        message().recipients.setFromAddressList(dorvane::components::RecipientList::kTo, "b@y.org");
    }
    // The send of the mail component: the MIME road, the SMTP send, the clean-up.
    int32_t send() {
        // The build leaves CharsetMode at 0. The saved mode is put back before clean-up whether
        // the build or the send failed.
        const int32_t saved = charsetMode();
        int32_t code = buildHtmlMessage();
        if (code == 0) code = runOperation(dorvane::components::SmtpClient::kSend);
        charsetMode_ = saved;
        cleanUpHtmlMessage();
        return code;
    }
    // Copied by length rather than up to the first zero byte.
    std::string html() const { return std::string(htmlOutput().data(), size_t(htmlOutput().length())); }
    std::string text() const { return messageText(); }
};

// One non-multipart part as Python sees it: content type, Content-Transfer-Encoding header,
// disposition, Content-Id and decoded payload.
struct MailLeaf {
    std::string type, encoding, disposition, contentId, body;
};

struct ParsedMail {
    std::string tree;  // "multipart/mixed[multipart/related[...],application/pdf]"
    std::vector<MailLeaf> leaves;
};

// The script prints the nested type tree on its first line, then "type|encoding|disposition|id"
// for each leaf. It writes leaf<i>.bin beside them, which is empty when a part has no payload.
inline ParsedMail parseHtmlMail(const TempDir& dir, const std::string& file) {
    const std::string script = R"(
import email, email.policy
msg = email.message_from_binary_file(open(")" +
                               file + R"(", "rb"), policy=email.policy.default)
def tree(p):
    if p.is_multipart():
        return p.get_content_type() + "[" + ",".join(tree(c) for c in p.iter_parts()) + "]"
    return p.get_content_type()
print(tree(msg))
for i, part in enumerate(p for p in msg.walk() if not p.is_multipart()):
    open(")" + dir.path().string() +
                               R"(/leaf%d.bin" % i, "wb").write(part.get_payload(decode=True) or b"")
    print("%s|%s|%s|%s" % (part.get_content_type(), part.get("Content-Transfer-Encoding", ""),
                           part.get_content_disposition() or "", part.get("Content-Id", "")))
)";
    std::istringstream lines(runPython(dir, script));
    ParsedMail mail;
    std::getline(lines, mail.tree);
    std::string line;
    // i follows the script's enumerate order, so line i always pairs with leaf<i>.bin.
    for (int i = 0; std::getline(lines, line); ++i) {
        MailLeaf leaf;
        std::istringstream fields(line);
        std::getline(fields, leaf.type, '|');
        std::getline(fields, leaf.encoding, '|');
        std::getline(fields, leaf.disposition, '|');
        std::getline(fields, leaf.contentId, '|');
        leaf.body = readFile(dir.file("leaf" + std::to_string(i) + ".bin"));
        mail.leaves.push_back(leaf);
    }
    return mail;
}

}  // namespace velmora_test
