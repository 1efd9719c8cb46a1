// The connection registry of the listener base without a network: recent and stale entries on the settable
// clock, keys the list cannot split, and the log escaping of agents' texts.
#include "collector/listeners/listener_base.h"

#include <gtest/gtest.h>

#include "common/log_escape.h"
#include "platform/win32/clock.h"
#include "tests/ingest/ingest_test_support.h"

namespace dorvane::velmora::collector {
namespace {

class RegistryOnly : public ListenerConnections, public ListenerBase {
  public:
    RegistryOnly(logging::LoggingFile& log, QueueBuffer& queue)
        : ListenerBase(*this, log, queue, configuration::NetworkSettings{},
                       configuration::SecuritySettings{}) {}
    std::string getHostKey(int32_t) override { return ""; }
    void processSecuritySettings() override {}
    void nameKey(const std::string& key, const std::string& host, const std::string& uuid) {
        setHostNameOfKey(key, host);
        agentIds[host] = uuid;
    }
    size_t hostKeyNames() { return namedConnectionCount(); }
    using ListenerBase::makeRoomForConnection;
    using ListenerBase::slotAuthenticated;
    using ListenerBase::slotOpened;
    void dataOn(int32_t connectionId, const std::string& bytes) {
        acknowledgeChunk(connectionId, keyOf(connectionId), bytes.data(), int32_t(bytes.size()));
    }

    // The connection can take more (the component's ReadyToSend).
    void readyToSend(int32_t connectionId) { sendUnsentAcknowledgements(connectionId); }

  protected:
    // Takes what `room` allows (all of it while negative), like a TLS connection that takes nothing more
    // while its send queue holds a record; `failWith` fails the sends; with `readyInsideSend` each send
    // ends with the ReadyToSend event, raised inside it.
    int32_t sendToConnection(int32_t connectionId, const void* data, int32_t length) override {
        lastTaken = 0;
        if (failWith != 0) return failWith;
        lastTaken = room < 0 ? length : std::min(room, length);
        taken.append(static_cast<const char*>(data), size_t(lastTaken));
        if (room >= 0) room -= lastTaken;
        if (readyInsideSend) readyToSend(connectionId);
        return lastTaken == length ? 0 : 10035;
    }
    int32_t bytesTaken(int32_t) override { return lastTaken; }
    void setConnectionAcceptData(int32_t, bool) override {}
    void pollOften(bool) override {}
    void closeConnection(int32_t connectionId) override {
        closed.push_back(connectionId);
        slotClosed(connectionId);  // as the component's close event does
    }
    int32_t setComponentListening(bool) override { return 0; }
    void shutdownComponent() override {}

    std::string agentIdOf(const std::string& hostName) override { return agentIds[hostName]; }

  public:
    int32_t room = -1;
    int32_t failWith = 0;
    bool readyInsideSend = false;
    std::string taken;  // every byte the connection took, in order
    int32_t lastTaken = 0;
    std::vector<int32_t> closed;
    std::map<std::string, std::string> agentIds;  // the agents' ids, as the TLS listener's secrets keep them
};

class ListenerRegistryTest : public ::testing::Test {
  protected:
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock scope_{clock_};
    logging::LoggingFile log_;
    QueueBuffer queue_{log_};
    RegistryOnly registry_{log_, queue_};
};

TEST_F(ListenerRegistryTest, AnEntryIsRecentForLessThan1800Seconds) {
    EXPECT_TRUE(registry_.listConnections().empty());
    EXPECT_EQ(registry_.getConnectionCount(), 0);
    registry_.connectionRegister("192.0.2.7:50123", 1);
    clock_.advanceSeconds(1799);
    EXPECT_EQ(registry_.getConnectionCount(), 1);
    auto list = registry_.listConnections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].recent);
    EXPECT_EQ(list[0].secondsSinceData, 1799);
    EXPECT_EQ(list[0].remoteAddress, "192.0.2.7");
    EXPECT_EQ(list[0].remotePort, 50123);

    clock_.advanceSeconds(1);  // exactly 1800 s old: no longer recent, still registered
    EXPECT_EQ(registry_.getConnectionCount(), 0);
    list = registry_.listConnections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].recent);
    EXPECT_EQ(list[0].secondsSinceData, 1800);
}

TEST_F(ListenerRegistryTest, RegisterAgainResetsAndUnregisterForgetsEverything) {
    registry_.connectionRegister("192.0.2.7:1", 1);
    clock_.advanceSeconds(100);
    registry_.connectionRegister("192.0.2.7:1", 1);
    EXPECT_EQ(registry_.sequenceOf("192.0.2.7:1"), 0);
    EXPECT_EQ(registry_.listConnections().at(0).secondsSinceData, 0);

    registry_.nameKey("192.0.2.7:1", "WKS-1", "uuid-1");
    const auto list = registry_.listConnections();
    EXPECT_EQ(list.at(0).hostName, "WKS-1");
    EXPECT_EQ(list.at(0).detail, "uuid-1");

    registry_.connectionUnregister("192.0.2.9:9", 2);  // not registered: nothing changes
    EXPECT_EQ(registry_.listConnections().size(), 1u);
    registry_.connectionUnregister("192.0.2.7:1", 1);
    EXPECT_TRUE(registry_.listConnections().empty());
    EXPECT_EQ(registry_.sequenceOf("192.0.2.7:1"), -1);
    EXPECT_EQ(registry_.hostKeyNames(), 0u);
}

// The TLS listener's order: the agent is named as it authenticates, then registered. One record per
// connection: a name alone is neither counted nor listed, the registration keeps it, and the unregistration
// takes all of it, so the next connection from the same address and port starts with sequence 0 and no name.
TEST_F(ListenerRegistryTest, AConnectionsRecordGoesWholeAndAKeyRegisteredAgainStartsClean) {
    const std::string key = "192.0.2.7:40000";
    registry_.nameKey(key, "WKS-1", "uuid-1");
    EXPECT_EQ(registry_.getConnectionCount(), 0);
    EXPECT_TRUE(registry_.listConnections().empty());
    EXPECT_EQ(registry_.sequenceOf(key), -1);

    registry_.connectionRegister(key, 3);
    registry_.slotOpened(3, key, true);
    registry_.slotAuthenticated(3);
    registry_.dataOn(3, "ab");
    registry_.dataOn(3, "cd");
    EXPECT_EQ(registry_.sequenceOf(key), 2);
    auto list = registry_.listConnections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hostName, "WKS-1");
    EXPECT_EQ(list[0].detail, "uuid-1");
    EXPECT_EQ(registry_.hostKeyNames(), 1u);

    registry_.connectionUnregister(key, 3);
    EXPECT_EQ(registry_.sequenceOf(key), -1);
    EXPECT_EQ(registry_.hostKeyNames(), 0u);
    EXPECT_TRUE(registry_.listConnections().empty());
    EXPECT_EQ(registry_.getConnectionCount(), 0);

    clock_.advanceSeconds(10);
    registry_.connectionRegister(key, 3);  // the component reuses its numbers too
    EXPECT_EQ(registry_.sequenceOf(key), 0);
    list = registry_.listConnections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hostName, "") << "no agent name, and the address is not named yet";
    EXPECT_EQ(list[0].secondsSinceData, 0);
    registry_.dataOn(3, "ef");
    EXPECT_EQ(registry_.sequenceOf(key), 1);
}

// Acknowledgements a connection does not take whole wait in the listener, the later ones behind them, and go
// when it has room again (its ReadyToSend, or the next acknowledgement): the connection gets each once, in
// sequence, also when it takes one in part, when a send fails, and when the component raises ReadyToSend
// inside every send. Past the bound of what may wait the connection is closed.
TEST_F(ListenerRegistryTest, AcknowledgementsTheConnectionDoesNotTakeWaitAndGoInSequence) {
    for (const bool readyInsideSend : {false, true}) {
        SCOPED_TRACE(readyInsideSend ? "ReadyToSend inside each send" : "ReadyToSend after the sends");
        RegistryOnly listener{log_, queue_};
        listener.readyInsideSend = readyInsideSend;
        const std::string key = "192.0.2.7:40000";
        listener.slotOpened(5, key);
        listener.connectionRegister(key, 5);
        listener.readyToSend(5);  // nothing waits
        listener.room = 4;
        listener.dataOn(5, "a");  // "1:1\n" whole
        listener.room = 2;
        listener.dataOn(5, "b");  // "2:" of "2:1\n"
        listener.dataOn(5, "c");
        listener.dataOn(5, "d");
        EXPECT_EQ(listener.taken, "1:1\n2:");
        listener.readyToSend(5);  // no room yet
        listener.room = 7;
        listener.readyToSend(5);
        EXPECT_EQ(listener.taken, "1:1\n2:1\n3:1\n4");
        listener.failWith = 10054;
        listener.room = -1;
        listener.dataOn(5, "e");  // fails: it waits too
        listener.failWith = 0;
        listener.dataOn(5, "f");  // the next one takes them all along
        listener.readyToSend(5);
        listener.readyToSend(6);  // no such connection
        EXPECT_EQ(listener.taken, "1:1\n2:1\n3:1\n4:1\n5:1\n6:1\n");
        EXPECT_EQ(listener.sequenceOf(key), 6);

        listener.setUnsentBound(8);
        listener.room = 0;
        listener.dataOn(5, "g");
        listener.dataOn(5, "h");  // 8 bytes wait
        EXPECT_TRUE(listener.closed.empty());
        listener.dataOn(5, "i");
        EXPECT_EQ(listener.closed, std::vector<int32_t>{5});
        listener.room = -1;
        listener.readyToSend(5);  // what waited went with the connection
        EXPECT_EQ(listener.taken, "1:1\n2:1\n3:1\n4:1\n5:1\n6:1\n");
    }
}

TEST_F(ListenerRegistryTest, KeysWithoutExactlyOneColonAreCountedButNotListed) {
    registry_.connectionRegister("2001:db8::7:5000", 1);
    registry_.connectionRegister("192.0.2.7:5000", 2);
    EXPECT_EQ(registry_.getConnectionCount(), 2);
    const auto list = registry_.listConnections();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].remoteAddress, "192.0.2.7");
}

TEST_F(ListenerRegistryTest, ListedHostNamesAreEscaped) {
    registry_.connectionRegister("192.0.2.7:1", 1);
    registry_.nameKey("192.0.2.7:1", "evil\n[fake] line", "u");
    EXPECT_EQ(registry_.listConnections().at(0).hostName, "evil\\x0A[fake] line");
}

TEST(LogEscape, ControlCharactersAndBackslashes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"wks-1.example.org", "wks-1.example.org"},
        {"", ""},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\there", "tab\\x09here"},
        {"del\x7f", "del\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays readable
    };
    for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.out;
}

// When every slot is taken, room is made first from a connection that never delivered a frame the ingest
// took, whatever its address and whether it authenticated, the oldest accept first; only when none is left
// from one whose last such frame is older than the bound (60 s), the stalest first. Neither a byte nor a
// frame the ingest refuses is a frame. A connection that delivered a frame within the bound is never closed:
// the newcomer is refused.
TEST_F(ListenerRegistryTest, AFullListenerTakesRoomOnlyFromAConnectionThatHasNotEarnedItsSlot) {
    const std::vector<uint8_t> bytes = ingest_test::frame(ingest_test::envelope(1));
    const std::string frame(bytes.begin(), bytes.end());
    std::string refused = frame;
    refused.back() = char(refused.back() ^ 0x5a);  // the checksum's last byte
    struct Step {
        int64_t at;  // seconds after the start
        int32_t connectionId;
        char what;  // 'O' opened (clear text), 'T' opened (TLS), 'A' authenticated, 'F' a whole frame,
                    // 'X' a whole frame whose checksum is wrong, 'B' one byte of the next frame
        std::string key;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t at;  // when every slot is taken
        std::vector<int32_t> closed;
    };
    const std::vector<Case> cases{
        {"without a frame yet, the oldest accept first, whatever the address",
         {{0, 1, 'O', "10.0.0.1:1"}, {0, 2, 'O', "10.0.0.2:1"}, {0, 3, 'O', "10.0.0.1:2"}, {0, 1, 'F', ""}},
         0,
         {2}},
        {"authenticating earns no slot: the oldest accept goes",
         {{0, 1, 'T', "10.0.0.1:1"}, {0, 2, 'T', "10.0.0.1:2"}, {0, 1, 'A', ""}},
         30,
         {1}},
        {"one address, each delivered within the bound: refused",
         {{0, 1, 'O', "10.0.0.1:1"},
          {0, 2, 'O', "10.0.0.1:2"},
          {0, 3, 'O', "10.0.0.1:3"},
          {0, 1, 'F', ""},
          {0, 2, 'F', ""},
          {0, 3, 'F', ""}},
         60,
         {}},
        {"a dripped byte is not a frame",
         {{0, 1, 'O', "10.0.0.1:1"},
          {0, 2, 'O', "10.0.0.2:1"},
          {0, 1, 'F', ""},
          {30, 2, 'F', ""},
          {59, 1, 'B', ""}},
         61,
         {1}},
        {"a frame the ingest refuses is not a frame",
         {{0, 1, 'O', "10.0.0.1:1"}, {0, 2, 'O', "10.0.0.2:1"}, {0, 1, 'F', ""}, {1, 2, 'X', ""}},
         10,
         {2}},
        {"past the bound, the stalest frame first",
         {{0, 1, 'O', "10.0.0.1:1"}, {0, 2, 'O', "10.0.0.2:1"}, {0, 2, 'F', ""}, {5, 1, 'F', ""}},
         70,
         {2}},
        {"a connection without a frame goes before a stale agent",
         {{0, 1, 'O', "10.0.0.1:1"}, {0, 1, 'F', ""}, {61, 2, 'T', "10.0.0.2:1"}},
         61,
         {2}},
    };
    for (const auto& c : cases) {
        RegistryOnly listener{log_, queue_};
        int64_t now = 0;
        const auto until = [&](int64_t at) {
            clock_.advance(uint32_t((at - now) * 1000));
            now = at;
        };
        for (const Step& step : c.steps) {
            until(step.at);
            switch (step.what) {
                case 'O':
                case 'T':
                    listener.slotOpened(step.connectionId, step.key, step.what == 'T');
                    break;
                case 'A':
                    listener.slotAuthenticated(step.connectionId);
                    break;
                case 'F':
                    listener.dataOn(step.connectionId, frame);
                    break;
                case 'X':
                    listener.dataOn(step.connectionId, refused);
                    break;
                default:
                    listener.dataOn(step.connectionId, frame.substr(0, 1));
            }
            queue_.decodePacketsAndDispatch();  // the ingest takes the frame, or refuses it
        }
        until(c.at);
        EXPECT_EQ(listener.makeRoomForConnection("Cleartext", 5000, int32_t(c.steps.size())),
                  !c.closed.empty())
            << c.name;
        EXPECT_EQ(listener.closed, c.closed) << c.name;
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
