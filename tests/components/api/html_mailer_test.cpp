// The HTMLMailerS interface through its exports: the defaults of Create, the id conventions, index checks and
// their texts, the setters' rules, the Config chain from the HTML mailer level down to the base, and the
// null object. Once also through dlopen of libquillnet.so.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "components/mail/mail_component_core.h"
#include "components/runtime/component_object.h"
#include "components/runtime/module.h"
#include "tests/components/api/html_mailer_driver.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::MailerDriver;
using velmora_test::N;
using velmora_test::utf16;
using velmora_test::utf8;

class HtmlMailerInterface : public ::testing::Test {
  protected:
    velmora_test::ScopedHome home_;
};

TEST_F(HtmlMailerInterface, CreateDefaultsAndSpecialIds) {
    MailerDriver m;
    ASSERT_NE(m.object(), nullptr);
    EXPECT_EQ(m.text(0), "QUILLNETSSL_VERSION_9_0_5512");
    std::string codePage;
    EXPECT_EQ(m.config("CodePage", &codePage), 0);
    EXPECT_EQ(std::to_string(m.get(2010)), codePage);
    EXPECT_EQ(m.get(N::kTimeout), 60);
    EXPECT_EQ(m.get(N::kMailPort), 25);
    EXPECT_EQ(m.bytes(N::kSSLCertStore), "MY");
    EXPECT_EQ(m.get(N::kParseHTML), 1);
    EXPECT_EQ(m.text(N::kMessageDate), "*");
    EXPECT_EQ(m.text(N::kMessageId), "*");
    EXPECT_EQ(m.get(N::kIdle), 1);
    EXPECT_EQ(m.get(N::kConnected), 0);
    EXPECT_EQ(m.text(N::kMailServer), "");
    EXPECT_EQ(m.bytes(N::kSSLServerCert), "");
    // StaticInit bound the resolver functions the mail module needs.
    const auto& mailModule = dorvane::components::module(dorvane::components::ComponentKind::HTMLMailerS);
    EXPECT_NE(mailModule.getAddrInfo, nullptr);
    EXPECT_NE(mailModule.freeAddrInfo, nullptr);
    EXPECT_NE(mailModule.getNameInfo, nullptr);
    // DoEvents and Interrupt outside any operation answer 0 and leave the object idle.
    EXPECT_EQ(m.call(N::kDoEvents), 0);
    EXPECT_EQ(m.call(N::kInterrupt), 0);
    EXPECT_EQ(m.get(N::kIdle), 1);
    const std::vector<std::pair<std::string, std::string>> configDefaults = {
        {"MaxHeaderLength", "72"},  {"MessageTextEncoding", "1"}, {"OutBufferSize", "262144"},
        {"CharsetMode", "0"},       {"KeepQueue", "False"},       {"OverrideFilename", "FALSE"},
        {"UseExtendedDST", "True"}, {"StopOnToErrors", "True"},   {"ParseSSLServerCert", "False"}};
    for (const auto& [key, value] : configDefaults) {
        SCOPED_TRACE(key);
        std::string answer;
        EXPECT_EQ(m.config(key, &answer), 0);
        EXPECT_EQ(answer, value);
    }
}

TEST_F(HtmlMailerInterface, IndexedPropertiesCheckTheirIndex) {
    MailerDriver m;
    ASSERT_EQ(m.set(N::kAttachmentCount, 2), 0);
    ASSERT_EQ(m.setText(N::kAttachmentFile, "/tmp/a.txt", 1), 0);
    EXPECT_EQ(m.text(N::kAttachmentFile, 1), "/tmp/a.txt");

    struct Case {
        const char* name;
        int32_t id;
        int32_t index;
        int32_t images;  // ImageCount before the read
        const char* text;
    };
    const Case kCases[] = {
        {"attachment past the end", N::kAttachmentFile, 5, 0, "Invalid attachment index (out of range)."},
        {"attachment name, negative", N::kAttachmentName, -1, 0, "Invalid attachment index (out of range)."},
        {"image without images", N::kImageId, 0, 0, "No images available."},
        {"image past the end", N::kImageId, 3, 2, "Invalid image index."},
        {"image type past the end", N::kImageType, 2, 2, "Invalid image index."},
        {"recipient past the end", N::kRecipientAddress, 0, 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m.set(N::kImageCount, c.images), 0);
        m.config("Nothing");  // leaves a text behind that a read must replace
        EXPECT_EQ(m.text(c.id, c.index), "");
        EXPECT_EQ(m.lastErrorCode(), 432);
        if (*c.text) {
            EXPECT_EQ(m.lastError(), c.text);
        }
        // A write with the same bad index is refused the same way, and changes nothing.
        EXPECT_EQ(m.setText(c.id, "x", c.index), 432);
        EXPECT_EQ(m.lastErrorCode(), 432);
        // CheckIndex answers 280 and touches neither the error text nor the code.
        m.setText(N::kFrom, "a@b.test");
        m.config("Nothing");
        const std::string before = m.lastError();
        EXPECT_EQ(m.checkIndex(c.id, c.index), 280);
        EXPECT_EQ(m.lastError(), before);
        EXPECT_EQ(m.lastErrorCode(), -1);
    }
    EXPECT_EQ(m.get(N::kAttachmentCount), 2);
    EXPECT_EQ(m.checkIndex(N::kAttachmentFile, 1), 0);
    EXPECT_EQ(m.checkIndex(N::kFrom, 99), 0);  // not an indexed property
    // RecipientType reads 0 outside the list without an index error.
    EXPECT_EQ(m.get(N::kRecipientType, 7), 0);
    EXPECT_EQ(m.lastErrorCode(), 0);

    EXPECT_EQ(m.set(N::kImageCount, 256), 0);
    EXPECT_EQ(m.set(N::kImageCount, 257), 200);
    EXPECT_EQ(m.lastError(), "Out of memory.");
    EXPECT_EQ(m.get(N::kImageCount), 256);
    ASSERT_EQ(m.setText(N::kImageFile, "pic.gif", 255), 0);
    EXPECT_EQ(m.text(N::kImageFile, 255), "pic.gif");
}

TEST_F(HtmlMailerInterface, ReadOnlyAndUnknownIdsLeaveTheErrorAlone) {
    MailerDriver m;
    ASSERT_EQ(m.set(N::kImageCount, 300), 200);
    // An id above 10000 (and below 20000) takes zero-terminated UTF-16 text, which is read up to its terminator:
    // it gets "x" in UTF-16, never the narrow string, whose bytes would be read past their end.
    const std::u16string wideX = u"x";
    for (const int32_t id : {18, 24, 51, 56, 999, 10018, 20024}) {
        SCOPED_TRACE(id);
        const bool wide = id > 10000 && id < 20000;
        EXPECT_EQ(wide ? m.set(id, intptr_t(wideX.c_str())) : m.setText(id, "x"), -1);
        EXPECT_EQ(m.lastError(), "Out of memory.");
        EXPECT_EQ(m.lastErrorCode(), 200);
    }
    EXPECT_EQ(m.get(999), 0);
}

TEST_F(HtmlMailerInterface, Utf16FormsAndSetTimeConversions) {
    MailerDriver m;
    ASSERT_EQ(m.setText(N::kMessageText, "Grüße, 世界"), 0);
    for (const int32_t id : {10036, 20036}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(utf8(reinterpret_cast<const char16_t*>(m.get(id))), "Grüße, 世界");
    }
    const std::u16string subject = utf16("Ünïcode subject");
    ASSERT_EQ(m.exports().set(m.object(), 10000 + N::kSubject, 0, intptr_t(subject.c_str()), 0), 0);
    EXPECT_EQ(m.text(N::kSubject), "Ünïcode subject");
    // Bytes in the raw form, read back as a byte block and in UTF-16 units.
    ASSERT_EQ(m.setBytes(N::kSSLCertStore, std::string("CA\0x", 4)), 0);
    EXPECT_EQ(m.bytes(N::kSSLCertStore), std::string("CA\0x", 4));
    int32_t units = -1;
    m.exports().get(m.object(), 10000 + N::kSSLCertStore, 0, &units);
    EXPECT_EQ(units, 4);

    // OtherHeaders gets its CR LF; a generated date reads without its "*".
    ASSERT_EQ(m.setText(N::kOtherHeaders, "X-One: 1"), 0);
    EXPECT_EQ(m.text(N::kOtherHeaders), "X-One: 1\r\n");
    ASSERT_EQ(m.setText(N::kOtherHeaders, "X-Two: 2\r\n"), 0);
    EXPECT_EQ(m.text(N::kOtherHeaders), "X-Two: 2\r\n");
    ASSERT_EQ(m.setText(N::kMessageDate, "*Sun, 5 Jan 2025 09:03:07 GMT"), 0);
    EXPECT_EQ(m.text(N::kMessageDate), "Sun, 5 Jan 2025 09:03:07 GMT");

    // The address lists replace the recipients of their type and read back joined.
    ASSERT_EQ(m.setText(N::kSendTo, "\"Ann\" <ann@x.test>, bob@x.test"), 0);
    ASSERT_EQ(m.setText(N::kCc, "cc@x.test"), 0);
    EXPECT_EQ(m.text(N::kSendTo), "\"Ann\" <ann@x.test>, bob@x.test");
    EXPECT_EQ(m.text(N::kCc), "cc@x.test");
    EXPECT_EQ(m.get(N::kRecipientCount), 3);
    EXPECT_EQ(m.get(N::kRecipientType, 2), 1);
    EXPECT_EQ(m.text(N::kRecipientName, 0), "Ann");

    // The proxy settings reach the TCP client: its Config keys answer what the properties set.
    ASSERT_EQ(m.set(N::kFirewallType, 2), 0);
    EXPECT_EQ(m.get(N::kFirewallPort), 1080);
    ASSERT_EQ(m.setText(N::kFirewallHost, "127.0.0.1"), 0);
    ASSERT_EQ(m.setText(N::kFirewallUser, "proxyuser"), 0);
    std::string answer;
    EXPECT_EQ(m.config("FirewallHost", &answer), 0);
    EXPECT_EQ(answer, "127.0.0.1");
    EXPECT_EQ(m.text(N::kFirewallHost), "127.0.0.1");
    EXPECT_EQ(m.config("FirewallUser", &answer), 0);
    EXPECT_EQ(answer, "proxyuser");
    EXPECT_EQ(m.config("FirewallPort", &answer), 0);
    EXPECT_EQ(answer, "1080");
}

TEST_F(HtmlMailerInterface, ConfigChainFromTheHtmlMailerToTheBase) {
    MailerDriver m;
    velmora_test::TempDir dir;
    ASSERT_EQ(m.set(N::kAttachmentCount, 2), 0);
    ASSERT_EQ(m.set(N::kImageCount, 1), 0);
    struct Case {
        const char* setting;
        int32_t result;
        const char* query;  // null: no query
        const char* answer;
    };
    const std::string traceFile = dir.file("trace.log");
    const std::string recordSetting = "RecordToFile=" + traceFile;
    const Case kCases[] = {
        {"ImageData[0]=474946", 0, "ImageData[0]", "474946"},
        {"ImageData[1]=00", 169, nullptr, nullptr},
        {"ImageData[-1]", 169, nullptr, nullptr},
        {"AttachmentText[2]=414243", 0, "AttachmentText[2]", "ABC"},
        {"AttachmentType[1]=text/csv", 0, "AttachmentType[1]", "text/csv"},
        {"AttachmentType[7]=text/csv", 169, "AttachmentType[7]", ""},
        {"ConnectionTimeout=7", 0, "ConnectionTimeout", "7"},
        {"MaxTransferRate=1000", 0, "MaxTransferRate", "1000"},
        {"SelectWaitMillis=5", 0, "SelectWaitMillis", "5"},
        {recordSetting.c_str(), 0, "RecordToFile", traceFile.c_str()},
        {"Hello=client.test", 0, "Hello", "client.test"},
        {"ParseSSLServerCert=true", 0, "ParseSSLServerCert", "True"},
        {"SSLEnabledProtocols=3072", 0, "SSLEnabledProtocols", "3072"},
        {"CodePage=65001", 0, "CodePage", "65001"},
        {"NoSuchKey=1", -1, "NoSuchKey", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(m.config(c.setting), c.result);
        if (c.result == -1) {
            EXPECT_EQ(m.lastError(), "Unknown config setting.");
        }
        if (!c.query) continue;
        std::string answer;
        m.config(c.query, &answer);
        EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(m.get(N::kAttachmentCount), 3);

    // MessageHeadersString runs the header writer over the message as it stands.
    m.setText(N::kFrom, "sender@x.test");
    m.setText(N::kSendTo, "to@x.test");
    m.setText(N::kSubject, "Hello");
    std::string headers;
    EXPECT_EQ(m.config("MessageHeadersString", &headers), 0);
    EXPECT_NE(headers.find("From: sender@x.test\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("To: to@x.test\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Subject: Hello\r\n"), std::string::npos) << headers;

    // The UTF-16 form of Config keeps its answer in a buffer of its own.
    const std::u16string query = utf16("Hello");
    intptr_t params[1] = {intptr_t(query.c_str())};
    int32_t lengths[1] = {0};
    ASSERT_EQ(m.exports().doMethod(m.object(), 10000 + N::kConfig, 1, params, lengths), 0);
    EXPECT_EQ(utf8(reinterpret_cast<const char16_t*>(params[0])), "client.test");

}

TEST_F(HtmlMailerInterface, AttachmentsAndTheMessageTextWhileNothingIsBuilt) {
    MailerDriver m;
    EXPECT_EQ(m.call(N::kAddAttachment, "/tmp/one.pdf"), 0);
    EXPECT_EQ(m.call(N::kAddAttachment, "/tmp/two.pdf"), 0);
    EXPECT_EQ(m.get(N::kAttachmentCount), 2);
    EXPECT_EQ(m.text(N::kAttachmentFile, 1), "/tmp/two.pdf");
    EXPECT_EQ(m.text(N::kAttachmentName, 1), "");
    // The UTF-16 form of a method converts its text parameter.
    const std::u16string wide = velmora_test::utf16("/tmp/Übersicht.pdf");
    intptr_t params[2] = {intptr_t(wide.c_str()), 0};
    int32_t lengths[2] = {0, 0};
    EXPECT_EQ(m.exports().doMethod(m.object(), 10000 + N::kAddAttachment, 1, params, lengths), 0);
    EXPECT_EQ(m.text(N::kAttachmentFile, 2), "/tmp/Übersicht.pdf");
    // ResetHeaders empties OtherHeaders, the attachments and the recipients; the bodies and images stay.
    m.setText(N::kOtherHeaders, "X-A: 1");
    m.setText(N::kSendTo, "to@x.test");
    m.setText(N::kMessageHTML, "<p>body</p>");
    const std::string derived = m.text(N::kMessageText);  // the HTML's plain-text alternative
    EXPECT_EQ(derived, "\r\n\r\nbody");
    m.set(N::kImageCount, 1);
    EXPECT_EQ(m.call(N::kResetHeaders), 0);
    EXPECT_EQ(m.text(N::kOtherHeaders), "");
    EXPECT_EQ(m.get(N::kAttachmentCount), 0);
    EXPECT_EQ(m.get(N::kRecipientCount), 0);
    EXPECT_EQ(m.text(N::kMessageText), derived);
    EXPECT_EQ(m.text(N::kMessageHTML), "<p>body</p>");
    EXPECT_EQ(m.get(N::kImageCount), 1);
    // An HTML file that cannot be opened is the result of the set.
    EXPECT_EQ(m.setText(N::kHTMLFile, "/nonexistent/page.html"), 302);
    EXPECT_EQ(m.lastError(), "Can't open HTMLFile.");
    EXPECT_EQ(m.text(N::kHTMLFile), "/nonexistent/page.html");
}

TEST_F(HtmlMailerInterface, MailServerCannotChangeWhileConnected) {
    velmora_test::SmtpPeer peer;
    MailerDriver m;
    m.usePeer(peer.port());
    EXPECT_EQ(m.text(N::kMailServer), "127.0.0.1");
    ASSERT_EQ(m.set(N::kConnected, 1), 0) << m.lastError();
    EXPECT_EQ(m.get(N::kConnected), 1);
    EXPECT_EQ(m.setText(N::kMailServer, "127.0.0.2"), 101);
    EXPECT_EQ(m.lastError(), "You cannot change the RemoteHost at this time. A connection is in progress.");
    EXPECT_EQ(m.text(N::kMailServer), "127.0.0.1");
    EXPECT_EQ(m.setText(N::kMailServer, "name.invalid"), 101);
    // Connected false closes at once, without QUIT.
    ASSERT_EQ(m.set(N::kConnected, 0), 0);
    EXPECT_EQ(m.get(N::kConnected), 0);
    EXPECT_EQ(m.setText(N::kMailServer, "127.0.0.1"), 0);
    for (const auto& c : peer.commands()) EXPECT_NE(c.rfind("QUIT", 0), 0u) << c;
    // An unresolvable name is the result of the set.
    EXPECT_NE(m.setText(N::kMailServer, "no-such-host.invalid"), 0);
}

TEST_F(HtmlMailerInterface, NullObject) {
    const auto x = velmora_test::linkedMailerExports();
    intptr_t params[1] = {0};
    int32_t length = 0;
    EXPECT_EQ(x.set(nullptr, N::kSubject, 0, intptr_t("x"), 1), 200);
    EXPECT_EQ(x.doMethod(nullptr, N::kSend, 0, params, nullptr), 200);
    EXPECT_EQ(x.checkIndex(nullptr, N::kAttachmentFile, 0), 200);
    EXPECT_EQ(x.get(nullptr, 0, 0, &length), 0);
    EXPECT_EQ(x.destroy(nullptr), 0);
}

TEST_F(HtmlMailerInterface, ThroughTheSharedLibrary) {
    void* library = ::dlopen(QUILLNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto sym = [&](const char* name) { return ::dlsym(library, name); };
    velmora_test::MailerExports x{
        reinterpret_cast<decltype(x.create)>(sym("_QuillnetSSL_HTMLMailerS_Create")),
        reinterpret_cast<decltype(x.destroy)>(sym("_QuillnetSSL_HTMLMailerS_Destroy")),
        reinterpret_cast<decltype(x.get)>(sym("_QuillnetSSL_HTMLMailerS_Get")),
        reinterpret_cast<decltype(x.set)>(sym("_QuillnetSSL_HTMLMailerS_Set")),
        reinterpret_cast<decltype(x.doMethod)>(sym("_QuillnetSSL_HTMLMailerS_Do")),
        reinterpret_cast<decltype(x.checkIndex)>(sym("_QuillnetSSL_HTMLMailerS_CheckIndex")),
        reinterpret_cast<decltype(x.getLastError)>(sym("_QuillnetSSL_HTMLMailerS_GetLastError")),
        reinterpret_cast<decltype(x.getLastErrorCode)>(sym("_QuillnetSSL_HTMLMailerS_GetLastErrorCode")),
        reinterpret_cast<decltype(x.staticInit)>(sym("_QuillnetSSL_HTMLMailerS_StaticInit")),
        reinterpret_cast<decltype(x.staticDestroy)>(sym("_QuillnetSSL_HTMLMailerS_StaticDestroy"))};
    {
        velmora_test::SmtpPeer peer;
        MailerDriver m(x);
        ASSERT_NE(m.object(), nullptr);
        EXPECT_EQ(m.text(0), "QUILLNETSSL_VERSION_9_0_5512");
        EXPECT_EQ(m.set(N::kAttachmentCount, 2), 0);
        EXPECT_EQ(m.text(N::kAttachmentFile, 5), "");
        EXPECT_EQ(m.lastErrorCode(), 432);
        EXPECT_EQ(m.lastError(), "Invalid attachment index (out of range).");
        EXPECT_EQ(m.set(N::kImageCount, 257), 200);
        EXPECT_EQ(m.setText(24, "x"), -1);
        std::string answer;
        EXPECT_EQ(m.config("KeepQueue", &answer), 0);
        EXPECT_EQ(answer, "False");
        m.set(N::kAttachmentCount, 0);
        m.usePeer(peer.port());
        m.setText(N::kFrom, "from@x.test");
        m.setText(N::kSendTo, "to@x.test");
        m.setText(N::kSubject, "via dlopen");
        m.setText(N::kMessageText, "Hello through the shared library.\r\n");
        EXPECT_EQ(m.call(N::kSend), 0) << m.lastError();
        ASSERT_TRUE(peer.waitForMessages(1));
        EXPECT_NE(peer.messages()[0].data.find("Subject: via dlopen"), std::string::npos);
    }
    ::dlclose(library);
}

}  // namespace

namespace {

// The TLS events come from the TLS client channel; here the core raises them as that channel does, and the
// host's sink sees the certificate with its byte count, Accept read back, and the UTF-16 re-fire.
TEST_F(HtmlMailerInterface, TlsEventsReachTheSinkWithLengthsAndAccept) {
    MailerDriver m;
    auto* object = static_cast<dorvane::components::ComponentObject*>(m.object());
    auto* core = static_cast<dorvane::components::MailComponentCore*>(object->core());
    const std::string certificate("\x30\x82\x01\x0a\x41", 5);
    int32_t accept = 0;
    m.acceptValue = 1;
    core->fireSslServerAuthentication(certificate.data(), int32_t(certificate.size()), "CN=Server", "CN=CA",
                                      "[0x800b0109] untrusted", &accept);
    EXPECT_EQ(accept, 1);
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0], "5|5:" + certificate + "|CN=Server|CN=CA|[0x800b0109] untrusted|0");
    core->fireSslStatus("SSL handshake complete.");
    EXPECT_EQ(m.events.back(), "6|SSL handshake complete.");

    m.events.clear();
    m.acceptValue = -1;
    m.answer = -10000;
    accept = 0;
    const std::string text = "Zertifikat é";
    core->fireSslServerAuthentication(text.data(), int32_t(text.size()), "CN=Ü", "CN=CA", "OK", &accept);
    ASSERT_EQ(m.events.size(), 2u);
    EXPECT_EQ(m.events[0], "5|13:Zertifikat é|CN=Ü|CN=CA|OK|0");
    // In UTF-16 the certificate's length counts units.
    EXPECT_EQ(m.events[1], "10005|12:Zertifikat é|CN=Ü|CN=CA|OK|0");
    EXPECT_EQ(accept, 0);
}

}  // namespace
