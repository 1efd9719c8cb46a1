// HTMLMailerS interrupted from another thread than its own (ComponentWrapper::interruptFromAnyThread), at
// each stage of a session: a connect that gets no answer, a TLS handshake the server never answers, a command
// without a reply, the message's data that the server stops reading, and the reply to the data that never
// comes. The peers are scripted on real loopback sockets and interrupt the mailer from their own thread once
// the session has reached their stage. Then the normal path, against aiosmtpd whose replies come late: an
// interrupt due later lets the mail through, one due sooner cuts it, and a withdrawn one leaves the object as
// it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "components/api/htmlmailers.h"
#include "tests/support/free_port.h"
#include "tests/support/scoped_home.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/unanswered_tcp_port.h"

namespace dorvane::components::api {
namespace {

// The mailer, and whether its session announced its connect (the Trace notice before the connection).
class Mailer : public HTMLMailerS {
  public:
    std::atomic<bool> connecting{false};
    int32_t FireTrace(HTMLMailerSTraceEventParams* e) override {
        if (e->Direction == 2 && std::string(e->Message) == "Connecting to mail server.") connecting = true;
        return 0;
    }
    void aimAt(int port, int sslStartMode) {
        ASSERT_EQ(setText(kMailServer, "127.0.0.1"), 0);
        ASSERT_EQ(setInt(kMailPort, port), 0);
        ASSERT_EQ(setInt(kSSLStartMode, sslStartMode), 0);
        ASSERT_EQ(setInt(kTimeout, 60), 0);  // a wait that ran into it would say "Timeout."
        ASSERT_EQ(setText(kFrom, "a@ab.test"), 0);
        ASSERT_EQ(setText(kSendTo, "b@ab.test"), 0);
    }
};

// Reads from `fd` into `seen` until `enough` says so (true), the peer closed or 30 s passed.
bool readWhileShort(int fd, std::string& seen, const std::function<bool(const std::string&)>& enough) {
    char buffer[65536];
    while (!enough(seen)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        seen.append(buffer, size_t(n));
    }
    return true;
}

// Until `needle` has arrived.
bool readUntil(int fd, const std::string& needle, std::string& seen) {
    return readWhileShort(fd, seen,
                          [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

void sendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// A peer on a real loopback socket: its thread accepts one connection and plays `script` on it. After the
// script it reads what else comes until the client closes, so the test can tell what was sent after its
// stage.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::function<void(int)> script) : script_(std::move(script)) {
        listener_ = velmora_test::bindLoopback(SOCK_STREAM, port_);
        ::listen(listener_, 4);
        thread_ = std::thread([this] {
            connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection_ < 0) return;
            script_(connection_);
            readUntil(connection_, "\x01never", after_);  // until the client closes
        });
    }
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends an accept that no client came to
        if (thread_.joinable()) thread_.join();
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }
    int port() const { return port_; }
    // What arrived after the script's stage (read once the peer's thread has ended).
    std::string afterStage() {
        if (thread_.joinable()) thread_.join();
        return after_;
    }

  private:
    std::function<void(int)> script_;
    int listener_ = -1;
    int port_ = 0;
    int connection_ = -1;
    std::string after_;
    std::thread thread_;
};

class MailerInterrupt : public ::testing::Test {
  protected:
    void SetUp() override { _QuillnetSSL_HTMLMailerS_StaticInit(nullptr); }
    void TearDown() override { _QuillnetSSL_HTMLMailerS_StaticDestroy(); }
    velmora_test::ScopedHome home_;
};

// A session's greeting and a "250" to each command up to DATA, which gets its "354"; `seen` is left with
// what came after that.
void answerUpToData(int fd, std::string& seen) {
    sendText(fd, "220 peer\r\n");
    for (;;) {
        if (!readUntil(fd, "\r\n", seen)) return;
        const size_t end = seen.find("\r\n");
        const std::string line = seen.substr(0, end);
        seen.erase(0, end + 2);
        if (line == "DATA") {
            sendText(fd, "354 go on\r\n");
            return;
        }
        sendText(fd, "250 ok\r\n");
    }
}

// Until `seen` holds at least `n` bytes.
bool readAtLeast(int fd, size_t n, std::string& seen) {
    return readWhileShort(fd, seen, [&](const std::string& s) { return s.size() >= n; });
}

TEST_F(MailerInterrupt, AnotherThreadEndsEachStageOfTheSession) {
    struct Case {
        const char* name;
        int sslStartMode;  // 1: TLS from the connect, 3: none
        bool send;         // the operation is Send (a whole transaction), else Connect
        std::string body;
        std::function<void(int, Mailer&)> script;  // reaches the stage, then interrupts
        const char* notAfter;                      // never sent once the stage was reached
    };
    // 32 MiB of short lines: far more than the socket buffers hold while the server does not read.
    std::string manyLines;
    for (int i = 0; i < (32 << 20) / 64; ++i) manyLines += std::string(62, 'x') + "\r\n";
    const Case cases[] = {
        {"TLS handshake without an answer", 1, false, "",
         [](int fd, Mailer& m) {
             std::string seen;
             readUntil(fd, "\x16", seen);  // the ClientHello's first record
             m.interruptFromAnyThread(0);
         },
         "EHLO"},
        {"command without a reply", 3, false, "",
         [](int fd, Mailer& m) {
             std::string seen;
             sendText(fd, "220 peer\r\n");
             readUntil(fd, "EHLO", seen);
             readUntil(fd, "\r\n", seen);
             m.interruptFromAnyThread(0);
         },
         "HELO"},
        {"message data the server stops reading", 3, true, manyLines,
         [](int fd, Mailer& m) {
             std::string seen;
             answerUpToData(fd, seen);
             readAtLeast(fd, 65536, seen);  // then nothing more is read until the interrupt
             m.interruptFromAnyThread(0);
         },
         "\r\n.\r\n"},
        {"reply to the message's data that never comes", 3, true, "Hello\r\n",
         [](int fd, Mailer& m) {
             std::string seen;
             answerUpToData(fd, seen);
             readUntil(fd, "\r\n.\r\n", seen);
             m.interruptFromAnyThread(0);
         },
         "QUIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mailer m;
        ASSERT_NE(m.object(), nullptr);
        ScriptedPeer peer([&](int fd) { c.script(fd, m); });
        m.aimAt(peer.port(), c.sslStartMode);
        if (c.send) {
            ASSERT_EQ(m.setText(HTMLMailerS::kMessageText, c.body.c_str()), 0);
        }
        const int32_t rc = c.send ? m.send() : m.connect();
        EXPECT_EQ(rc, 301);
        EXPECT_STREQ(m.lastError(), "Interrupted.");
        // Interrupted, the object starts nothing more: its disconnect closes without a QUIT.
        EXPECT_EQ(m.disconnect(), 0) << m.lastError();
        EXPECT_EQ(m.interruptFromAnyThread(-1), 0);
        EXPECT_EQ(peer.afterStage().find(c.notAfter), std::string::npos) << peer.afterStage().substr(0, 200);
        EXPECT_EQ(peer.afterStage().find("QUIT"), std::string::npos);
    }
}

// A connect that gets no answer (the server's queue is full) ends when another thread interrupts it, long
// before its Timeout; the request stays until it is withdrawn, so a second connect does not even start.
TEST_F(MailerInterrupt, AnotherThreadEndsAConnectWithoutAnswer) {
    velmora_test::UnansweredTcpPort port;
    ASSERT_TRUE(port.full());
    Mailer m;
    m.aimAt(port.port(), 3);
    std::thread stopper([&] {
        while (!m.connecting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the connect's wait by now
        m.interruptFromAnyThread(0);
    });
    EXPECT_EQ(m.connect(), 301);
    EXPECT_STREQ(m.lastError(), "Interrupted.");
    stopper.join();
    EXPECT_EQ(m.connect(), 301);
    EXPECT_STREQ(m.lastError(), "Interrupted.");
    // The request's own call leaves the error state as it is: it may come while the owner reads it.
    EXPECT_EQ(m.interruptFromAnyThread(0), 0);
    EXPECT_EQ(m.lastErrorCode(), 301);
    EXPECT_STREQ(m.lastError(), "Interrupted.");
}

// The normal path, against aiosmtpd whose every reply comes a second late: an interrupt due after the mail
// needs lets it through; withdrawn, it leaves the object as it was; one due before the mail is done cuts it.
TEST_F(MailerInterrupt, AnInterruptDueLaterLetsTheMailThroughToASlowServer) {
    velmora_test::SmtpPeerOptions slowly;
    slowly.replyDelay = 1;
    velmora_test::SmtpPeer peer(slowly);
    Mailer m;
    m.aimAt(peer.port(), 3);
    ASSERT_EQ(m.setText(HTMLMailerS::kMessageText, "First\r\n"), 0);
    std::thread([&] { m.interruptFromAnyThread(30000); }).join();
    EXPECT_EQ(m.send(), 0) << m.lastError();
    ASSERT_TRUE(peer.waitForMessages(1));

    std::thread([&] { m.interruptFromAnyThread(-1); }).join();
    ASSERT_EQ(m.setText(HTMLMailerS::kMessageText, "Second\r\n"), 0);
    EXPECT_EQ(m.send(), 0) << m.lastError();
    ASSERT_TRUE(peer.waitForMessages(2));

    // About five replies of a second each: an interrupt due after one second ends the mail on its way.
    ASSERT_EQ(m.setText(HTMLMailerS::kMessageText, "Third\r\n"), 0);
    std::thread([&] { m.interruptFromAnyThread(1000); }).join();
    EXPECT_EQ(m.send(), 301);
    EXPECT_STREQ(m.lastError(), "Interrupted.");
    EXPECT_EQ(peer.messageCount(), 2);
}

}  // namespace
}  // namespace dorvane::components::api
