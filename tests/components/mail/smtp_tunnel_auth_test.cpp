// Mail through HTTP tunnels with NTLM and Negotiate to aiosmtpd: the scripted proxy accepts through
// python3-gssapi (NTLM through gss-ntlmssp from a user file, Negotiate with Kerberos from the service keytab
// of the throwaway realm of tests/support/kdc.h). NTLM runs on the system's package and on the library's own
// engine; the challenge comes sized, chunked or without a body, and the server's greeting may share the
// proxy's last write. A wrong password is refused by the proxy's 407; no secret reaches the trace.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "components/runtime/config_request.h"
#include "tests/components/mail/smtp_test_support.h"
#include "tests/support/kdc.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

class SmtpTunnelAuthTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sharedKdc().useInThisProcess(); }
    void SetUp() override {
        ASSERT_TRUE(sharedKdc().running());
        std::ofstream(dir_.file("ntlm.users")) << "VELMORA:carol:carol-secret\n";
    }
    ProxyPeer::Options proxyOptions(const std::vector<std::string>& args) const {
        ProxyPeer::Options options;
        options.scriptArgs = args;
        options.environment = sharedKdc().acceptorEnvironment();
        options.environment.push_back("NTLM_USER_FILE=" + dir_.file("ntlm.users"));
        // The library's own NTLM sends NTLMv1 responses with extended session security.
        options.environment.push_back("LM_COMPAT_LEVEL=2");
        return options;
    }
    // One mail through the tunnel: the operation's result; the error text in `text`.
    int32_t send(const SmtpPeer& server, int32_t type, int port, const char* user, const char* password,
                 bool systemPackage, std::string* text) {
        RecordingSmtp smtp;
        smtp.setFirewallType(type);
        smtp.firewall()->setHost("127.0.0.1");
        smtp.firewall()->setPort(port);
        smtp.firewall()->setUser(user);
        smtp.firewall()->setPassword(password);
        ConfigRequest r;
        const char* answer = nullptr;
        r.parse(systemPackage ? "UseSystemSSPI=true" : "UseSystemSSPI=false", false);
        EXPECT_EQ(smtp.configure(r, &answer), 0);
        r.parse(("RecordToFile=" + dir_.file("trace.txt")).c_str(), false);
        EXPECT_EQ(smtp.configure(r, &answer), 0);
        smtp.useServer(server.port());
        MailMessage& m = smtp.message();
        m.from.assignString("a@x");
        m.recipients.setFromAddressList(RecipientList::kTo, "b@y");
        m.setBodyText("Body\r\n", 6);
        const int32_t rc = smtp.runOperation(SmtpClient::kSend);
        *text = smtp.lastErrorText();
        std::ifstream in(dir_.file("trace.txt"));
        const std::string trace((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(trace.find("CONNECT 127.0.0.1"), std::string::npos);
        EXPECT_EQ(trace.find(password), std::string::npos);
        return rc;
    }
    TempDir dir_;
};

TEST_F(SmtpTunnelAuthTest, NtlmAndNegotiateTunnels) {
    MailModuleScope scope;
    SmtpPeer server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* name;
        int32_t type;
        std::vector<std::string> args;
        const char* user;
        const char* password;
        bool systemPackage;
    };
    const Case cases[] = {
        {"NTLM on the system package", 4, {"--scheme", "ntlm"}, "VELMORA\\carol", "carol-secret", true},
        {"NTLM on the own engine", 4, {"--scheme", "ntlm"}, "VELMORA\\carol", "carol-secret", false},
        {"NTLM, chunked challenge, greeting in the same write",
         4,
         {"--scheme", "ntlm", "--body", "chunked", "--same-write"},
         "VELMORA\\carol",
         "carol-secret",
         true},
        {"NTLM, bodiless challenge",
         4,
         {"--scheme", "ntlm", "--body", "none"},
         "VELMORA\\carol",
         "carol-secret",
         false},
        {"Negotiate with Kerberos", 5, {"--scheme", "negotiate"}, "alice@VELMORA.TEST", "alice-secret", true},
        {"Negotiate, greeting in the same write",
         5,
         {"--scheme", "negotiate", "--same-write"},
         "alice",
         "alice-secret",
         true},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyPeer proxy(ProxyPeer::Kind::Scripted, proxyOptions(c.args));
        ASSERT_TRUE(proxy.running());
        std::string text;
        EXPECT_EQ(send(server, c.type, proxy.port(), c.user, c.password, c.systemPackage, &text), 0)
            << text << "\n"
            << proxy.log() << proxy.file("requests.log");
        ASSERT_TRUE(server.waitForMessages(++sent));
    }

    for (const bool system : {true, false}) {
        SCOPED_TRACE(system ? "wrong NTLM password, system package" : "wrong NTLM password, own engine");
        ProxyPeer proxy(ProxyPeer::Kind::Scripted, proxyOptions({"--scheme", "ntlm"}));
        std::string text;
        EXPECT_EQ(send(server, 4, proxy.port(), "VELMORA\\carol", "wrong-secret", system, &text), 118);
        EXPECT_EQ(text, "Firewall error: 407 Proxy Authentication Required");
    }
    EXPECT_EQ(server.messageCount(), sent);
}

}  // namespace
