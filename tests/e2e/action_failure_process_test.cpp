// Syslog and text-file actions whose target fails, as an administrator reads it in the debug log: one
// vl_collector_svc with four actions that cannot deliver (a TCP port where nothing listens, a UDP receiver of
// the test's own that went down after its first lines, a file in a folder that does not exist, a full disk),
// fed by vl_agent. Every failure line names the action, its target and the error in words; the same line
// comes once a minute, not once per pass. No pause of the action's own: once the receiver is back and the
// folder exists, the next pass (640 ms at most, a polling interval of 0) delivers every record once. A record
// that no datagram can hold fails alone: one line. Records past the action queue's bound wait in the backup
// file and still arrive in their order: while the collector runs, across stops and starts during the outage
// and during the replay, and when the backup file's file system fills up (a small tmpfs, where the test may
// mount one). A stop after the temporary folder was removed makes it again and keeps the records there; one
// that cannot (the folder read-only) names the loss with its count.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/actions/syslog_test_peers.h"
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

// A small tmpfs mounted on `path` for as long as the object lives (it needs root and the right to mount), in
// a mount namespace of the test process's own, which the processes it starts afterwards share: nothing stays
// mounted when the test ends, however it ends.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& path, uint64_t bytes) : path_(path) {
        std::filesystem::create_directories(path);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }

  private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

// Makes a folder read-only for the collector, also when the tests run as root, for whom a folder's mode says
// nothing: then a read-only bind mount of the folder onto itself, in a mount namespace of the test process's
// own. The constructor enters that namespace, so it must come before any thread of the test and before the
// collector starts (which then shares it). Undone when the object goes, however the test ends.
class ReadOnlyFolder {
  public:
    ReadOnlyFolder() {
        if (::geteuid() != 0) return;
        namespaced_ =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        error_ = namespaced_ ? 0 : errno;
    }
    ~ReadOnlyFolder() {
        if (bound_) ::umount2(folder_.c_str(), MNT_DETACH);
        if (moded_) ::chmod(folder_.c_str(), mode_);
    }
    // True when `folder` is read-only now.
    bool apply(const std::string& folder) {
        folder_ = folder;
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return fail();
        if (::geteuid() != 0) {
            mode_ = info.st_mode & 07777;
            moded_ = ::chmod(folder.c_str(), 0555) == 0;
            return moded_ || fail();
        }
        if (!namespaced_) return false;
        bound_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!bound_) return fail();
        return ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 ||
               fail();
    }
    std::string error() const { return std::strerror(error_); }

  private:
    bool fail() {
        error_ = errno;
        return false;
    }
    std::string folder_;
    bool namespaced_ = false;
    bool bound_ = false;
    bool moded_ = false;
    mode_t mode_ = 0700;
    int error_ = 0;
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
    int send(const char* uuid) { return agent({"--count", "1", "--events", "2", "--action", uuid}); }
    static bool waitUntilCount(syslog_test::SyslogReceiver& receiver, size_t count) {
        return waitFor([&] { return receiver.lineCount() >= count; }, 60);
    }
    // Records numbered in their message ("rec-<n>-" and `size` bytes of padding), in arrival order.
    static std::vector<PBData> numberedRecords(const char* uuid, int count, size_t size) {
        auto list = envelopes("WKS-OVERFLOW", uuid, count, 1);
        for (size_t i = 0; i < list.size(); ++i)
            list[i].mutable_eventlog(0)->set_message("rec-" + std::to_string(i + 1) + "-" +
                                                     std::string(size, 'x'));
        return list;
    }
    // The frames of list[from, to) sent on one agent connection (records of one connection keep their order
    // on the way in); true when the collector acknowledged them all.
    bool deliver(const std::vector<PBData>& list, size_t from, size_t to) {
        std::vector<uint8_t> bytes;
        for (size_t at = from; at < to; ++at) {
            const std::vector<uint8_t> frame = frameOf(list[at]);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        return sendAndCountAcknowledged(port_, bytes) == int64_t(bytes.size());
    }
    // The envelopes the decoding handed to the actions since the collector's last start, by its debug log.
    size_t dispatchedThisRun() const {
        const std::string log = debugLog();
        const std::string marker = "Dispatch complete data items: ";
        size_t total = 0;
        for (size_t at = log.find(marker, log.rfind("Session Log Start")); at != std::string::npos;
             at = log.find(marker, at + 1))
            total += size_t(std::atol(log.c_str() + at + marker.size()));
        return total;
    }
    // The record numbers of the receiver's lines, in the order they were sent; the first place where they
    // leave 1, 2, 3, ... (with the numbers from there on), empty when they do not.
    static std::string firstBreakInArrivalOrder(syslog_test::SyslogReceiver& receiver) {
        const std::vector<std::string> lines = receiver.linesBySendingOrder();
        std::vector<int> order;
        for (const std::string& line : lines) {
            const size_t at = line.find("rec-");
            order.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4));
        }
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] == int(i) + 1) continue;
            std::string text = "at line " + std::to_string(i + 1) + ": ";
            for (size_t k = i; k < std::min(order.size(), i + 12); ++k)
                text += std::to_string(order[k]) + " ";
            return text;
        }
        return std::string();
    }
    // Waits until the receiver has `count` lines, stops the collector and expects exactly those, in arrival
    // order (each pass sends on a connection of its own, closed before the next opens).
    void stopOnceAllArrivedInOrder(syslog_test::SyslogReceiver& receiver, size_t count) {
        ASSERT_TRUE(waitFor([&] { return receiver.lineCount() >= count; }, 120))
            << receiver.lineCount() << "\n"
            << debugLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(stopCollector(), 0);
        EXPECT_EQ(receiver.lineCount(), count);
        EXPECT_EQ(firstBreakInArrivalOrder(receiver), "") << "records out of arrival order";
    }
    // Starts the collector after a stop: the start waits for its own event 112, not the last run's.
    void startAgain() {
        std::filesystem::remove_all(home() + "/eventlog");
        startCollector();
    }
    std::string backupFile(const char* uuid) const {
        return home() + "/temp/collector/action_backup_" + uuid + ".tmp";
    }
};

TEST_F(ActionFailureProcess, EachFailureLineNamesTheActionItsTargetAndTheErrorOnceAMinute) {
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

    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        ASSERT_TRUE(waitFor([&] { return !linesWith(a.expected).empty(); })) << debugLog();
    }
    // Seven seconds of failed passes, each after the worker's sleep of at most 640 ms (a pause of the
    // action's own, doubling from a second, would now last eight seconds more).
    std::this_thread::sleep_for(std::chrono::seconds(7));
    // The receiver is back, the folder is there: their records arrive with the next pass.
    UdpReceiverOn back(udpPort);
    ASSERT_TRUE(back.bound());
    std::filesystem::create_directories(home() + "/missing");
    const auto backAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return back.count() == 2 && countOf(readFile(missing), "\n") == 2; }))
        << debugLog();
    EXPECT_LT(std::chrono::steady_clock::now() - backAt, std::chrono::seconds(3)) << debugLog();
    EXPECT_EQ(stopCollector(), 0);

    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        const std::vector<std::string> failures = linesWith(a.expected);
        ASSERT_FALSE(failures.empty()) << debugLog();
        EXPECT_TRUE(contains(failures.front(), "[dorvane::velmora::collector::ActionThread::processItems] "))
            << failures.front();
        // Many failed passes, one line: the same line again only after a minute.
        EXPECT_EQ(failures.size(), 1u) << debugLog();
    }
    EXPECT_FALSE(contains(debugLog(), "next attempt in milliseconds")) << debugLog();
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

// Syslog actions without "SyslogHost" (UDP) and without "SyslogPort" (TCP), and a text-file action without
// "TextFilename": event 101 names each missing value, and so does each action's failure line, instead of a
// look-up of no host, a target with port 0 or an open of no file; while a value of the target is missing the
// line names no target (neither an address nor a protocol the reading never got to). Their records wait;
// once an administrator adds the values (and raises the trigger), the next pass delivers them, the TCP
// action's over TCP.
TEST_F(ActionFailureProcess, AnIncompleteActionsFailureLineNamesTheMissingValue) {
    syslog_test::SyslogReceiver udp(syslog_test::SyslogReceiver::Protocol::Udp);
    syslog_test::SyslogReceiver tcp(syslog_test::SyslogReceiver::Protocol::Tcp);
    const std::string file = home() + "/out/events.txt";
    const std::string targets = "HKLM\\Software\\dorvanesoft\\velmora\\Targets\\";
    const auto without = [](std::string values, const std::string& line) {
        values.erase(values.find(line), line.size());
        return values;
    };
    struct Missing {
        Action action;
        std::vector<std::string> addValue;  // velmora-reg's arguments after the key
    };
    const std::vector<Missing> cases = {
        {{"Syslog without host", "1e0c0a10-0000-4000-8000-0000000000b7",
          without(syslogValues(udp.port(), false), "\"SyslogHost\"=\"127.0.0.1\"\n"),
          "Unable to connect to action: \"Syslog without host\": The action's settings are incomplete: value "
          "\"SyslogHost\" is missing in the registry (event 101)"},
         {"/v", "SyslogHost", "/t", "REG_SZ", "/d", "127.0.0.1"}},
        {{"Syslog without port", "1e0c0a10-0000-4000-8000-0000000000b9",
          without(syslogValues(tcp.port(), true), "\"SyslogPort\"=dword:" + hex8(tcp.port()) + "\n"),
          "Unable to connect to action: \"Syslog without port\": The action's settings are incomplete: value "
          "\"SyslogPort\" is missing in the registry (event 101)"},
         {"/v", "SyslogPort", "/t", "REG_DWORD", "/d", std::to_string(tcp.port())}},
        {{"File without name", "1e0c0a10-0000-4000-8000-0000000000b8",
          without(textValues(file), "\"TextFilename\"=\"" + file + "\"\n"),
          "Unable to connect to action: \"File without name\": The action's settings are incomplete: value "
          "\"TextFilename\" is missing in the registry (event 101)"},
         {"/v", "TextFilename", "/t", "REG_SZ", "/d", file}},
    };
    std::vector<Action> actions;
    for (const Missing& c : cases) actions.push_back(c.action);
    std::filesystem::create_directories(home() + "/out");
    configure(actions);
    startCollector();
    for (const char* value : {"SyslogHost", "SyslogPort", "TextFilename"}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(waitFor([&] {
            bool named = false;
            for (const std::string& line : eventLines(101)) named = named || contains(line, value);
            return named;
        })) << eventLog();
    }
    for (const Action& a : actions) {
        SCOPED_TRACE(a.name);
        ASSERT_EQ(send(a.uuid), 0) << readFile(dir_.file("agent.err"));
        ASSERT_TRUE(waitFor([&] { return !linesWith(a.expected).empty(); })) << debugLog();
    }
    EXPECT_TRUE(linesWith("gethostbyname").empty()) << debugLog();
    EXPECT_TRUE(linesWith("Unable to create/open file").empty()) << debugLog();
    EXPECT_TRUE(linesWith("127.0.0.1:0 (").empty()) << debugLog();

    for (const Missing& c : cases) {
        std::vector<std::string> args = {"add", targets + c.action.name};
        args.insert(args.end(), c.addValue.begin(), c.addValue.end());
        args.push_back("/f");
        ASSERT_EQ(reg(args), 0) << readFile(dir_.file("reg.err"));
    }
    raiseTrigger();
    EXPECT_TRUE(waitFor([&] {
        return udp.lineCount() == 2 && tcp.lineCount() == 2 && countOf(readFile(file), "\n") == 2;
    })) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_EQ(udp.lineCount(), 2u);
    EXPECT_EQ(tcp.lineCount(), 2u);
    EXPECT_EQ(countOf(readFile(file), "\n"), 2u);
}

// A UDP syslog action gets a record whose line no datagram can hold (a message of 70,000 bytes: Winsock error
// 10040), then small records one by one: the large one is left out, reported once at level 1 with the action,
// its receiver and the record; the small ones go as they come, and nothing is kept
// for the next start.
TEST_F(ActionFailureProcess, ARecordNoDatagramCanHoldIsReportedOnceAndHoldsUpNothing) {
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
    for (size_t k = 1; k < list.size(); ++k)
        EXPECT_TRUE(
            contains(udp.messages()[k - 1], "-" + std::to_string(list[k].eventlog(0).eventnumber()) + "]"))
            << udp.messages()[k - 1];
    const std::string backup = home() + "/temp/collector/action_backup_" + uuid + ".tmp";
    EXPECT_TRUE(!std::filesystem::exists(backup) || std::filesystem::file_size(backup) == 0);
}

// A syslog receiver over TCP that is down while 1300 records of 60 kB arrive (past the action queue's bound
// of 64 MiB: the rest goes to the backup file), then up, then 5 new records while the backup file is still
// being replayed: every record arrives once, in arrival order (the new ones after the older ones that waited
// in the file), and nothing is left in the file.
TEST_F(ActionFailureProcess, ARecordOverflowToTheBackupFileKeepsTheArrivalOrder) {
    using syslog_test::SyslogReceiver;
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    const uint16_t receiverPort = receiver.port();
    receiver.stop();
    const char* const uuid = "1e0c0a10-0000-4000-8000-0000000000b6";
    configure({{"Syslog overflow", uuid, syslogValues(receiverPort, true), ""}});
    startCollector();
    const std::vector<PBData> list = numberedRecords(uuid, 1305, 60000);
    ASSERT_TRUE(deliver(list, 0, 1300));
    ASSERT_TRUE(waitFor([&] {
        return contains(debugLog(), "Action queue is full, items go to the backup file");
    })) << debugLog();
    receiver.start(receiverPort);
    ASSERT_TRUE(waitUntilCount(receiver, 100));
    ASSERT_TRUE(deliver(list, 1300, 1305));
    ASSERT_NO_FATAL_FAILURE(stopOnceAllArrivedInOrder(receiver, 1305));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(backupFile(uuid), ec), 0u);
}

// A syslog receiver over TCP is down while 1300 records of 60 kB arrive (past the action queue's bound of
// 64 MiB: the newer ones go to the backup file), and the collector is stopped; it is started and stopped
// again while the receiver is still down, then started with the receiver up and stopped in the middle of the
// replay (the receiver stalls after its first lines, so the replay's working copy still holds records that
// the queue has no room for); the last start delivers the rest. The receiver gets every record once, in the
// order it arrived, and nothing is left in the backup files.
TEST_F(ActionFailureProcess, AnOverflowKeepsTheArrivalOrderThroughStopsDuringTheOutageAndTheReplay) {
    using syslog_test::SyslogReceiver;
    constexpr int kRecords = 1300;
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    const uint16_t receiverPort = receiver.port();
    receiver.stop();
    const char* const uuid = "1e0c0a10-0000-4000-8000-0000000000b9";
    configure({{"Syslog overflow stops", uuid, syslogValues(receiverPort, true), ""}});
    startCollector();
    const std::vector<PBData> list = numberedRecords(uuid, kRecords, 60000);
    ASSERT_TRUE(deliver(list, 0, kRecords));
    ASSERT_TRUE(waitFor([&] { return dispatchedThisRun() >= size_t(kRecords); }, 60)) << debugLog();
    ASSERT_TRUE(contains(debugLog(), "Action queue is full, items go to the backup file")) << debugLog();
    EXPECT_EQ(stopCollector(), 0);

    // A start and a stop while the receiver is still down.
    startAgain();
    EXPECT_EQ(stopCollector(), 0);

    // The receiver is back and stalls after its first lines: the start's replay is stopped half-way.
    receiver.start(receiverPort);
    startAgain();
    ASSERT_TRUE(waitUntilCount(receiver, 100)) << debugLog();
    receiver.pauseReading(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(stopCollector(), 0);
    receiver.pauseReading(false);
    const size_t beforeLastStart = receiver.lineCount();
    EXPECT_LT(beforeLastStart, size_t(kRecords) / 2) << "the replay was not stopped half-way";

    startAgain();
    ASSERT_NO_FATAL_FAILURE(stopOnceAllArrivedInOrder(receiver, kRecords));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(backupFile(uuid), ec), 0u);
    EXPECT_FALSE(std::filesystem::exists(backupFile(uuid) + ".processing"));
}

// The temporary folder is on a small file system: a syslog receiver over TCP is down while 1300 records of
// 60 kB arrive, past the action queue's bound and then past what the file system leaves above the backup
// file's 64 MiB reserve, so the backup file refuses records and the collector holds the decoding back. The
// receiver comes back while the file system is still full: the queue drains, the replay takes the file's
// records back and frees the room, and the records held back follow them. Every record arrives once in
// arrival order, and holding back is said once, not once per arrival.
TEST_F(ActionFailureProcess, ABackupFileOnAFullFileSystemKeepsTheArrivalOrderAndSaysSoOnce) {
    using syslog_test::SyslogReceiver;
    constexpr int kRecords = 1300;
    const std::string temp = dir_.file("small");
    SmallFileSystem small(temp, (uint64_t(64) + 8) << 20);
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (" << small.error() << ")";
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    const uint16_t receiverPort = receiver.port();
    receiver.stop();
    const char* const uuid = "1e0c0a10-0000-4000-8000-0000000000ba";
    configure({{"Syslog full disk", uuid, syslogValues(receiverPort, true), ""}});
    ASSERT_EQ(reg({"add", kCollector, "/v", "dir_temp", "/t", "REG_SZ", "/d", temp, "/f"}), 0);
    startCollector();
    const std::vector<PBData> list = numberedRecords(uuid, kRecords, 60000);
    // The collector stops reading from the agent while it holds the decoding back.
    std::thread sender([&] { EXPECT_TRUE(deliver(list, 0, kRecords)); });
    const std::string heldBack = "Action queue and backup file are full, new items are held back";
    const bool refused = waitFor([&] { return contains(debugLog(), heldBack); }, 60);
    if (refused) receiver.start(receiverPort);
    sender.join();
    ASSERT_TRUE(refused) << debugLog();
    EXPECT_EQ(eventLines(901).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(stopOnceAllArrivedInOrder(receiver, kRecords));
    // Each change of that state is said once: holding back and room again alternate. A new round needs the
    // file system to fill again (while the replay's working copy is still on it, say) or the queue to reach its
    // bound again, so a run has a few rounds, not one per arrival (the fault this guards against gave hundreds
    // within a second).
    const std::string log = debugLog();
    const std::string roomAgain = "Action queue has room again";
    std::vector<std::string> changes;
    std::string story;  // the lines of the file's and the queue's states, for a failure's message
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (contains(line, heldBack)) changes.push_back("held back");
        else if (contains(line, roomAgain)) changes.push_back("room again");
        for (const char* state : {"Action queue", "Backup file", "backup file", "Working copy"})
            if (contains(line, state)) {
                story += line + "\n";
                break;
            }
    }
    ASSERT_FALSE(changes.empty());
    EXPECT_LE(changes.size(), 20u) << story;
    for (size_t i = 0; i < changes.size(); ++i)
        EXPECT_EQ(changes[i], i % 2 == 0 ? "held back" : "room again") << "change " << i << ":\n" << story;
}

// An administrator removes the temporary folder (temp/collector) while a syslog receiver over TCP is down and
// 100 acknowledged records wait in the action, then stops the collector (SIGTERM). The stop makes the folder
// again, as a start makes it, and writes them into the backup file at its path; the next start, with the
// receiver up, delivers every one once, in arrival order.
TEST_F(ActionFailureProcess,
       RecordsWaitingWhenTheTemporaryFolderWasRemovedReachTheReceiverAfterTheNextStart) {
    using syslog_test::SyslogReceiver;
    constexpr int kRecords = 100;
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    const uint16_t receiverPort = receiver.port();
    receiver.stop();
    const char* const uuid = "1e0c0a10-0000-4000-8000-0000000000bb";
    configure({{"Syslog folder removed", uuid, syslogValues(receiverPort, true), ""}});
    startCollector();
    const std::vector<PBData> list = numberedRecords(uuid, kRecords, 100);
    ASSERT_TRUE(deliver(list, 0, kRecords));
    ASSERT_TRUE(waitFor([&] { return dispatchedThisRun() >= size_t(kRecords); }, 60)) << debugLog();
    std::filesystem::remove_all(home() + "/temp/collector");
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitExit(pid_), 0);
    pid_ = -1;
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::exists(backupFile(uuid), ec) &&
                std::filesystem::file_size(backupFile(uuid), ec) > 0)
        << "the stop kept nothing at the backup file's path\n"
        << debugLog();
    EXPECT_TRUE(linesWith("are lost").empty()) << debugLog();

    receiver.start(receiverPort);
    startAgain();
    ASSERT_NO_FATAL_FAILURE(stopOnceAllArrivedInOrder(receiver, kRecords));
    EXPECT_EQ(std::filesystem::file_size(backupFile(uuid), ec), 0u);
}

// A stop left 100 acknowledged records in the backup file of an action whose syslog receiver over TCP is
// down, and the collector is started again. An administrator removes the backup files and makes their folder
// read-only, 100 more records are acknowledged, and the collector is stopped (SIGTERM): none of the 200 can
// be kept, and the debug log says so with the counts (the failed write's line with the error once, and the
// loss: of the action's queue, and of the records the removed file still held, whichever holds them when
// the stop comes), instead of writing them into the removed file.
TEST_F(ActionFailureProcess, AStopThatCannotWriteTheRemovedBackupFileAgainNamesTheLossWithItsCount) {
    using syslog_test::SyslogReceiver;
    constexpr int kRecords = 200;
    ReadOnlyFolder readOnly;  // before any thread and before the collector
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    receiver.stop();
    const char* const uuid = "1e0c0a10-0000-4000-8000-0000000000bc";
    configure({{"Syslog folder read-only", uuid, syslogValues(receiver.port(), true), ""}});
    startCollector();
    const std::vector<PBData> list = numberedRecords(uuid, kRecords, 100);
    ASSERT_TRUE(deliver(list, 0, kRecords / 2));
    ASSERT_TRUE(waitFor([&] { return dispatchedThisRun() >= size_t(kRecords / 2); }, 60)) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    std::error_code ec;
    ASSERT_GT(std::filesystem::file_size(backupFile(uuid), ec), 0u);

    startAgain();
    // The start's pass over the backup file is over (the records handed to the action, or left in the file).
    ASSERT_TRUE(waitFor([&] { return !eventLines(902).empty() || !eventLines(904).empty(); }, 60))
        << eventLog();
    for (const auto& entry : std::filesystem::directory_iterator(home() + "/temp/collector"))
        if (contains(entry.path().filename().string(), uuid)) std::filesystem::remove(entry.path());
    if (!readOnly.apply(home() + "/temp/collector"))
        GTEST_SKIP() << "the folder cannot be made read-only here (" << readOnly.error() << ")";
    ASSERT_TRUE(deliver(list, kRecords / 2, kRecords));
    ASSERT_TRUE(waitFor([&] { return dispatchedThisRun() >= size_t(kRecords / 2); }, 60)) << debugLog();
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitExit(pid_), 0);
    pid_ = -1;
    const std::string log = debugLog();
    const std::string run = log.substr(log.rfind("Session Log Start"));
    EXPECT_EQ(countOf(run,
                      "[dorvane::velmora::collector::ClientBackupHandler::writeToFile] Unable to append to "
                      "backup file: 5\n"),
              1u)
        << run;
    size_t lost = 0;
    for (const char* loss : {"[dorvane::velmora::collector::ActionThread::keepInBackup] Items could not be "
                             "written to the backup file and are lost: ",
                             "Items of the removed backup file could not be kept and are lost: "})
        for (size_t at = run.find(loss); at != std::string::npos; at = run.find(loss, at + 1))
            lost += size_t(std::atol(run.c_str() + at + std::strlen(loss)));
    EXPECT_EQ(lost, size_t(kRecords)) << run;
    EXPECT_FALSE(std::filesystem::exists(backupFile(uuid)));
}

}  // namespace
