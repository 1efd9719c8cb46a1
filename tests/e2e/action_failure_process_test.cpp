// Syslog and text-file actions whose target fails, as an administrator reads it in the debug log: one
// vl_collector_svc with four actions that cannot deliver (a TCP port where nothing listens, a UDP receiver of
// the test's own that went down after its first lines, a file in a folder that does not exist, a full disk),
// fed by vl_agent. Every failure line names the action, its target and the error in words, once per step of
// the growing pause; once the receiver is back and the folder exists, every record arrives once. A record
// that no datagram can hold fails alone: one line, and no pause.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_frames.h"
#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;
using dorvane::velmora::PBData;

// A UDP receiver on a given port of 127.0.0.1 (the one a receiver before it had), collecting every datagram.
class UdpReceiverOn {
  public:
    explicit UdpReceiverOn(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpReceiverOn() { ::close(fd_); }
    bool bound() const { return bound_; }
    size_t count() {
        char buffer[65536];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count_;
        return count_;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    size_t count_ = 0;
};

struct Action {
    const char* name;
    const char* uuid;
    std::string values;    // the action's values below its key
    std::string expected;  // the failure line, whole
};

class ActionFailureProcess : public CollectorProcess {
  protected:
    void configure(const std::vector<Action>& actions) {
        std::filesystem::create_directories(home());
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0)
            << readFile(dir_.file("reg.err"));
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        std::string text =
            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
            "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" +
            hex8(port_) + "\n\"secure_enable\"=dword:00000000\n\n";
        int position = 10;
        for (const Action& a : actions)
            text += std::string("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\") + a.name +
                    "]\n\"Position\"=dword:" + hex8(position++) +
                    "\n\"enable\"=dword:00000001\n\"use_collector\"=dword:00000001\n"
                    "\"polling_interval\"=dword:00000000\n\"uuid\"=\"" +
                    a.uuid + "\"\n" + a.values + "\n";
        importReg(text);
    }
    static std::string hex8(int value) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }
    static std::string syslogValues(int port, bool tcp) {
        return "\"type\"=dword:00000002\n\"SyslogHost\"=\"127.0.0.1\"\n\"SyslogPort\"=dword:" + hex8(port) +
               "\n\"SyslogPrefix\"=\"velmora\"\n\"SyslogDelimiter\"=\"|\"\n\"SyslogUseTCP\"=dword:0000000" +
               (tcp ? "1" : "0") + "\n";
    }
    static std::string textValues(const std::string& path) {
        return "\"type\"=dword:00000001\n\"TextFilename\"=\"" + path +
               "\"\n\"TextType\"=dword:00000002\n\"FileDelimiter\"=\";\"\n";
    }
    // The debug log's lines that hold `part`.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::vector<std::string> lines;
        std::istringstream in(debugLog());
        for (std::string line; std::getline(in, line);)
            if (contains(line, part)) lines.push_back(line);
        return lines;
    }
    // The pauses the action took after its failed tries, in milliseconds, in order.
    std::vector<int> pausesOf(const char* name) const {
        std::vector<int> pauses;
        const std::string tail = std::string(" (\"") + name + "\")";
        for (const std::string& line : linesWith("Delivery failed, next attempt in milliseconds: "))
            if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                pauses.push_back(std::atoi(line.c_str() + line.rfind(": ") + 2));
        return pauses;
    }
    int send(const char* uuid) { return agent({"--count", "1", "--events", "2", "--action", uuid}); }
};

TEST_F(ActionFailureProcess, EachFailureLineNamesTheActionItsTargetAndTheErrorOncePerPause) {
    RefusingTcpPort refusing;
    auto udp = std::make_unique<UdpReceiver>();
    const int udpPort = udp->port();
    const std::string missing = home() + "/missing/events.txt";
    const std::string refused = "No connection could be made because the target machine actively refused it.";
    const std::vector<Action> actions = {
        {"Syslog wrong port", "1e0c0a10-0000-4000-8000-0000000000b1", syslogValues(refusing.port(), true),
         "Unable to connect to action: \"Syslog wrong port\" at 127.0.0.1:" +
             std::to_string(refusing.port()) +
             " (TCP): Unable to establish a TCP connection (10061): " + refused},
        {"Syslog receiver down", "1e0c0a10-0000-4000-8000-0000000000b2", syslogValues(udpPort, false),
         "Delivery to action failed: \"Syslog receiver down\" at 127.0.0.1:" + std::to_string(udpPort) +
             " (UDP): Winsock Error 10061: " + refused},
        {"File in a missing folder", "1e0c0a10-0000-4000-8000-0000000000b3", textValues(missing),
         "Unable to connect to action: \"File in a missing folder\" at " + missing +
             ": Unable to create/open file (3): The system cannot find the path specified."},
        {"File on a full disk", "1e0c0a10-0000-4000-8000-0000000000b4", textValues("/dev/full"),
         "Delivery to action failed: \"File on a full disk\" at /dev/full: Unable to append data to file: "
         "There is not enough space on the disk."},
    };
    configure(actions);
    startCollector();
    // The receiver takes the first records, then goes down.
    ASSERT_EQ(send(actions[1].uuid), 0) << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] { return udp->messages().size() == 2; })) << debugLog();
    udp.reset();
    for (const Action& a : actions) ASSERT_EQ(send(a.uuid), 0) << readFile(dir_.file("agent.err"));

    // Two pauses each: 1 s, then 2 s.
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        ASSERT_TRUE(waitFor([&] { return pausesOf(a.name).size() >= 2; })) << debugLog();
    }
    // The receiver is back, the folder is there: their records arrive at the next try.
    UdpReceiverOn back(udpPort);
    ASSERT_TRUE(back.bound());
    std::filesystem::create_directories(home() + "/missing");
    ASSERT_TRUE(waitFor([&] { return back.count() == 2; })) << debugLog();
    ASSERT_TRUE(waitFor([&] { return countOf(readFile(missing), "\n") == 2; })) << debugLog();
    EXPECT_EQ(stopCollector(), 0);

    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        const std::vector<std::string> failures = linesWith(a.expected);
        const std::vector<int> pauses = pausesOf(a.name);
        ASSERT_FALSE(failures.empty()) << debugLog();
        EXPECT_TRUE(contains(failures.front(), "[dorvane::velmora::collector::ActionThread::processItems] "))
            << failures.front();
        // One failure line per try, each try followed by its pause (the last try's pause may have been cut
        // by the stop), the pause doubling.
        EXPECT_GE(pauses.size(), 2u);
        EXPECT_GE(failures.size(), pauses.size());
        EXPECT_LE(failures.size(), pauses.size() + 1) << debugLog();
        for (size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_EQ(pauses[i], 1000 << i);
        }
    }
    // No failure line leaves the action or its target out.
    for (const char* kind : {"Unable to connect to action", "Delivery to action failed",
                             "Unable to create/open file", "Unable to append data to file"}) {
        for (const std::string& line : linesWith(kind)) {
            bool named = false;
            for (const Action& a : actions)
                named = named || contains(line, std::string("\"") + a.name + "\" at ");
            EXPECT_TRUE(named) << line;
        }
    }
    EXPECT_EQ(back.count(), 2u);
    EXPECT_EQ(countOf(readFile(missing), "\n"), 2u);
}

// A UDP syslog action gets a record whose line no datagram can hold (a message of 70,000 bytes: Winsock error
// 10040), then small records one by one: the large one is left out, reported once at level 1 with the action,
// its receiver and the record; the small ones go as they come, the action never pauses, and nothing is kept
// for the next start.
TEST_F(ActionFailureProcess, ARecordNoDatagramCanHoldIsReportedOnceAndPausesNothing) {
    UdpReceiver udp;
    const char* const uuid = "1e0c0a10-0000-4000-8000-0000000000b5";
    configure({{"Syslog large record", uuid, syslogValues(udp.port(), false), ""}});
    startCollector();
    auto list = envelopes("WKS-LARGE", uuid, 4, 1);
    list[0].mutable_eventlog(0)->set_message(std::string(70000, 'x'));
    const std::string reported =
        "Record cannot be sent and is left out: \"Syslog large record\" at 127.0.0.1:" +
        std::to_string(udp.port()) + " (UDP): record " + std::to_string(list[0].eventlog(0).eventnumber()) +
        " of host WKS-LARGE (sequence " + std::to_string(list[0].sequencenr()) +
        ", record 1 of 1): Winsock Error 10040: ";
    const auto deliver = [&](const PBData& envelope) {
        const std::vector<uint8_t> frame = frameOf(envelope);
        ASSERT_EQ(sendAndCountAcknowledged(port_, frame), int64_t(frame.size()));
    };
    ASSERT_NO_FATAL_FAILURE(deliver(list[0]));
    ASSERT_TRUE(waitFor([&] { return !linesWith(reported).empty(); })) << debugLog();
    for (size_t k = 1; k < list.size(); ++k) {
        ASSERT_NO_FATAL_FAILURE(deliver(list[k]));
        ASSERT_TRUE(waitFor([&] { return udp.messages().size() == k; })) << debugLog();
    }
    EXPECT_EQ(stopCollector(), 0);

    EXPECT_EQ(linesWith(reported).size(), 1u) << debugLog();
    EXPECT_TRUE(linesWith("Delivery to action failed: \"Syslog large record\"").empty()) << debugLog();
    EXPECT_TRUE(pausesOf("Syslog large record").empty()) << debugLog();
    for (size_t k = 1; k < list.size(); ++k)
        EXPECT_TRUE(
            contains(udp.messages()[k - 1], "-" + std::to_string(list[k].eventlog(0).eventnumber()) + "]"))
            << udp.messages()[k - 1];
    const std::string backup = home() + "/temp/collector/action_backup_" + uuid + ".tmp";
    EXPECT_TRUE(!std::filesystem::exists(backup) || std::filesystem::file_size(backup) == 0);
}

}  // namespace
