// The TLS client channel against real servers: Python's ssl module scripted per case and openssl s_server.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "components/security/cert_store.h"
#include "platform/win32/sspi.h"
#include "platform/win32/winsock.h"
#include "tests/components/security/tls_client_fixture.h"
#include "tests/support/openssl_trace.h"

namespace tlsclienttest {
namespace {

// Base64 of DER with CR LF after every 64 characters, as Python writes it.
std::string base64Lines(const std::vector<unsigned char>& der) {
    std::string hex;
    for (unsigned char b : der) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return velmora_test::commandOutput(
        "python3 -c \"import base64,sys; b=base64.b64encode(bytes.fromhex('" + hex +
        "')).decode(); sys.stdout.write((chr(13)+chr(10)).join(b[i:i+64] for i in "
        "range(0,len(b),64)))\"");
}

TEST_F(TlsClientTest, HandshakeCheckAndDataBothWays) {
    ScriptServer server("echo", chainFile("ip"), pki_.key("ip"));
    ChannelClient c;
    const std::string trace = dir_.file("trace.txt");
    ASSERT_EQ(c.setRecordToFile(trace.c_str()), 0);
    ASSERT_TRUE(c.open(server.port())) << c.dump();
    ASSERT_EQ(c.connectedCode, 0) << c.dump();
    // The steps in their order, with the certificate check's verdict in the event.
    std::vector<std::string> steps;
    for (const auto& line : c.log)
        if (line.rfind("ssl Receiving", 0) != 0 && line.rfind("ssl Sending", 0) != 0) steps.push_back(line);
    ASSERT_EQ(steps.size(), 9u) << c.dump();
    EXPECT_EQ(steps[0], "ssl Attempting to connect to server.");
    EXPECT_EQ(steps[1], "status 0 Remote host connection complete.");
    EXPECT_EQ(steps[2], "ssl Socket connection established.");
    EXPECT_EQ(steps[3], "ssl Starting secure channel handshake.");
    EXPECT_EQ(steps[4], "auth CN=127.0.0.1|CN=Velmora Test Intermediate|OK|1");
    EXPECT_EQ(steps[5].rfind("ssl Negotiated SSL parameters: Protocol: TLS1.2 Cipher: AES ", 0), 0u)
        << steps[5];
    EXPECT_EQ(steps[6], "status 0 SSL handshake complete.");
    EXPECT_EQ(steps[7], "connected 0");
    EXPECT_EQ(steps[8], "ready");
    EXPECT_TRUE(c.logged("ssl Sending ")) << c.dump();
    EXPECT_TRUE(c.logged("ssl Receiving ")) << c.dump();
    const auto der = pki_.der("ip");
    EXPECT_EQ(std::string(c.serverCertificate().data(), size_t(c.serverCertificate().length())),
              std::string(der.begin(), der.end()));
    EXPECT_EQ(server.file("sni"), "none");  // an address literal names no server

    ASSERT_EQ(c.setEol("\r\n", 2), 0);
    // More than one record each way, and lines longer than the plaintext buffer.
    const std::string big(40000, 'x');
    ASSERT_EQ(c.sendText("hello\r\n" + big + "\r\n"), 0);
    ASSERT_TRUE(c.pump([&] { return c.data.size() >= big.size() + 19; })) << c.data.size();
    std::string joined;
    for (char ch : c.data)
        if (ch != '\n') joined += ch;
    EXPECT_EQ(joined, "echo: helloecho: " + big);
    EXPECT_EQ(c.data.rfind("echo: hello\n", 0), 0u);

    ASSERT_EQ(c.connect(false), 0);
    EXPECT_FALSE(c.secured());
    EXPECT_TRUE(c.logged("status 0 Remote host disconnected.")) << c.dump();
    // The trace holds the plaintext both ways, never a record.
    const std::string traced = readFile(trace);
    EXPECT_NE(traced.find("expect -exact \"hello\r\n"), std::string::npos) << traced.substr(0, 300);
    EXPECT_NE(traced.find("send -nonewline \"echo: hello\r\n"), std::string::npos) << traced.substr(0, 300);
    EXPECT_EQ(traced.find("\\026\\003\\003"), std::string::npos);
}

// Records queued behind a server that reads nothing: a close with Linger on answers 10035 and keeps the
// session; with Linger off it goes.
TEST_F(TlsClientTest, LingerHoldsACloseWhileRecordsWait) {
    ScriptServer server("stall", chainFile("ip"), pki_.key("ip"));
    ChannelClient c;
    ASSERT_TRUE(c.open(server.port())) << c.dump();
    ASSERT_EQ(c.connectedCode, 0) << c.dump();
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 256 && c.queuedBytes() == 0; ++i) {
        const int32_t rc = c.sendText(block);
        ASSERT_TRUE(rc == 0 || rc == 10035) << rc;
        ASSERT_GT(c.lastSent(), 0);
    }
    ASSERT_GT(c.queuedBytes(), 0);
    EXPECT_EQ(c.connect(false), 10035);
    EXPECT_STREQ(c.lastErrorText(), "Operation would block (to force disconnection, set Linger to FALSE).");
    EXPECT_EQ(c.tlsState(), dc::TcpClient::kTlsEstablished);
    ASSERT_EQ(c.setLinger(false), 0);
    EXPECT_EQ(c.connect(false), 0);
    EXPECT_EQ(c.socket(), win32::INVALID_SOCKET);
}

TEST_F(TlsClientTest, ServerCertificateVerdicts) {
    struct Case {
        const char* name;
        const char* leaf;
        bool chain;
        const char* host;
        bool acceptExactly;
        int32_t answer;  // written into accept; -1 leaves it
        int32_t result;
        const char* error;  // the 280 text, or "" for none
        const char* status;
        const char* cause = nullptr;  // the check's reason in the last error of a refusal
    };
    const Case kCases[] = {
        {"accepted bytes, untrusted", "self", false, "127.0.0.1", true, -1, 0, "", nullptr},
        {"untrusted, refused", "self", false, "127.0.0.1", false, -1, 276,
         "error 280 error verifying server certificate: 0x800b0109",
         "[0x800b0109] A certification chain processed correctly but terminated in a root certificate not "
         "trusted by the trust provider.",
         "certificate not issued by a trusted authority"},
        {"untrusted, accepted in the event", "self", false, "127.0.0.1", false, 1, 0,
         "error 280 error verifying server certificate: 0x800b0109", nullptr},
        {"trusted, another name", "mail", true, "127.0.0.1", false, -1, 276,
         "error 280 error verifying server certificate: 0x800b010f",
         "[0x800b010f] The certificate's CN name does not match the passed value.",
         "certificate is for mail.test"},
        {"a named host: its name is sent and checked", "mail", true, "localhost", false, -1, 276,
         "error 280 error verifying server certificate: 0x800b010f", nullptr, "certificate is for mail.test"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        ScriptServer server("echo", k.chain ? chainFile(k.leaf) : pki_.pem(k.leaf), pki_.key(k.leaf));
        ChannelClient c;
        c.authAnswer = k.answer;
        if (k.acceptExactly) {
            const auto der = pki_.der(k.leaf);
            ASSERT_EQ(c.setAcceptedServerCertificate(der.data(), int32_t(der.size())), 0);
        }
        ASSERT_TRUE(c.open(server.port(), k.host)) << c.dump();
        EXPECT_EQ(c.connectedCode, k.result) << c.dump();
        EXPECT_EQ(c.logged("auth "), !k.acceptExactly) << c.dump();
        if (*k.error) {
            EXPECT_TRUE(c.logged(k.error)) << c.dump();
        } else {
            EXPECT_FALSE(c.logged("error ")) << c.dump();
        }
        if (k.status) {
            EXPECT_NE(c.dump().find(std::string("|") + k.status + "|0"), std::string::npos) << c.dump();
        }
        if (k.result != 0) {
            EXPECT_TRUE(c.logged("ssl Server certificate verification failed. Aborting connection..."))
                << c.dump();
            EXPECT_EQ(
                std::string(c.lastErrorText()),
                std::string("Server certificate verification failed: ") + k.cause + ". Connection aborted.");
            EXPECT_TRUE(c.logged("status 276 SSL handshake failed.")) << c.dump();
            EXPECT_EQ(c.socket(), win32::INVALID_SOCKET);
        } else {
            ASSERT_EQ(c.sendText("ping\n"), 0);
            ASSERT_TRUE(c.pump([&] { return c.data.find("echo: ping") != std::string::npos; }));
        }
        if (std::string(k.host) == "localhost") {
            EXPECT_EQ(server.file("sni"), "localhost");
        }
    }
}

TEST_F(TlsClientTest, ParsedCertificateDuringTheHandshake) {
    for (int32_t answer : {1, -1}) {
        SCOPED_TRACE(answer);
        ScriptServer server("echo", chainFile("ip"), pki_.key("ip"));
        ChannelClient c;
        ASSERT_EQ(c.set("ParseSSLServerCert=True"), 0);
        c.authAnswer = answer;
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        std::vector<std::string> auth;
        for (const auto& line : c.log)
            if (line.rfind("auth ", 0) == 0) auth.push_back(line);
        ASSERT_FALSE(auth.empty()) << c.dump();
        EXPECT_EQ(auth[0], "auth CN=127.0.0.1|CN=Velmora Test Intermediate|Parsed|0");
        EXPECT_EQ(c.certificateTexts.at(0), base64Lines(pki_.der("ip")));
        if (answer == 1) {
            ASSERT_EQ(auth.size(), 2u) << c.dump();
            EXPECT_EQ(auth[1], "auth CN=127.0.0.1|CN=Velmora Test Intermediate|OK|1");
            EXPECT_EQ(c.connectedCode, 0);
        } else {
            EXPECT_EQ(auth.size(), 1u) << c.dump();
            EXPECT_EQ(c.connectedCode, 276);
            EXPECT_FALSE(c.logged("status 0 SSL handshake complete.")) << c.dump();
        }
    }
}

// The connection goes on in clear text after the server's close_notify, but only with what the server sends
// once it saw the client's own: with "notifytail" the clear text behind the close_notify in the same write
// never reaches the owner.
TEST_F(TlsClientTest, ServerEndsTheSessionAndTheConnectionGoesOnInClearText) {
    for (const char* scenario : {"notify", "notifytail"}) {
        SCOPED_TRACE(scenario);
        ScriptServer server(scenario, chainFile("ip"), pki_.key("ip"));
        ChannelClient c;
        ASSERT_EQ(c.setEol("\r\n", 2), 0);
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        ASSERT_EQ(c.connectedCode, 0) << c.dump();
        ASSERT_TRUE(c.pump([&] { return c.data.find("clear line\n") != std::string::npos; }))
            << c.dump() << c.data << server.output();
        EXPECT_EQ(c.data, "secure line\nclear line\n");
        EXPECT_TRUE(c.logged("ssl Server signaled end of session.")) << c.dump();
        EXPECT_FALSE(c.secured());
        ASSERT_EQ(c.sendText("hello clear\r\n"), 0);
        ASSERT_TRUE(server.has("clear")) << server.output();
        EXPECT_EQ(server.file("clear"), "hello clear\r\n");
        ASSERT_TRUE(c.pump([&] { return c.data.find("bye\n") != std::string::npos; })) << c.data;
    }
}

// A send that went out whole on an established session ends with the ready-to-send notice before it returns,
// one per send however many records it took; a send whose records wait for the socket has none (the write
// notification's comes once the socket took them).
TEST_F(TlsClientTest, ASendThatWentOutWholeEndsWithReadyToSend) {
    {
        OpensslServer server(pki_, "ip", "inter", {});
        ChannelClient c;
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        ASSERT_EQ(c.connectedCode, 0) << c.dump();
        const size_t before = c.count("ready");
        ASSERT_EQ(c.sendText("one line\n"), 0);
        EXPECT_EQ(c.count("ready"), before + 1) << c.dump();
        EXPECT_EQ(c.log.back(), "ready");
        ASSERT_EQ(c.sendText(std::string(40000, 'b') + "\n"), 0);  // three records
        EXPECT_EQ(c.lastSent(), 40001);
        EXPECT_EQ(c.count("ready"), before + 2) << c.dump();
        EXPECT_TRUE(server.saw("one line")) << server.output();
        EXPECT_TRUE(server.saw(std::string(40000, 'b'))) << server.output().size();
    }
    ScriptServer server("stall", chainFile("ip"), pki_.key("ip"));
    ChannelClient c;
    ASSERT_TRUE(c.open(server.port())) << c.dump();
    ASSERT_EQ(c.connectedCode, 0) << c.dump();
    const std::string block(1 << 20, 'z');
    int32_t rc = 0;
    for (int i = 0; i < 256 && rc == 0; ++i) {
        const size_t before = c.count("ready");
        rc = c.sendText(block);
        ASSERT_TRUE(rc == 0 || rc == 10035) << rc;
        EXPECT_EQ(c.count("ready"), before + (rc == 0 ? 1 : 0)) << i;
    }
    EXPECT_EQ(rc, 10035);
    ASSERT_EQ(c.setLinger(false), 0);
    EXPECT_EQ(c.connect(false), 0);
}

TEST_F(TlsClientTest, SendsWithoutASessionAndDuringTheHandshake) {
    ChannelClient idle;
    ASSERT_EQ(idle.setSslMode(true), 0);
    EXPECT_EQ(idle.sendText("x"), 10057);
    EXPECT_EQ(win32::WSAGetLastError(), 10057u);

    // The server reads the ClientHello and closes.
    ScriptServer server("hsclose", chainFile("ip"), pki_.key("ip"));
    ChannelClient c;
    c.setRemoteHost("127.0.0.1");
    c.setRemotePort(server.port());
    ASSERT_EQ(c.setSslMode(true), 0);
    ASSERT_EQ(c.connect(true), 0);
    ASSERT_TRUE(c.pump([&] { return c.logged("ssl Sending "); })) << c.dump();
    EXPECT_EQ(c.sendText("too early"), 10035);
    EXPECT_EQ(win32::WSAGetLastError(), 10035u);
    ASSERT_EQ(c.connect(true), 104);
    EXPECT_STREQ(c.lastErrorText(),
                 "Already connected. If you want to reconnect, close the current connection first.");
    ASSERT_TRUE(c.pump([&] { return c.connectedEvents > 0; })) << c.dump();
    EXPECT_EQ(c.connectedCode, 276);
    EXPECT_TRUE(c.logged("error 276 Server disconnected before handshake completion [0xffffffff]."))
        << c.dump();
    EXPECT_TRUE(c.logged("status -1 SSL handshake failed.")) << c.dump();
    EXPECT_EQ(c.socket(), win32::INVALID_SOCKET);
}

TEST_F(TlsClientTest, BadServerRecordsFailClosed) {
    struct Case {
        const char* scenario;
        const char* error;
        int32_t connected;  // the connected event's code
    };
    const Case kCases[] = {
        {"garbage", "error 276 error during handshake[2]: 0x", 276},
        {"huge", "error 276 error during handshake[2]: 0x", 276},
        {"corrupt", "error 284 error decrypting data (error 0x", 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.scenario);
        ScriptServer server(k.scenario, chainFile("ip"), pki_.key("ip"));
        ChannelClient c;
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        EXPECT_EQ(c.connectedCode, k.connected) << c.dump();
        ASSERT_TRUE(c.pump([&] { return c.socket() == win32::INVALID_SOCKET; })) << c.dump();
        EXPECT_TRUE(c.logged(k.error)) << c.dump();
        EXPECT_EQ(c.data, "");
        EXPECT_NE(c.sendText("never in clear"), 0);
    }
}

// The server's first flight cut at every offset, then the close: every cut ends in 276, and no read goes past
// the bytes received (the sanitizer build watches).
TEST_F(TlsClientTest, FirstFlightCutAtEveryOffset) {
    ScriptServer server("cut", chainFile("ip"), pki_.key("ip"));
    int flight = 1;
    for (int i = 0; i < flight; ++i) {
        ChannelClient c;
        ASSERT_TRUE(c.open(server.port())) << i << c.dump();
        ASSERT_EQ(c.connectedCode, 276) << i << c.dump();
        if (i == 0) {
            ASSERT_TRUE(server.has("flight"));
            flight = std::stoi(server.file("flight"));
            ASSERT_GT(flight, 100);
        }
    }
}

TEST_F(TlsClientTest, AFailedFirstHandshakeCallIsReportedAtOnce) {
    ScriptServer server("echo", chainFile("ip"), pki_.key("ip"));
    ChannelClient c;
    win32::sspi::failCall(win32::sspi::Call::InitializeSecurityContext, win32::SEC_E_INTERNAL_ERROR);
    ASSERT_TRUE(c.open(server.port())) << c.dump();
    win32::sspi::clearFailures();
    EXPECT_EQ(c.connectedCode, 276);
    EXPECT_TRUE(c.logged("error 276 error during handshake[2]: 0x80090304")) << c.dump();
    EXPECT_FALSE(c.logged("ssl Sending ")) << c.dump();
    EXPECT_EQ(c.socket(), win32::INVALID_SOCKET);
}

// A read notice still queued for a connection that the client closed reaches the next connection, which gets
// the same socket number, while its connect is pending; that connection's server has already answered and
// closed it (as a mail server that is connected to again after it hung up on STARTTLS). The notice is not
// taken for the new connection's: plain, the connected event comes first, then the server's line and the
// close; with TLS, the handshake fails on what the server did (the close, or clear text where records
// should be) and the connected event says so with 276, so that a wait for the session ends at once.
TEST_F(TlsClientTest, AConnectionClosedBeforeItsConnectWasReportedEndsItsConnect) {
    struct Case {
        const char* name;
        const char* scenario;
        bool tls;
        std::vector<std::string> order;  // log lines (by their start) in the order they must come
    };
    const Case kCases[] = {
        {"plain", "greetclose", false, {"connected 0", "line 220 scripted ESMTP", "disconnected 0"}},
        {"TLS, closed without a byte",
         "hangup",
         true,
         {"error 276 Server disconnected before handshake completion [0xffffffff].", "connected 276"}},
        {"TLS, clear text and the close",
         "greetclose",
         true,
         {"error 276 error during handshake[2]: 0x", "connected 276"}},
    };
    // One case's failure leaves the others to run.
    const auto check = [&](const Case& k) {
        ScriptServer server(k.scenario, chainFile("ip"), pki_.key("ip"));
        ChannelClient c;
        c.onLine = [&](const std::string& line) { c.log.push_back("line " + line); };
        c.setRemoteHost("127.0.0.1");
        c.setRemotePort(server.port());
        ASSERT_EQ(c.connect(true), 0) << c.lastErrorText();
        ASSERT_TRUE(c.pump([&] { return c.connectedEvents > 0; })) << c.dump();
        const win32::SOCKET first = c.socket();
        c.setAcceptData(true);  // queues a read notice for this socket
        ASSERT_EQ(c.connect(false), 0);
        c.log.clear();

        ASSERT_EQ(c.setSslMode(k.tls), 0);
        ASSERT_EQ(c.connect(true), 0) << c.lastErrorText();
        ASSERT_EQ(c.socket(), first);  // the number the queued notice names
        // No pass runs before the server has answered and closed the new connection.
        ASSERT_TRUE(velmora_test::waitFor([&] { return server.file("served") == "2"; }, 30))
            << server.output();
        ASSERT_TRUE(c.pump([&] { return c.connectedEvents > 1 && c.socket() == win32::INVALID_SOCKET; }))
            << c.dump();
        size_t at = 0;
        for (const std::string& expected : k.order) {
            while (at < c.log.size() && c.log[at].rfind(expected, 0) != 0) ++at;
            ASSERT_LT(at++, c.log.size()) << "missing or out of order: " << expected << "\n" << c.dump();
        }
        EXPECT_EQ(c.connectedEvents, 2) << c.dump();
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        check(k);
    }
}

// A certificate of the fixture PKI made on demand: `name`.pem and .key under `issuer`, with `extensions`.
bool makeCertificate(const velmora_test::TestPki& pki, const std::string& name, const std::string& key,
                     const std::string& subject, const std::string& issuer, const std::string& extensions) {
    std::ofstream(pki.pem(name) + ".ext") << extensions;
    return pki.run("openssl req -new -newkey " + key + " -nodes -keyout " + name + ".key -out " + name +
                   ".csr -subj '" + subject + "'") &&
           pki.run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                   ".key -CAcreateserial -days 30 -extfile " + name + ".pem.ext -out " + name + ".pem");
}

// An intermediate that may only issue for good.test: a server certificate it issued for another domain is
// refused (the host name, an address the certificate also holds, matches), one within it is taken.
TEST_F(TlsClientTest, NameConstraintsOfTheIssuerHold) {
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    ASSERT_TRUE(makeCertificate(pki_, "nc", ec, "/CN=Permits good.test", "root",
                                "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                                "nameConstraints=critical,permitted;DNS:good.test\n") &&
                makeCertificate(pki_, "nc_evil", ec, "/CN=evil.other.test", "nc",
                                "subjectAltName=DNS:evil.other.test,IP:127.0.0.1\n") &&
                makeCertificate(pki_, "nc_good", ec, "/CN=www.good.test", "nc",
                                "subjectAltName=DNS:www.good.test,IP:127.0.0.1\n"))
        << pki_.log();
    for (const char* leaf : {"nc_evil", "nc_good"}) {
        SCOPED_TRACE(leaf);
        const bool evil = std::string(leaf) == "nc_evil";
        OpensslServer server(pki_, leaf, "nc", {"-tls1_2"});
        ChannelClient c;
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        EXPECT_EQ(c.connectedCode, evil ? 276 : 0) << c.dump();
        EXPECT_EQ(c.logged("error 280 error verifying server certificate: 0x800b0114"), evil) << c.dump();
        if (evil) {
            EXPECT_TRUE(c.logged("ssl Server certificate verification failed. Aborting connection..."))
                << c.dump();
            EXPECT_EQ(c.socket(), win32::INVALID_SOCKET);
        }
    }
}

// The system's security level holds: a server whose certificate has a 1024-bit RSA key is refused by the
// certificate check, which says why, unless the owner accepts it in the event; the same chain with a
// 2048-bit key is taken.
TEST_F(TlsClientTest, AServerWithAWeakKeyIsRefusedUnlessTheOwnerAcceptsIt) {
    struct Case {
        int bits;
        int32_t answer;  // written into accept; -1 leaves it
        int32_t result;
    };
    const Case kCases[] = {{1024, -1, 276}, {1024, 1, 0}, {2048, -1, 0}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(std::to_string(k.bits) + " answer " + std::to_string(k.answer));
        const std::string name = "rsa" + std::to_string(k.bits);
        ASSERT_TRUE(makeCertificate(pki_, name, "rsa:" + std::to_string(k.bits), "/CN=127.0.0.1", "inter",
                                    "subjectAltName=IP:127.0.0.1\n"))
            << pki_.log();
        OpensslServer server(pki_, name, "inter", {"-tls1_2", "-cipher", "DEFAULT@SECLEVEL=0"});
        ChannelClient c;
        c.authAnswer = k.answer;
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        EXPECT_EQ(c.connectedCode, k.result) << c.dump() << server.output();
        EXPECT_TRUE(c.logged("auth ")) << c.dump();  // the check runs after the handshake
        EXPECT_EQ(c.logged("error 280 error verifying server certificate: 0x80094016"), k.bits == 1024)
            << c.dump();
        if (k.result != 0) {
            EXPECT_STREQ(
                c.lastErrorText(),
                "Server certificate verification failed: key of 1024 bits refused. Connection aborted.");
        }
    }
}

TEST_F(TlsClientTest, ProtocolVersions) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        const char* protocols;  // SSLEnabledProtocols, or null for the default
        int32_t result;
    };
    const Case kCases[] = {
        {"TLS 1.2 with the default", {"-tls1_2"}, nullptr, 0},
        {"TLS 1.1 only, default", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, nullptr, 276},
        {"TLS 1.1 only, every bit",
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         "SSLEnabledProtocols=4032",
         276},
        {"TLS 1.1 only, TLS 1.1 asked",
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         "SSLEnabledProtocols=768",
         276},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        OpensslServer server(pki_, "ip", "inter", k.server);
        ChannelClient c;
        if (k.protocols) {
            ASSERT_EQ(c.set(k.protocols), 0);
        }
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        EXPECT_EQ(c.connectedCode, k.result) << c.dump() << server.output();
        if (k.result == 0) {
            EXPECT_TRUE(c.logged("ssl Negotiated SSL parameters: Protocol: TLS1.2 ")) << c.dump();
        }
    }
}

TEST_F(TlsClientTest, RenegotiationOnAndOff) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        OpensslServer server(pki_, "ip", "inter", {"-tls1_2"});
        ChannelClient c;
        ASSERT_EQ(c.set(enabled ? "SSLEnableRenegotiation=True" : "SSLEnableRenegotiation=False"), 0);
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        ASSERT_EQ(c.connectedCode, 0) << c.dump();
        ASSERT_EQ(c.setEol("\n", 1), 0);
        ASSERT_EQ(c.sendText("before\n"), 0);
        ASSERT_TRUE(server.saw("before")) << server.output();
        ASSERT_TRUE(server.process().type("R\n"));
        if (enabled) {
            // The new handshake ends as the first did: the check, the parameters, the completion and the
            // connected and ready notices (the send before it had its own ready notice).
            ASSERT_TRUE(c.pump([&] { return c.count("connected ") == 2 && c.count("ready") == 3; }))
                << c.dump() << server.output();
            std::vector<std::string> ends;
            for (const auto& line : c.log)
                if (line.rfind("auth ", 0) == 0 || line.rfind("ssl Negotiated", 0) == 0 ||
                    line.rfind("status 0 SSL", 0) == 0 || line.rfind("connected ", 0) == 0 || line == "ready")
                    ends.push_back(line.rfind("ssl Negotiated", 0) == 0 ? "parameters" : line);
            const std::vector<std::string> once = {"auth CN=127.0.0.1|CN=Velmora Test Intermediate|OK|1",
                                                   "parameters", "status 0 SSL handshake complete.",
                                                   "connected 0", "ready"};
            std::vector<std::string> twice = once;
            twice.push_back("ready");
            twice.insert(twice.end(), once.begin(), once.end());
            EXPECT_EQ(ends, twice) << c.dump();
        } else {
            ASSERT_TRUE(c.pump([&] {
                return c.logged("ssl Renegotiate is disabled. Send NO_RENEGOTIATION alert message.");
            })) << c.dump()
                << server.output();
            // The warning reaches the server; OpenSSL's server ends a session whose renegotiation the client
            // refused, and its fatal alert closes this side.
            EXPECT_TRUE(server.saw("no renegotiation")) << server.output();
            ASSERT_TRUE(c.pump([&] { return c.socket() == win32::INVALID_SOCKET; })) << c.dump();
            EXPECT_TRUE(c.logged("error 284 error decrypting data (error 0x")) << c.dump();
            continue;
        }
        ASSERT_TRUE(server.process().type("after\n"));
        ASSERT_TRUE(c.pump([&] { return c.data.find("after\n") != std::string::npos; }))
            << c.dump() << server.output();
        ASSERT_EQ(c.sendText("still here\n"), 0);
        EXPECT_TRUE(server.saw("still here")) << server.output();
        EXPECT_NE(c.socket(), win32::INVALID_SOCKET);
    }
}

// A TLS 1.3 server (`openssl s_server -tls1_3`) updates its keys with "k", and with "K" asks the client to
// update its own too. The session goes on both ways; the requests that come while the client sends nothing
// are answered by one KeyUpdate that asks for nothing, in front of the client's next record, however many
// they were, and an update that asks for none gets none. A key update is no handshake: no second Connected.
TEST_F(TlsClientTest, KeyUpdatesOfATls13ServerKeepTheSession) {
    const struct {
        const char* name;
        std::vector<std::string> commands;
        size_t requests, answers;
    } kCases[] = {
        {"an update that asks for no answer", {"k\n"}, 0, 0},
        {"an update that asks for one", {"K\n"}, 1, 1},
        {"two requests while the client sends nothing", {"K\n", "K\n"}, 2, 1},
        {"three requests while the client sends nothing", {"K\n", "K\n", "K\n"}, 3, 1},
        {"five, updates between them", {"K\n", "k\n", "K\n", "K\n", "k\n", "K\n", "K\n"}, 5, 1},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        OpensslServer server(pki_, "ip", "inter", {"-tls1_3", "-msg"});
        ChannelClient c;
        ASSERT_EQ(c.set("SSLEnabledProtocols=0x3C00"), 0);
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        ASSERT_EQ(c.connectedCode, 0) << c.dump();
        ASSERT_EQ(c.setEol("\n", 1), 0);
        ASSERT_EQ(c.sendText("before\n"), 0);
        ASSERT_TRUE(server.saw("before")) << server.output();
        for (size_t i = 0; i < k.commands.size(); ++i) {
            ASSERT_TRUE(server.process().type(k.commands[i]));
            ASSERT_TRUE(velmora_test::waitFor(
                [&] { return velmora_test::keyUpdatesIn(server.output(), false) == i + 1; }, 10))
                << server.output();
        }
        ASSERT_TRUE(server.process().type("after\n"));
        ASSERT_TRUE(c.pump([&] { return c.data.find("after\n") != std::string::npos; }))
            << c.dump() << server.output();
        ASSERT_EQ(c.sendText("still here\n"), 0) << c.dump();
        EXPECT_TRUE(server.saw("still here")) << server.output();
        ASSERT_TRUE(server.process().type("last\n"));
        EXPECT_TRUE(c.pump([&] { return c.data.find("last\n") != std::string::npos; }))
            << c.dump() << server.output();
        const std::string trace = server.output();
        EXPECT_EQ(velmora_test::keyUpdatesIn(trace, false, 1), k.requests) << trace;
        EXPECT_EQ(velmora_test::keyUpdatesIn(trace, true), k.answers) << trace;
        EXPECT_EQ(velmora_test::keyUpdatesIn(trace, true, 0), k.answers) << trace;
        EXPECT_EQ(c.count("connected "), 1u) << c.dump();
        EXPECT_FALSE(c.logged("error ")) << c.dump();
        EXPECT_NE(c.socket(), win32::INVALID_SOCKET);
    }
}

TEST_F(TlsClientTest, ClientCertificateFromAPfx) {
    // An RSA key: the key blobs of the certificate stores hold RSA and DSA keys.
    const std::string pfx = dir_.file("client.pfx");
    ASSERT_TRUE(pki_.rsaClientPfx(pfx, "pw")) << pki_.log();
    const std::string trusted = dir_.file("trusted.pem");
    std::ofstream(trusted) << readFile(pki_.pem("root")) << readFile(pki_.pem("inter"));
    for (bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate);
        OpensslServer server(pki_, "ip", "inter", {"-tls1_2", "-Verify", "1", "-CAfile", trusted});
        ChannelClient c;
        if (withCertificate) {
            dc::CertSelection* selection = c.certSelection();
            ASSERT_NE(selection, nullptr);
            selection->store.assignString(pfx.c_str());
            selection->kind = 2;
            selection->password.assignString("pw");
            selection->requestedSubject.assignString("*");
            ASSERT_EQ(dc::CertStore(c).open(true), 0) << c.lastErrorText();
            ASSERT_NE(selection->selected, nullptr) << c.lastErrorText();
        }
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        if (withCertificate) {
            EXPECT_EQ(c.connectedCode, 0) << c.dump() << server.output();
            EXPECT_TRUE(server.saw("client.test")) << server.output();
        } else {
            // The server's refusal arrives once the handshake is done on this side, or during it.
            ASSERT_TRUE(c.pump([&] { return c.socket() == win32::INVALID_SOCKET; })) << c.dump();
            EXPECT_TRUE(c.logged("error 27") || c.logged("error 284")) << c.dump();
        }
    }
}

TEST_F(TlsClientTest, GracefulShutdownSendsCloseNotify) {
    for (bool graceful : {true, false}) {
        SCOPED_TRACE(graceful);
        OpensslServer server(pki_, "ip", "inter", {"-tls1_2", "-msg"});
        ChannelClient c;
        ASSERT_EQ(c.set(graceful ? "GracefullyShutDownSSL=True" : "GracefullyShutDownSSL=False"), 0);
        ASSERT_TRUE(c.open(server.port())) << c.dump();
        ASSERT_EQ(c.connectedCode, 0);
        EXPECT_EQ(c.close(0), 0);
        ASSERT_TRUE(velmora_test::waitFor([&] {
            return server.output().find("shutting down") != std::string::npos ||
                   server.output().find("DONE") != std::string::npos;
        })) << server.output();
        EXPECT_EQ(server.output().find("close_notify") != std::string::npos, graceful) << server.output();
    }
}

}  // namespace
}  // namespace tlsclienttest
