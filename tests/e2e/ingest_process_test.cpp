// The collector's ingest and delivery as agents and operators meet them: vl_collector_svc with its own
// VELMORA_HOME and a clear-text listener on a free port, fed by a small feeder of the test's own (frames
// built with the agent's envelope builder, sent over loopback TCP, the acknowledgements read back),
// delivering to text-file actions. A bad stretch inside one send, envelopes that carry processed flags, giant
// deflated frames beside a small agent, and kill -9 while a backup file is replayed or while a record is
// written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "libs/protocol/backup_record.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/e2e/agent_frames.h"
#include "tests/e2e/collector_process.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

namespace {

using namespace velmora_e2e;
using dorvane::velmora::PacketEncoderDecoderV1;
using dorvane::velmora::PBData;

constexpr const char* kSmallAction = "1e0c0a10-0000-4000-8000-0000000000a3";

class IngestProcess : public CollectorProcess {
  protected:
    // The packaged defaults, the clear-text listener on a free port, and two CSV text-file actions:
    // kTextAction writes out/events.txt, kSmallAction out/small.txt. `extra` is appended to the fixture.
    void configure(const std::string& extra = {}) {
        std::filesystem::create_directories(home() + "/out");
        ASSERT_EQ(reg({"import", std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg"}), 0)
            << readFile(dir_.file("reg.err"));
        port_ = velmora_test::freeTcpPortOutsideEphemeralRange();
        char portText[16];
        std::snprintf(portText, sizeof portText, "%08x", port_);
        importReg(std::string("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n") +
                  "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" + portText +
                  "\n\"secure_enable\"=dword:00000000\n\n" +
                  textAction("E2E Text", kTextAction, "events", 2) +
                  textAction("E2E Small", kSmallAction, "small", 3) + extra);
    }
    static std::string textAction(const std::string& name, const std::string& uuid, const std::string& file,
                                  int position) {
        return "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\" + name +
               "]\n\"type\"=dword:00000001\n\"Position\"=dword:0000000" + std::to_string(position) +
               "\n\"enable\"=dword:00000001\n\"use_collector\"=dword:00000001\n\"uuid\"=\"" + uuid +
               "\"\n\"TextFilename\"=\"%VELMORA_HOME%/out/" + file +
               ".txt\"\n\"TextType\"=dword:00000002\n\"FileDelimiter\"=\";\"\n\n";
    }
    // The files with a line break in front, so that every record's line starts with one.
    std::string events() const { return "\n" + textFile(); }
    std::string smallFile() const { return "\n" + readFile(home() + "/out/small.txt"); }

    // Sends `bytes` in one send on a new connection; the bytes acknowledged (see agent_frames.h).
    int64_t sendAndCountAcknowledged(const std::vector<uint8_t>& bytes) {
        return velmora_e2e::sendAndCountAcknowledged(port_, bytes);
    }
    void sendAcknowledged(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(sendAndCountAcknowledged(bytes), int64_t(bytes.size()));
    }
};

// How often each record number starts a line of `text` (a CSV file of the text-file action).
std::map<int64_t, int> lineStarts(const std::string& text) {
    std::map<int64_t, int> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t semicolon = text.find(';', at);
        if (semicolon != std::string::npos && semicolon < end && semicolon > at)
            ++out[std::atoll(text.substr(at, semicolon - at).c_str())];
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The records' messages as the CSV lines show them: each record's record number is unique per host.
std::vector<std::string> recordMarks(const std::vector<PBData>& list) {
    std::vector<std::string> out;
    for (const PBData& e : list)
        for (const auto& r : e.eventlog()) out.push_back("\n" + std::to_string(r.eventnumber()) + ";");
    return out;
}

TEST_F(IngestProcess, ABadHeaderInsideASendLosesNoAcknowledgedFrameBehindIt) {
    configure();
    startCollector();
    const auto list = envelopes("WKS-RESYNC", kTextAction, 4, 2);
    // An empty frame (header and checksum right, no payload), then A and B; a stray byte, then C and D.
    std::vector<uint8_t> empty = {0x01, 0x01, 0x6C, 0x09, 0, 0, 0, 0, 0};
    const uint32_t crc = dorvane::crc32(empty.data(), uint32_t(empty.size()));
    for (int shift = 24; shift >= 0; shift -= 8) empty.push_back(uint8_t(crc >> shift));
    std::vector<uint8_t> first = empty, second = {0x00};
    for (const auto& f : {frameOf(list[0]), frameOf(list[1])}) first.insert(first.end(), f.begin(), f.end());
    for (const auto& f : {frameOf(list[2]), frameOf(list[3], true)})
        second.insert(second.end(), f.begin(), f.end());
    sendAcknowledged(first);
    sendAcknowledged(second);
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= 8; }, 20)) << textFile();
    const std::string text = events();
    EXPECT_EQ(countOf(text, "\n"), 9u) << text;
    for (const std::string& mark : recordMarks(list)) EXPECT_EQ(countOf(text, mark), 1u) << mark;
    EXPECT_TRUE(contains(eventLog(), "\"id\":140")) << eventLog();
    EXPECT_TRUE(contains(eventLog(), "\"id\":141")) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

TEST_F(IngestProcess, ProcessedFlagsHoldBackOnlyTheRecordsTheyMarkDelivered) {
    configure();
    startCollector();
    auto list = envelopes("WKS-FLAGS", kTextAction, 3, 1);
    // Fifty false flags for one record; fifty flags, the first one true; one true flag for two records.
    list[0].clear_processed();
    for (int i = 0; i < 50; ++i) list[0].add_processed(false);
    list[1].clear_processed();
    for (int i = 0; i < 50; ++i) list[1].add_processed(i == 0);
    auto two = envelopes("WKS-FLAGS-2", kTextAction, 1, 2);
    two[0].clear_processed();
    two[0].add_processed(true);
    // The same flags as an agent may encode them, packed into one field, and deflated.
    auto packed = envelopes("WKS-FLAGS-3", kTextAction, 1, 1);
    packed[0].clear_processed();
    std::string packedBytes =
        packed[0].SerializeAsString() + std::string("\x32\x32", 2) + std::string(50, '\0');
    auto deflated = envelopes("WKS-FLAGS-4", kTextAction, 1, 1);
    for (int i = 0; i < 49; ++i) deflated[0].add_processed(false);
    std::vector<uint8_t> bytes;
    PacketEncoderDecoderV1 codec;
    ASSERT_TRUE(codec.encode(std::vector<uint8_t>(packedBytes.begin(), packedBytes.end()), 0));
    for (const auto& f : {frameOf(list[0]), frameOf(list[1]), frameOf(list[2]), frameOf(two[0]),
                          codec.packet_, frameOf(deflated[0], true)})
        bytes.insert(bytes.end(), f.begin(), f.end());
    sendAcknowledged(bytes);
    const auto marks = recordMarks(list);
    const auto twoMarks = recordMarks(two);
    EXPECT_TRUE(waitFor([&] { return contains(events(), marks[2]) && contains(events(), twoMarks[1]); }, 20))
        << textFile();
    const std::string text = events();
    EXPECT_EQ(countOf(text, marks[0]), 1u) << text;
    EXPECT_EQ(countOf(text, marks[1]), 0u) << text;  // its flag says it was delivered
    EXPECT_EQ(countOf(text, twoMarks[0]), 0u) << text;
    EXPECT_EQ(countOf(text, twoMarks[1]), 1u) << text;
    EXPECT_EQ(countOf(text, recordMarks(packed)[0]), 1u) << text;
    EXPECT_TRUE(waitFor([&] { return contains(events(), recordMarks(deflated)[0]); }, 5)) << text;
    EXPECT_EQ(stopCollector(), 0);
}

// Texts an agent gives reach the debug log, the console and the event log escaped: a host name holding a line
// feed and a forged record behind it, one holding a NUL byte (debug level 4, where every envelope's dispatch
// is logged), and an action name holding a line feed (event 144).
TEST_F(IngestProcess, AgentTextsReachTheLogsEscaped) {
    configure(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n\"debuglevel_collector\"=dword:00000004\n");
    startCollector();
    auto list = envelopes("WKS-LF", kTextAction, 2, 1);
    list[0].set_hostname("WKS-LF\n[2024-01-01 00:00:00] [forged] line");
    list[1].set_hostname(std::string("WKS-NUL\0tail", 12));
    list[1].add_action("unknown\naction");
    std::vector<uint8_t> bytes = frameOf(list[0]);
    const std::vector<uint8_t> second = frameOf(list[1]);
    bytes.insert(bytes.end(), second.begin(), second.end());
    sendAcknowledged(bytes);
    EXPECT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":144"); })) << eventLog();
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= 2; })) << textFile();
    EXPECT_EQ(stopCollector(), 0);
    for (const std::string& text : {debugLog(), readFile(dir_.file("stdout"))}) {
        EXPECT_TRUE(contains(text, "Dispatch sequence nr: WKS-LF\\x0A[2024-01-01 00:00:00] [forged] line:"))
            << text;
        EXPECT_FALSE(contains(text, "\n[2024-01-01 00:00:00] [forged]")) << text;
        EXPECT_TRUE(contains(text, "Dispatch sequence nr: WKS-NUL\\x00tail:")) << text;
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
    EXPECT_TRUE(contains(eventLog(), "unknown\\\\x0Aaction")) << eventLog();
}

TEST_F(IngestProcess, GiantDeflatedFramesDoNotHoldBackASmallAgentAndKeepTheirOrder) {
    configure(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n\"debuglevel_collector\"=dword:00000004\n");
    startCollector();
    // Four deflated frames that inflate to 18 MB each (300 records of 60 KB), each followed on its
    // connection by a small frame of the same host.
    const int records = 300;
    std::vector<std::vector<uint8_t>> streams;
    std::vector<std::vector<PBData>> giants;
    for (int g = 0; g < 4; ++g) {
        auto list = envelopes("WKS-GIANT-" + std::to_string(g), kTextAction, 2, records);
        for (auto& r : *list[0].mutable_eventlog()) r.set_message(r.message() + std::string(60000, 'g'));
        list[1].mutable_eventlog()->DeleteSubrange(1, records - 1);
        std::vector<uint8_t> stream = frameOf(list[0], true);
        const auto tail = frameOf(list[1]);
        stream.insert(stream.end(), tail.begin(), tail.end());
        streams.push_back(std::move(stream));
        giants.push_back(std::move(list));
    }
    std::vector<std::thread> senders;
    for (const auto& stream : streams) senders.emplace_back([&, stream] { sendAcknowledged(stream); });
    for (auto& t : senders) t.join();
    // The small agent sends once every giant frame is acknowledged, so it is queued behind all of them.
    const auto small = envelopes("WKS-SMALL", kSmallAction, 3, 1);
    std::vector<uint8_t> smallBytes;
    for (const auto& e : small)
        for (uint8_t b : frameOf(e)) smallBytes.push_back(b);
    sendAcknowledged(smallBytes);

    const size_t giantLines = 4 * (records + 1);
    EXPECT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= giantLines; }, 120));
    EXPECT_TRUE(waitFor([&] { return countOf(smallFile(), "\n") >= 4; }, 20)) << smallFile();
    // Every record once, each connection's in the order sent.
    const std::string text = textFile();
    EXPECT_EQ(countOf(text, "\n"), giantLines);
    std::map<int64_t, size_t> lineOf;  // record number -> its line
    size_t line = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++line) {
        const int64_t number = std::atoll(text.c_str() + at);
        EXPECT_TRUE(lineOf.emplace(number, line).second) << "record " << number << " twice";
        if (text.find('\n', at) == std::string::npos) break;
    }
    for (const auto& list : giants) {
        size_t last = 0;
        for (const auto& e : list)
            for (const auto& r : e.eventlog()) {
                const auto it = lineOf.find(r.eventnumber());
                ASSERT_NE(it, lineOf.end()) << r.eventnumber();
                EXPECT_GE(it->second, last) << r.eventnumber();
                last = it->second;
            }
    }
    for (const auto& mark : recordMarks(small)) EXPECT_EQ(countOf(smallFile(), mark), 1u) << mark;
    // The small agent's envelopes were dispatched while the giant frames were still being decoded. The debug
    // log is written behind the actions, so it is read once the stop has drained it.
    EXPECT_EQ(stopCollector(), 0);
    const std::string log = debugLog();
    const size_t smallDispatch = log.find("Dispatch sequence nr: WKS-SMALL");
    const size_t lastGiantDispatch = log.rfind("Dispatch sequence nr: WKS-GIANT");
    ASSERT_NE(smallDispatch, std::string::npos);
    ASSERT_NE(lastGiantDispatch, std::string::npos);
    EXPECT_LT(smallDispatch, lastGiantDispatch);
}

TEST_F(IngestProcess, AKillDuringABackupReplayRepeatsAtMostOneBatch) {
    configure();
    // A backup file of 4,000 envelopes of 10 records, as a stopped collector leaves it for the text action.
    const std::string folder = home() + "/temp/collector";
    std::filesystem::create_directories(folder);
    const auto list = envelopes("WKS-BACKUP", kTextAction, 4000, 10);
    std::vector<uint8_t> file;
    for (const auto& e : list) ASSERT_TRUE(dorvane::velmora::appendBackupRecord(e, file));
    {
        std::ofstream out(folder + "/action_backup_" + kTextAction + ".tmp", std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    // Started without waiting for its listener: the replay begins at once and is quick, so the file is
    // watched closely and the collector killed with some 8,000 of the 40,000 records delivered.
    pid_ = spawn({VL_COLLECTOR_SVC_PATH, "--nodaemon"}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"),
                 dir_.file("stderr"));
    ASSERT_GT(pid_, 0);
    const std::string events = home() + "/out/events.txt";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto written = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(events, error);
        return error ? 0 : size;
    };
    while (written() < 2000000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const size_t beforeRestart = lineStarts(textFile()).size();
    ASSERT_GT(beforeRestart, 1000u);
    ASSERT_LT(beforeRestart, 40000u);
    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    EXPECT_TRUE(waitFor([&] { return lineStarts(textFile()).size() >= 40000; }, 240));
    const auto starts = lineStarts(textFile());
    EXPECT_EQ(starts.size(), 40000u);  // every record, none lost
    int duplicates = 0;
    for (const auto& [number, count] : starts) duplicates += count - 1;
    // At most the 100 envelopes handed over since the last mark, and the one being written.
    EXPECT_LE(duplicates, 101 * 10) << duplicates;
    EXPECT_EQ(stopCollector(), 0);
}

TEST_F(IngestProcess, AKillDuringAWriteLeavesNoLineGluedToTheNextRecord) {
    configure();
    startCollector();
    const auto before = envelopes("WKS-BEFORE", kTextAction, 2000, 10);
    std::vector<uint8_t> bytes;
    for (const auto& e : before)
        for (uint8_t b : frameOf(e)) bytes.push_back(b);
    std::thread sender([&] { sendAndCountAcknowledged(bytes); });
    ASSERT_TRUE(waitFor([&] { return countOf(textFile(), "\n") >= 2000; }, 60));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    sender.join();
    // Whether the kill met a write or not, the next record starts a line of its own: a write the kill broke
    // off is taken back whole at the next start, before anything else is written.
    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    const auto between = envelopes("WKS-BETWEEN", kTextAction, 1, 1);
    sendAcknowledged(frameOf(between.front()));
    const auto betweenMark = recordMarks(between).front();
    ASSERT_TRUE(waitFor([&] { return contains(textFile(), betweenMark.substr(1)); }, 20));
    EXPECT_EQ(countOf(events(), betweenMark), 1u) << betweenMark;
    EXPECT_EQ(stopCollector(), 0);
    // Now the file ends in half a line that this collector did not begin (another writer's, as far as the
    // collector knows). It is appended only here: bytes added behind a write that a kill broke off cannot be
    // told from that write's own, and go with it.
    std::ofstream(home() + "/out/events.txt", std::ios::binary | std::ios::app) << "216219;Applic";
    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    const auto after = envelopes("WKS-AFTER", kTextAction, 3, 2);
    std::vector<uint8_t> more;
    for (const auto& e : after)
        for (uint8_t b : frameOf(e)) more.push_back(b);
    sendAcknowledged(more);
    const auto marks = recordMarks(after);
    EXPECT_TRUE(waitFor([&] { return contains(textFile(), marks.back().substr(1)); }, 20));
    const std::string text = events();
    // Each new record starts a line of its own; the half line stays, ended by a line end.
    for (const auto& mark : marks) EXPECT_EQ(countOf(text, mark), 1u) << mark;
    EXPECT_EQ(countOf(text, "216219;Applic\r\n"), 1u)
        << text.substr(text.size() - std::min<size_t>(text.size(), 2000));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(stopCollector(), 0);
}

// A record of several lines whose write the collector began and did not finish (the process ended in the
// middle: a file-size limit ends it with SIGXFSZ once the write crosses it), in a file that another writer
// left ending in half a line: the next start removes the unfinished record whole, all its lines, and keeps
// every byte of the other writer's; the record, replayed again from the backup copy (it was never marked;
// the copy outlives the crash as it holds more than one pause's worth of envelopes), is written whole, once,
// on a line of its own, with every other record of the copy.
TEST_F(IngestProcess, AWriteCutShortByTheProcessEndIsRemovedWholeAndOtherWritersBytesStay) {
    constexpr const char* kPlainAction = "1e0c0a10-0000-4000-8000-0000000000a4";
    configure(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\E2E Plain]\n\"type\"=dword:00000001\n"
        "\"Position\"=dword:00000004\n\"enable\"=dword:00000001\n\"use_collector\"=dword:00000001\n"
        "\"uuid\"=\"" +
        std::string(kPlainAction) +
        "\"\n\"TextFilename\"=\"%VELMORA_HOME%/out/plain.txt\"\n\"TextType\"=dword:00000000\n\n");
    // The other writer's file: whole lines, then half a line, 40 bytes short of the limit.
    constexpr size_t kLimit = size_t(2) << 20;
    std::string other;
    for (int line = 0; other.size() < kLimit - 200; ++line)
        other += "other writer line " + std::to_string(line) + " " + std::string(60, 'o') + "\r\n";
    other += "other writer's half line ";
    other += std::string(kLimit - 40 - other.size(), 'h');
    const std::string plain = home() + "/out/plain.txt";
    std::ofstream(plain, std::ios::binary) << other;
    // Envelopes of one record of three lines each, in the action's backup file, as a stop leaves it.
    constexpr int kEnvelopes = 120;
    auto list = envelopes("WKS-TORN", kPlainAction, kEnvelopes, 1);
    std::vector<uint8_t> backup;
    for (int i = 0; i < kEnvelopes; ++i) {
        const std::string mark = "torn record " + std::to_string(i) + ";";
        list[size_t(i)].mutable_eventlog(0)->set_message(mark + " line one\r\n" + mark + " line two\r\n" +
                                                         mark + " line three " + std::string(300, 't'));
        ASSERT_TRUE(dorvane::velmora::appendBackupRecord(list[size_t(i)], backup));
    }
    const std::string folder = home() + "/temp/collector";
    std::filesystem::create_directories(folder);
    {
        std::ofstream out(folder + "/action_backup_" + kPlainAction + ".tmp", std::ios::binary);
        out.write(reinterpret_cast<const char*>(backup.data()), std::streamsize(backup.size()));
    }

    const pid_t limited = spawn({"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit), "--core=0",
                                 VL_COLLECTOR_SVC_PATH, "--nodaemon"},
                                {"VELMORA_HOME=" + home()}, dir_.file("stdout"), dir_.file("stderr"));
    ASSERT_GT(limited, 0);
    ASSERT_EQ(waitExit(limited, 60), 128 + SIGXFSZ) << readFile(dir_.file("stderr"));
    const std::string torn = readFile(plain);
    ASSERT_EQ(torn.size(), kLimit);
    ASSERT_FALSE(contains(torn, "torn record 0; line three")) << "the write was not cut short";

    std::filesystem::remove_all(home() + "/eventlog");
    startCollector();
    const std::string last = "torn record " + std::to_string(kEnvelopes - 1) + "; line three";
    EXPECT_TRUE(waitFor([&] { return contains(readFile(plain), last); }, 30));
    const std::string text = readFile(plain);
    ASSERT_EQ(text.substr(0, other.size()), other) << "the other writer's bytes changed";
    EXPECT_EQ(text.substr(other.size(), 2), "\r\n");  // plain text ends its lines with CR LF
    const std::string records = text.substr(other.size() + 2);
    for (int i = 0; i < kEnvelopes; ++i)
        for (const char* line : {"; line one", "; line two", "; line three"})
            ASSERT_EQ(countOf(records, "torn record " + std::to_string(i) + line), 1u)
                << i << line << "\n"
                << records.substr(0, 3000);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(countOf(records, "\n"), countOf(records, "\r\n"));
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
