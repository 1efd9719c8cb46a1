// The TCP server components through their exports and wrapper, against real loopback clients.
#include "components/api/ipdaemon.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "components/net/tcp_daemon.h"
#include "components/runtime/component_object.h"
#include "tests/components/net/net_test_support.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components::api {
namespace {

using components::test::connectTo;
using components::test::pumpUntil;
using components::test::readSome;
using components::test::writeAll;

struct Event {
    int32_t id;
    int32_t connectionId;
    int32_t code;
    std::string text;
};

class RecordingDaemon : public IPDaemon {
  public:
    std::vector<Event> events;
    std::function<void(IPDaemonDataInEventParams*)> onData;
    bool refuse = false;
    bool wantWide = false;
    std::u16string wideData;
    int32_t wideLength = -1;

    int32_t FireConnected(IPDaemonConnectedEventParams* e) override {
        events.push_back({1, e->ConnectionId, e->StatusCode, e->Description});
        return 0;
    }
    int32_t FireConnectionRequest(IPDaemonConnectionRequestEventParams* e) override {
        events.push_back({2, 0, e->Port, e->Address});
        if (refuse) e->Accept = 0;
        return 0;
    }
    int32_t FireDataIn(IPDaemonDataInEventParams* e) override {
        events.push_back({3, e->ConnectionId, e->EOL, std::string(e->Text, size_t(e->lenText))});
        EXPECT_EQ(e->Text[e->lenText], 0);  // readable as a C string
        if (onData) onData(e);
        return wantWide ? -10000 : 0;
    }
    int32_t FireDisconnected(IPDaemonDisconnectedEventParams* e) override {
        events.push_back({4, e->ConnectionId, e->StatusCode, e->Description});
        return 0;
    }
    int32_t FireError(IPDaemonErrorEventParams* e) override {
        events.push_back({5, e->ConnectionId, e->ErrorCode, e->Description});
        return 0;
    }
    int32_t FireReadyToSend(IPDaemonReadyToSendEventParams* e) override {
        events.push_back({6, e->ConnectionId, 0, ""});
        return 0;
    }
    int32_t FireWideEvent(int32_t id, int32_t, intptr_t* params, int32_t* lengths) override {
        if (id == 3) {
            wideLength = lengths[1];
            wideData.assign(reinterpret_cast<const char16_t*>(params[1]), size_t(lengths[1]));
        }
        return 0;
    }

    int count(int32_t id) const {
        int n = 0;
        for (const auto& e : events) n += e.id == id;
        return n;
    }
    const Event* last(int32_t id) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    }
    void pump() { doEvents(); }
    bool pumpUntil(const std::function<bool()>& done, int ms = 5000) {
        return components::test::pumpUntil([this] { pump(); }, done, ms);
    }
    int listen() {
        EXPECT_EQ(setInt(20, 0, 1), 0) << lastError();
        return int(getInt(22));
    }
    std::string query(const char* key) {
        const char* answer = nullptr;
        config(key, &answer);
        return answer ? answer : "";
    }
};

class IPDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _Quillnet_IPDaemon_StaticInit(nullptr);
        _QuillnetSSL_IPDaemonS_StaticInit(nullptr);
    }
    void TearDown() override {
        _QuillnetSSL_IPDaemonS_StaticDestroy();
        _Quillnet_IPDaemon_StaticDestroy();
    }
};

TEST_F(IPDaemonTest, PropertyAndMethodResults) {
    RecordingDaemon d;
    ASSERT_NE(d.object(), nullptr);
    void* o = d.object();
    EXPECT_STREQ(reinterpret_cast<const char*>(d.getInt(0)), "QUILLNET_VERSION_9_0_5329");
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        const char* text;  // null: not checked
    };
    const Case cases[] = {
        {"set of a read-only property", [&] { return d.setInt(2, 0, 5); }, -1, nullptr},
        {"set of an indexed property, bad id", [&] { return d.setInt(5, 7, 0); }, 432, nullptr},
        // The ConnectionId is checked before whether the property can be set at all.
        {"set of a read-only indexed number, bad id", [&] { return d.setInt(11, 7, 0); }, 432, nullptr},
        {"set of a read-only indexed text, bad id", [&] { return d.setBytes(10, 0, "x", 1); }, 432, nullptr},
        {"set of a read-only indexed property, id 0", [&] { return d.setInt(4, 0, 1); }, 432, nullptr},
        {"CheckIndex of an indexed property", [&] { return _Quillnet_IPDaemon_CheckIndex(o, 3, 0); }, 280,
         nullptr},
        {"CheckIndex of a plain property", [&] { return _Quillnet_IPDaemon_CheckIndex(o, 20, 0); }, 0,
         nullptr},
        {"Disconnect of a bad id", [&] { return d.disconnect(3); }, 126, "Invalid ConnectionId"},
        {"SendBytes to a bad id", [&] { return d.sendBytes(1, "x", 1); }, 126, "Invalid ConnectionId"},
        {"MaxConnections 0", [&] { return d.config("MaxConnections=0"); }, 108,
         "MaxConnections must be between 1 and 100,000."},
        {"MaxConnections 100001", [&] { return d.config("MaxConnections=100001"); }, 108,
         "MaxConnections must be between 1 and 100,000."},
        {"MaxConnections 100000", [&] { return d.config("MaxConnections=100000"); }, 0, ""},
        {"MaxConnections 50", [&] { return d.config("MaxConnections=50"); }, 0, ""},
        {"unknown key", [&] { return d.config("Nope=1"); }, -1, "Unknown config setting."},
        {"ConnectionUID cannot be set", [&] { return d.config("ConnectionUID[1]=5"); }, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        if (c.text) {
            EXPECT_STREQ(d.lastError(), c.text);
        }
    }
    // A Set of a read-only indexed id with a bad ConnectionId: the ConnectionId's 432 becomes the last error
    // code, and the text of the last failure stays.
    EXPECT_EQ(d.disconnect(3), 126);
    EXPECT_EQ(d.setInt(11, 7, 0), 432);
    EXPECT_EQ(_Quillnet_IPDaemon_GetLastErrorCode(o), 432);
    EXPECT_STREQ(d.lastError(), "Invalid ConnectionId");
    // Reads of a bad ConnectionId.
    EXPECT_EQ(d.getInt(11, 0), 0);
    EXPECT_STREQ(d.lastError(), "Invalid ConnectionId");
    EXPECT_STREQ(d.getText(6, 4), "");
    EXPECT_EQ(_Quillnet_IPDaemon_GetLastErrorCode(o), 432);
    EXPECT_EQ(d.query("ConnectionList"), "");
    EXPECT_EQ(d.query("ConnectionUID[1]"), "0");

    // Linger and keep-alive defaults.
    d.config("Linger=True");
    EXPECT_EQ(d.query("Linger"), "0");
    EXPECT_EQ(d.getInt(19), 0);
    d.config("Linger=1");
    EXPECT_EQ(d.query("Linger"), "1");
    d.config("KeepAliveTime=30000");
    EXPECT_EQ(d.query("KeepAlive"), "1");
    d.config("KeepAliveTime=0");
    EXPECT_EQ(d.query("KeepAlive"), "1");
    EXPECT_EQ(d.getInt(18), 1);

    // Listening: twice is refused, LocalPort and MaxConnections are fixed from then on.
    const int port = d.listen();
    EXPECT_GT(port, 0);
    EXPECT_EQ(d.setInt(20, 0, 1), 104);
    EXPECT_STREQ(d.lastError(), "IPDaemon is already listening.");
    EXPECT_EQ(d.setInt(22, 0, 1234), 106);
    EXPECT_STREQ(d.lastError(), "Cannot change LocalPort when IPDaemon is Listening.");
    EXPECT_EQ(d.setInt(20, 0, 0), 0);
    EXPECT_EQ(d.config("MaxConnections=10"), 108);
    EXPECT_STREQ(d.lastError(), "Can't change MaxConnections after setting Listening to True.");
}

TEST_F(IPDaemonTest, ConnectionsSlotsAndData) {
    RecordingDaemon d;
    d.config("MaxConnections=3");
    const int port = d.listen();
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(port));
        ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == i + 1; }));
    }
    EXPECT_EQ(d.getInt(2), 3);
    EXPECT_EQ(d.query("ConnectionUID[1]"), "16777216");
    EXPECT_EQ(d.query("ConnectionUID[3]"), "16777218");
    EXPECT_STREQ(d.getText(6, 3), "3");
    EXPECT_STREQ(d.getText(10, 2), "127.0.0.1");
    EXPECT_GT(d.getInt(11, 2), 0);
    // The typed accessors answer what the numbered calls answer.
    EXPECT_EQ(d.connectionCount(), 3);
    EXPECT_EQ(d.maxConnections(), 3);
    EXPECT_EQ(d.localPort(), port);
    EXPECT_TRUE(d.listening());
    EXPECT_STREQ(d.remoteHost(2), "127.0.0.1");
    EXPECT_EQ(d.remotePort(2), d.getInt(11, 2));
    // A read-only indexed property of a valid ConnectionId has no setter: its Set leaves the last error of
    // the call before it alone.
    ASSERT_EQ(d.setInt(22, 0, port), 106);
    for (const int32_t readOnly : {4, 6, 9, 10, 11}) {
        SCOPED_TRACE(readOnly);
        EXPECT_EQ(d.setInt(readOnly, 2, 5), -1);
        EXPECT_EQ(d.lastErrorCode(), 106);
        EXPECT_STREQ(d.lastError(), "Cannot change LocalPort when IPDaemon is Listening.");
    }

    // Data in, acknowledgement out.
    d.onData = [&](IPDaemonDataInEventParams* e) { d.sendBytes(e->ConnectionId, "ack\n", 4); };
    writeAll(clients[1], "hello");
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(3) == 1; }));
    EXPECT_EQ(d.last(3)->connectionId, 2);
    EXPECT_EQ(d.last(3)->text, "hello");
    EXPECT_EQ(readSome(clients[1], 4), "ack\n");
    d.onData = nullptr;

    // A fourth client finds no slot: it is accepted and closed, the others stay.
    const int extra = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(5) == 1; }));
    EXPECT_EQ(d.last(5)->connectionId, 0);
    EXPECT_EQ(d.last(5)->code, 200);
    EXPECT_EQ(d.last(5)->text, "Out of connection slots.");
    EXPECT_EQ(readSome(extra, 1, 2000), "");
    ::close(extra);

    // Slot 2 closes by the peer; the next client takes slot 2.
    ::close(clients[1]);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(4) == 1; }));
    EXPECT_EQ(d.last(4)->connectionId, 2);
    EXPECT_EQ(d.last(4)->text, "OK");
    for (int i = 0; i < 5; ++i) d.pump();
    EXPECT_EQ(d.query("ConnectionList"), "1 3");
    clients[1] = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 4; }));
    EXPECT_EQ(d.last(1)->connectionId, 2);
    EXPECT_EQ(d.query("ConnectionList"), "1 2 3");

    // Disconnect from inside DataIn: Disconnected fires, the slot is freed at the next purge.
    bool freedInside = true;
    d.onData = [&](IPDaemonDataInEventParams* e) {
        EXPECT_EQ(d.disconnect(e->ConnectionId), 0);
        freedInside = std::string(d.getText(6, e->ConnectionId)).empty();
    };
    writeAll(clients[0], "bye");
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(4) == 2; }));
    EXPECT_FALSE(freedInside);
    EXPECT_EQ(d.last(4)->connectionId, 1);
    d.onData = nullptr;
    for (int i = 0; i < 5; ++i) d.pump();
    EXPECT_EQ(d.query("ConnectionList"), "2 3");
    EXPECT_EQ(readSome(clients[0], 1, 2000), "");

    // Listening off keeps the connections; Shutdown ends them.
    EXPECT_EQ(d.setInt(20, 0, 0), 0);
    writeAll(clients[2], "still here");
    ASSERT_TRUE(d.pumpUntil([&] { return d.last(3)->text == "still here"; }));
    EXPECT_EQ(d.shutdown(), 0);
    EXPECT_EQ(d.getInt(2), 0);
    for (int fd : clients) ::close(fd);
}

// The keep-alive defaults as an accepted socket carries them. A time or an interval switches keep-alive on,
// but KeepAlive is the last word: set False after them, new connections get none.
TEST_F(IPDaemonTest, KeepAliveOfNewConnections) {
    struct Case {
        const char* name;
        std::vector<const char*> configs;
        int keepAliveProperty;  // -1: not set
        int keepAlive;
        int idleSeconds;  // 0: not checked
    };
    const Case cases[] = {
        {"defaults", {}, -1, 0, 0},
        {"KeepAlive on", {"KeepAlive=True"}, -1, 1, 0},
        {"a time alone", {"KeepAliveTime=30000"}, -1, 1, 30},
        {"an interval alone", {"KeepAliveInterval=5000"}, -1, 1, 0},
        {"a time, then KeepAlive off", {"KeepAliveTime=30000", "KeepAlive=False"}, -1, 0, 0},
        {"an interval, then the property off", {"KeepAliveInterval=5000"}, 0, 0, 0},
        {"off, then a time", {"KeepAlive=False", "KeepAliveTime=30000"}, -1, 1, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDaemon d;
        for (const char* config : c.configs) ASSERT_EQ(d.config(config), 0) << config;
        if (c.keepAliveProperty >= 0) {
            ASSERT_EQ(d.setInt(18, 0, c.keepAliveProperty), 0);
        }
        const int client = connectTo(d.listen());
        ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 1; }));
        const int accepted = std::stoi(d.query("ClientSocketHandle[1]"));
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
        EXPECT_EQ(value, c.keepAlive);
        if (c.idleSeconds > 0) {
            ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &value, &length), 0);
            EXPECT_EQ(value, c.idleSeconds);
        }
        ::close(client);
    }
}

TEST_F(IPDaemonTest, RefusedClientAndUidWrap) {
    RecordingDaemon d;
    const int port = d.listen();
    d.refuse = true;
    const int refused = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(2) == 1; }));
    EXPECT_EQ(d.last(2)->text, "127.0.0.1");
    EXPECT_EQ(readSome(refused, 1, 2000), "");
    EXPECT_EQ(d.count(1), 0);
    EXPECT_EQ(d.count(4), 0);
    ::close(refused);

    d.refuse = false;
    // The counter after 4294967295 starts again at 1 (the refused client used 16777216).
    auto* core =
        dynamic_cast<components::TcpDaemon*>(static_cast<components::ComponentObject*>(d.object())->core());
    ASSERT_NE(core, nullptr);
    core->setLastConnectionUid(0xFFFFFFFEu);
    const int a = connectTo(port);
    const int b = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 2; }));
    EXPECT_EQ(d.query("ConnectionUID[1]"), "4294967295");  // the refused client's slot 1 was reused
    EXPECT_EQ(d.query("ConnectionUID[2]"), "1");
    ::close(a);
    ::close(b);
}

TEST_F(IPDaemonTest, WideDataInAndLineMode) {
    RecordingDaemon d;
    d.config("CodePage=65001");
    d.setInt(16, 0, 1);  // DefaultSplitCRLF
    const int port = d.listen();
    const int client = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 1; }));
    EXPECT_EQ(d.getInt(12, 1), 1);
    d.wantWide = true;
    writeAll(client, "gr\xc3\xbc\xc3\x9f\r\nrest");
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(3) == 1; }));
    EXPECT_EQ(d.last(3)->text, "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(d.last(3)->code, 1);  // ended at the EOL
    EXPECT_EQ(d.wideLength, 4);
    EXPECT_EQ(d.wideData, u"gr\u00fc\u00df");
    ::close(client);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(4) == 1; }));
    EXPECT_EQ(d.last(3)->text, "rest");
    EXPECT_EQ(d.last(3)->code, 0);  // a partial piece
}

TEST_F(IPDaemonTest, SendFileInTheBackground) {
    velmora_test::TempDir dir;
    const std::string path = dir.file("payload.bin");
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i % 251);
    std::ofstream(path, std::ios::binary) << payload;
    std::ofstream(dir.file("empty.bin"), std::ios::binary).close();

    RecordingDaemon d;
    const int port = d.listen();
    const int client = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 1; }));
    d.events.clear();
    intptr_t params[2] = {1, intptr_t(path.c_str())};
    int32_t lengths[2] = {0, 0};
    const int32_t rc = d.exports().doMethod(d.object(), 7, 2, params, lengths);
    EXPECT_TRUE(rc == 0 || rc == 10035) << rc;
    EXPECT_EQ(d.sendBytes(1, "x", 1), 703);
    EXPECT_STREQ(d.lastError(), "Component is busy.");
    std::string got;
    ASSERT_TRUE(d.pumpUntil(
        [&] {
            got += readSome(client, 1, 1);
            return d.count(6) >= 1 && got.size() >= payload.size();
        },
        20000));
    EXPECT_TRUE(got == payload);

    // An empty file ends at once with ReadyToSend.
    d.events.clear();
    const std::string empty = dir.file("empty.bin");
    params[1] = intptr_t(empty.c_str());
    EXPECT_EQ(d.exports().doMethod(d.object(), 7, 2, params, lengths), 0);
    EXPECT_EQ(d.count(6), 1);
    params[1] = intptr_t("");
    EXPECT_EQ(d.exports().doMethod(d.object(), 7, 2, params, lengths), 3);
    EXPECT_STREQ(d.lastError(), "You must provide the name of a file to send.");
    ::close(client);
}

// A blocking send (a Timeout, SendLine, SendFile with a Timeout) first clears an Interrupt given while
// nothing waited: that request was for a wait that is over. An Interrupt given during the send's own wait,
// from an event of another connection, still ends it.
TEST_F(IPDaemonTest, ABlockingSendClearsAnEarlierInterrupt) {
    velmora_test::TempDir dir;
    // Far more than the socket buffers of both ends hold, so that every send waits for the client.
    std::string payload(16 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    const std::string path = dir.file("payload.txt");
    std::ofstream(path, std::ios::binary) << payload;

    RecordingDaemon d;
    const int port = d.listen();
    const int client = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 1; }));
    const auto interrupt = [&](int32_t c) {
        intptr_t params[1] = {c};
        int32_t lengths[1] = {0};
        return d.exports().doMethod(d.object(), 5, 1, params, lengths);
    };
    const auto size = int32_t(payload.size());
    struct Case {
        const char* name;
        int32_t timeout;
        std::function<int32_t()> send;
        size_t bytes;
    };
    const Case cases[] = {
        {"SendBytes with a Timeout", 30, [&] { return d.sendBytes(1, payload.data(), size); },
         payload.size()},
        {"DataToSend with a Timeout", 30, [&] { return d.setBytes(7, 1, payload.data(), size); },
         payload.size()},
        {"SendLine without a Timeout", 0, [&] { return d.sendLine(1, payload.c_str()); }, payload.size() + 2},
        {"SendFile with a Timeout", 30, [&] { return d.sendFile(1, path.c_str()); }, payload.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(d.setInt(13, 1, c.timeout), 0);
        ASSERT_EQ(interrupt(1), 0);
        std::string got;
        std::thread reader([&] { got = readSome(client, c.bytes, 10000); });
        EXPECT_EQ(c.send(), 0) << d.lastError();
        reader.join();
        EXPECT_EQ(got.size(), c.bytes);
    }

    // The client of connection 1 stops reading; connection 2's data interrupts the send that waits for it.
    const int other = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 2; }));
    d.onData = [&](IPDaemonDataInEventParams* e) {
        if (e->ConnectionId == 2) interrupt(1);
    };
    ASSERT_EQ(d.setInt(13, 1, 30), 0);
    writeAll(other, "stop");
    EXPECT_EQ(d.sendBytes(1, payload.data(), size), 301);
    EXPECT_STREQ(d.lastError(), "Interrupted.");
    EXPECT_EQ(d.last(3)->connectionId, 2);
    d.onData = nullptr;
    EXPECT_EQ(d.shutdown(), 0);
    ::close(client);
    ::close(other);
}

// A send with a Timeout whose client resets the connection while the bytes still wait for it: what waited
// never went out, and the send says so (10057) instead of answering 0; a Timeout send the client reads
// whole still answers 0.
TEST_F(IPDaemonTest, ABlockingSendWhoseConnectionIsResetDuringItsWaitFails) {
    // Far more than the socket buffers of both ends hold, so that the send waits for the client.
    const std::string payload(16 << 20, 'x');
    RecordingDaemon d;
    const int port = d.listen();
    const int reader = connectTo(port);
    const int resetter = connectTo(port);
    ASSERT_TRUE(d.pumpUntil([&] { return d.count(1) == 2; }));
    ASSERT_EQ(d.setInt(13, 1, 30), 0);
    ASSERT_EQ(d.setInt(13, 2, 30), 0);

    std::string got;
    std::thread reading([&] { got = readSome(reader, payload.size(), 10000); });
    EXPECT_EQ(d.sendBytes(1, payload.data(), int32_t(payload.size())), 0) << d.lastError();
    reading.join();
    EXPECT_EQ(got.size(), payload.size());

    // The second client reads nothing and resets its connection while the send waits.
    std::thread resetting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const linger abort{1, 0};
        ::setsockopt(resetter, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(resetter);
    });
    EXPECT_EQ(d.sendBytes(2, payload.data(), int32_t(payload.size())), 10057);
    EXPECT_STREQ(d.lastError(), "[10057] Socket is not connected");
    resetting.join();
    EXPECT_EQ(d.shutdown(), 0);
    ::close(reader);
}

TEST_F(IPDaemonTest, SslEditionNeedsACertificateWhereTlsStarts) {
    struct SslDaemon : IPDaemonS {};
    SslDaemon d;
    ASSERT_NE(d.object(), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(d.getInt(0)), "QUILLNETSSL_VERSION_9_0_5512");
    int32_t length = 0;
    const auto* store = reinterpret_cast<const char*>(d.exports().get(d.object(), 25, 0, &length));
    EXPECT_EQ(std::string(store, size_t(length)), "MY");
    d.setInt(29, 0, 2);
    EXPECT_EQ(d.setInt(20, 0, 1), 282);
    EXPECT_STREQ(d.lastError(), "A valid certificate is required before the server can be activated.");
    d.setInt(29, 0, 3);
    EXPECT_EQ(d.setInt(20, 0, 1), 0);
    EXPECT_EQ(d.getInt(20), 1);
}

}  // namespace
}  // namespace dorvane::components::api
