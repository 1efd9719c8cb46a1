// What a stop keeps for the next start, as agents and peers meet it: vl_collector_svc with its own
// VELMORA_HOME and a clear-text listener on a free port.
//   Chunks an agent was told were received, undecoded when the collector stops, with a TCP syslog action
//   towards a receiver in the test: four agent connections send records while the receiver reads slowly, so
//   that the action holds the decoding back and the stop (SIGINT, ten seconds to decode) keeps chunks (event
//   145); the next start delivers every acknowledged record once, the kept ones ahead of what an agent
//   sends after the start. Beside it, a stop that decodes everything in time keeps nothing, and an action
//   nobody configured still gives event 144.
//   A start opens its port at once however slowly the target takes what was kept: with deflated chunks kept
//   (records that inflate to far more than the receiver takes in minutes) and a receiver reading some 400 kB
//   a second, the port accepts while nearly all kept records are still to go; an agent's records sent then
//   go behind them, and a stop meanwhile keeps what is not decoded, for the start after it.
//   A settings change that turns the TLS listener on while agents stream to a receiver slower than they send
//   opens the port at its pass, busy as the queue is, and the agents' records all arrive.
//   The e-mail action's log of the mail it submits while the collector stops (aiosmtpd, slow to take the
//   mail): it reaches the action it is logged to, which keeps it in its backup file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collector/ingest/raw_packet_file.h"
#include "libs/protocol/backup_record.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/agent_frames.h"
#include "tests/e2e/collector_process.h"
#include "tests/e2e/email_action_process.h"
#include "tests/support/smtp_peer.h"

namespace {

using namespace velmora_e2e;
using syslog_test::SyslogReceiver;

class KeptChunksProcess : public CollectorProcess {
  protected:
    // Per record number: how often it came, and the index of its first line.
    using Arrivals = std::map<int, std::pair<int, size_t>>;
    // The packaged defaults, the clear-text listener on a free port, and a TCP syslog action (polling
    // interval 0) towards the receiver on `syslogPort`.
    void configure(int syslogPort) {
        configurePlainListener(
            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Syslog TCP]\n"
            "\"type\"=dword:00000002\n\"Position\"=dword:00000014\n\"enable\"=dword:00000001\n"
            "\"use_collector\"=dword:00000001\n\"polling_interval\"=dword:00000000\n\"uuid\"=\"" +
            std::string(kSyslogAction) +
            "\"\n\"SyslogHost\"=\"127.0.0.1\"\n\"SyslogPort\"=dword:" + regDword(syslogPort) +
            "\n\"SyslogPrefix\"=\"velmora\"\n\"SyslogDelimiter\"=\"|\"\n\"SyslogUseTCP\"=dword:00000001\n");
    }
    // A record's mark in its message: no other record's message contains it.
    static std::string mark(const std::string& prefix, int n) { return prefix + std::to_string(n) + "X"; }
    // The frames of `envelopes` envelopes of `perEnvelope` records from `host` for the syslog action, their
    // records marked prefix + number from `first` on; each message is the mark and `filler` bytes, and with
    // `deflate` the payloads are deflated (a long filler then costs the agent little and the receiver much).
    static std::vector<uint8_t> framesOf(const std::string& host, const std::string& prefix, int first,
                                         int envelopes, int perEnvelope, size_t filler = 0,
                                         bool deflate = false) {
        std::vector<uint8_t> bytes;
        int n = first;
        for (auto& e : velmora_e2e::envelopes(host, kSyslogAction, envelopes, perEnvelope)) {
            for (auto& r : *e.mutable_eventlog()) r.set_message(mark(prefix, n++) + std::string(filler, '.'));
            const std::vector<uint8_t> frame = frameOf(e, deflate);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        return bytes;
    }
    // Sends each stream on a connection of its own, all at once; every byte must be acknowledged.
    void sendAcknowledged(const std::vector<std::vector<uint8_t>>& streams) {
        std::vector<int64_t> acknowledged(streams.size(), 0);
        std::vector<std::thread> senders;
        for (size_t i = 0; i < streams.size(); ++i)
            senders.emplace_back(
                [&, i] { acknowledged[i] = velmora_e2e::sendAndCountAcknowledged(port_, streams[i]); });
        for (auto& sender : senders) sender.join();
        for (size_t i = 0; i < streams.size(); ++i)
            ASSERT_EQ(acknowledged[i], int64_t(streams[i].size())) << "connection " << i;
    }
    // The numbers of the marks of `prefix` in `text`, in their order.
    static std::vector<int> marksIn(const std::string& text, const std::string& prefix) {
        std::vector<int> out;
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            size_t end = at + prefix.size();
            int n = 0;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                n = n * 10 + (text[end++] - '0');
            if (end > at + prefix.size() && end < text.size() && text[end] == 'X') out.push_back(n);
        }
        return out;
    }
    // Per record number of `prefix`: how often it came in `lines`, and the index of its first line.
    static Arrivals arrivals(const std::vector<std::string>& lines, const std::string& prefix) {
        Arrivals out;
        for (size_t i = 0; i < lines.size(); ++i)
            for (int n : marksIn(lines[i], prefix)) {
                auto& [times, first] = out[n];
                if (times++ == 0) first = i;
            }
        return out;
    }
    // Of the records numbered `first` to `last` in `seen` (arrivals): how many never came, and how many came
    // more than once.
    struct Tally {
        int missing = 0;
        int twice = 0;
    };
    static Tally tally(const Arrivals& seen, int first, int last) {
        Tally out;
        for (int n = first; n <= last; ++n) {
            const auto it = seen.find(n);
            if (it == seen.end())
                ++out.missing;
            else if (it->second.first > 1)
                ++out.twice;
        }
        return out;
    }
    // The last line on which one of the records `numbers` first came, of those in `seen` (0 when none came).
    static size_t lastFirstLine(const Arrivals& seen, const std::vector<int>& numbers) {
        size_t last = 0;
        for (int n : numbers)
            if (const auto it = seen.find(n); it != seen.end()) last = std::max(last, it->second.second);
        return last;
    }
    // The first line on which any record of `seen` came (`none` when none came).
    static size_t firstLine(const Arrivals& seen, size_t none) {
        size_t first = none;
        for (const auto& [n, times] : seen) first = std::min(first, times.second);
        return first;
    }
    std::string keptFile() const { return home() + "/temp/collector/vl_collector_raw_packets.dat"; }
    // The marks of `prefix` in the records of the chunks the stop kept: each connection's chunks joined in
    // their order and cut into frames, each frame's envelope parsed.
    std::vector<int> keptMarks(const std::string& prefix) const {
        std::vector<dorvane::velmora::collector::RawPacket> packets;
        EXPECT_TRUE(dorvane::velmora::collector::readRawPacketFile(keptFile(), packets));
        std::map<std::string, std::vector<uint8_t>> streams;
        for (const auto& packet : packets)
            streams[packet.connectionKey].insert(streams[packet.connectionKey].end(), packet.data.begin(),
                                                 packet.data.end());
        std::vector<int> out;
        for (const auto& [key, stream] : streams) {
            for (size_t at = 0; at < stream.size();) {
                using dorvane::velmora::PacketEncoderDecoderV1;
                const auto header =
                    PacketEncoderDecoderV1::readHeader(stream.data() + at, stream.size() - at);
                PacketEncoderDecoderV1 codec;
                if (header.status != dorvane::velmora::FrameHeader::Status::kValid ||
                    header.frameSize() > stream.size() - at ||
                    !codec.decodeHeader(stream.data() + at, int32_t(stream.size() - at), true))
                    break;
                codec.extractPayload(stream.data() + at, int32_t(header.headerLength + header.payloadLength));
                dorvane::velmora::PBData envelope;
                EXPECT_TRUE(envelope.ParseFromArray(codec.payload_.data(), int(codec.payload_.size())));
                for (const auto& record : envelope.eventlog())
                    for (int n : marksIn(record.message(), prefix)) out.push_back(n);
                at += header.frameSize();
            }
        }
        return out;
    }
    // Writes the kept file a stop under load leaves: per connection (dead ones, which no agent of the test
    // has) its stream of frames cut into 16 KB chunks, as the listener took them.
    void writeKeptFile(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& streams) {
        std::vector<dorvane::velmora::collector::RawPacket> packets;
        constexpr size_t kChunk = 16384;
        for (const auto& [key, stream] : streams)
            for (size_t at = 0; at < stream.size(); at += kChunk)
                packets.emplace_back(stream.data() + at, int32_t(std::min(kChunk, stream.size() - at)), key);
        std::filesystem::create_directories(std::filesystem::path(keptFile()).parent_path());
        ASSERT_TRUE(dorvane::velmora::collector::writeRawPacketFile(keptFile(), packets));
    }
    bool portAccepts() const {
        const int fd = connectTo(port_);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }
    // Starts the collector and waits until its port accepts (a start that waited for the kept records to go
    // out first would take minutes); says how long it took, and how far the receiver was.
    bool startAndWaitForThePort(SyslogReceiver& receiver) {
        bool accepted = false;
        const auto began = std::chrono::steady_clock::now();
        startCollector([&] { return accepted = portAccepts(); }, 300);
        std::printf("the port %s after %.1f s, with %zu lines at the receiver\n",
                    accepted ? "accepted" : "still closed",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                    receiver.lineCount());
        return accepted;
    }
    // The event log of the run that ended, moved aside, so that the next start's is read alone.
    std::string setEventLogAside() {
        const std::string text = eventLog();
        std::filesystem::remove_all(home() + "/eventlog");
        return text;
    }
};

constexpr int kConnections = 4;
constexpr int kEnvelopesPerConnection = 1500;
constexpr int kRecordsPerEnvelope = 1;
// Each record takes some 8 KB at the receiver and a few bytes in a deflated frame.
constexpr size_t kFiller = 8000;
constexpr int kBefore = kConnections * kEnvelopesPerConnection * kRecordsPerEnvelope;
constexpr int kAfter = 50;

TEST_F(KeptChunksProcess, ChunksKeptAtAStopReachTheReceiverOnceAndAheadOfWhatComesAfterTheStart) {
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    // Some 4 MB a second: the action keeps up, slowly, and holds the decoding back, so that much of what was
    // sent is still undecoded when the stop comes; the stop keeps it.
    receiver.limitReading(40000);
    configure(receiver.port());
    startCollector();
    std::vector<std::vector<uint8_t>> streams;
    for (int c = 0; c < kConnections; ++c)
        streams.push_back(framesOf("WKS-KEPT-" + std::to_string(c), "#KC",
                                   1 + c * kEnvelopesPerConnection * kRecordsPerEnvelope,
                                   kEnvelopesPerConnection, kRecordsPerEnvelope, kFiller, true));
    sendAcknowledged(streams);
    EXPECT_EQ(stopCollector(), 0);
    const std::string firstRun = setEventLogAside();
    ASSERT_EQ(countOf(firstRun, "\"id\":145,"), 1u) << "the stop kept nothing" << debugLog();
    const std::vector<int> keptRecords = keptMarks("#KC");
    ASSERT_FALSE(keptRecords.empty());
    std::printf("%zu of %d acknowledged records kept undecoded at the stop\n", keptRecords.size(), kBefore);

    // The next start meets the same slow receiver, so that the kept records take seconds to go out; an agent
    // that sends after the start (once the listener says it listens) has its records go behind them.
    startCollector();
    sendAcknowledged({framesOf("WKS-AFTER", "#KA", 1, kAfter / 5, 5)});
    receiver.limitReading(0);
    EXPECT_TRUE(waitFor([&] { return receiver.lineCount() >= size_t(kBefore + kAfter); }, 120))
        << receiver.lineCount() << " lines of " << kBefore + kAfter;
    EXPECT_EQ(stopCollector(), 0);

    const std::vector<std::string> lines = receiver.linesBySendingOrder();
    const auto before = arrivals(lines, "#KC");
    const auto after = arrivals(lines, "#KA");
    const Tally counted = tally(before, 1, kBefore);
    EXPECT_EQ(counted.missing, 0) << "acknowledged records that never arrived, of " << kBefore << " ("
                                  << keptRecords.size() << " kept at the stop)";
    EXPECT_EQ(counted.twice, 0);
    ASSERT_EQ(after.size(), size_t(kAfter));
    EXPECT_EQ(tally(after, 1, kAfter).twice, 0);
    EXPECT_LT(lastFirstLine(before, keptRecords), firstLine(after, lines.size()))
        << "a record sent after the start arrived before a kept one";
    // Every identifier named was configured: none was reported unknown.
    EXPECT_TRUE(eventLines(144).empty()) << eventLog();
    EXPECT_FALSE(std::filesystem::exists(keptFile()));
}

// A stop under load kept deflated chunks (written here as the stop writes them: 20 MB of records in a few MB
// of chunks). The target is a TCP syslog receiver that reads some 400 kB a second, a fraction of what that
// inflates to, and keeps up with its action: the action holds the decoding back to what it has in hand, and
// the kept chunks are decoded at the receiver's pace. The start opens its port at its first pass all the
// same, and an agent is served there: its records are acknowledged and wait behind the kept ones. A stop
// right after keeps what is not decoded: most of the kept chunks (had the port waited for them, nothing of
// them would be left) and all of the agent's records (event 145). The start after it opens at once again,
// and once the receiver reads at full speed every record arrives once, the kept ones ahead of what was sent
// after that start.
TEST_F(KeptChunksProcess, AStartWithKeptChunksOpensItsPortWhateverTheTargetsPaceAndAStopKeepsTheRestAgain) {
    // Ten records of 1 KB an envelope: 20 MB, near a minute of the receiver's time.
    constexpr int kKeptConnections = 4, kKeptPerConnection = 5000, kPerEnvelope = 10;
    constexpr int kKept = kKeptConnections * kKeptPerConnection;
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    receiver.limitReading(4000);  // 4 kB every 10 ms and more: some 400 kB a second
    configure(receiver.port());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
    for (int c = 0; c < kKeptConnections; ++c)
        streams.emplace_back("192.0.2." + std::to_string(c + 1) + ":40000",
                             framesOf("WKS-KEPT-" + std::to_string(c), "#KS", 1 + c * kKeptPerConnection,
                                      kKeptPerConnection / kPerEnvelope, kPerEnvelope, 1000, true));
    writeKeptFile(streams);

    ASSERT_TRUE(startAndWaitForThePort(receiver));
    sendAcknowledged({framesOf("WKS-AFTER", "#KA", 1, kAfter / 5, 5)});
    EXPECT_EQ(stopCollector(), 0);
    const std::string firstRun = setEventLogAside();
    ASSERT_EQ(countOf(firstRun, "\"id\":145,"), 1u) << "the stop kept nothing";
    const std::vector<int> keptAgain = keptMarks("#KS");
    std::printf("%zu of %d kept records kept again at the stop\n", keptAgain.size(), kKept);
    ASSERT_FALSE(keptAgain.empty()) << "every kept record was decoded before the port accepted";
    // The agent's records were still behind the kept ones: the stop kept them all.
    const std::vector<int> keptAgents = keptMarks("#KA");
    EXPECT_EQ(keptAgents.size(), size_t(kAfter));

    ASSERT_TRUE(startAndWaitForThePort(receiver));
    sendAcknowledged({framesOf("WKS-NEXT", "#KB", 1, kAfter / 5, 5)});
    receiver.limitReading(0);
    const size_t all = size_t(kKept + 2 * kAfter);
    EXPECT_TRUE(waitFor([&] { return receiver.lineCount() >= all; }, 120))
        << receiver.lineCount() << " lines of " << all;
    EXPECT_EQ(stopCollector(), 0);

    const std::vector<std::string> lines = receiver.linesBySendingOrder();
    const auto kept = arrivals(lines, "#KS");
    const Tally counted = tally(kept, 1, kKept);
    EXPECT_EQ(counted.missing, 0) << "kept records that never arrived, of " << kKept;
    EXPECT_EQ(counted.twice, 0);
    const auto agent = arrivals(lines, "#KA");
    const Tally agentCounted = tally(agent, 1, kAfter);
    EXPECT_EQ(agentCounted.missing, 0);
    EXPECT_EQ(agentCounted.twice, 0);
    // What the second stop kept went out ahead of what came after the second start.
    const auto next = arrivals(lines, "#KB");
    ASSERT_EQ(next.size(), size_t(kAfter));
    EXPECT_EQ(tally(next, 1, kAfter).twice, 0);
    const size_t firstNext = firstLine(next, lines.size());
    EXPECT_LT(lastFirstLine(kept, keptAgain), firstNext) << "a record sent after the start went ahead";
    EXPECT_LT(lastFirstLine(agent, keptAgents), firstNext) << "a record sent after the start went ahead";
    EXPECT_TRUE(eventLines(144).empty()) << eventLog();
    EXPECT_FALSE(std::filesystem::exists(keptFile()));
}

// The normal path: a receiver that keeps up, a stop that decodes everything in time and keeps nothing, a
// start with no kept file whose listener takes records at once; an identifier that no action has is
// reported (event 144), the configured one is not.
TEST_F(KeptChunksProcess, AStopThatDecodesEverythingKeepsNothingAndUnknownActionsAreReported) {
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    configure(receiver.port());
    startCollector();
    sendAcknowledged({framesOf("WKS-TIMELY", "#KT", 1, 20, 5)});
    EXPECT_TRUE(waitFor([&] { return receiver.lineCount() >= 100; }, 30)) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    const std::string firstRun = setEventLogAside();
    EXPECT_EQ(countOf(firstRun, "\"id\":145,"), 0u) << firstRun;
    EXPECT_FALSE(std::filesystem::exists(keptFile()));

    startCollector();
    const char* unknown = "1e0c0a10-0000-4000-8000-0000000000ff";
    auto list = envelopes("WKS-UNKNOWN", kSyslogAction, 2, 5);
    list[1].add_action(unknown);
    std::vector<uint8_t> bytes;
    int n = 100;
    for (auto& e : list) {
        for (auto& r : *e.mutable_eventlog()) r.set_message(mark("#KT", ++n));
        const std::vector<uint8_t> frame = frameOf(e);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    sendAcknowledged({bytes});
    EXPECT_TRUE(waitFor([&] { return receiver.lineCount() >= 110; }, 30)) << debugLog();
    EXPECT_TRUE(waitFor([&] { return !eventLines(144).empty(); }, 30)) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
    const auto seen = arrivals(receiver.lines(), "#KT");
    ASSERT_EQ(seen.size(), 110u);
    for (const auto& [number, times] : seen) EXPECT_EQ(times.first, 1) << mark("#KT", number);
    const std::vector<std::string> reported = eventLines(144);
    ASSERT_EQ(reported.size(), 1u) << eventLog();
    EXPECT_TRUE(contains(reported[0], unknown)) << reported[0];
}

// Four agents stream to a TCP syslog receiver that takes a fraction of what they send: the raw queue fills
// and stays full, the listener pacing the agents to the receiver. Meanwhile an administrator turns the TLS
// listener on (which restarts the clear-text one too: the agents connect again and send again what was not
// acknowledged). Nothing was kept at the last stop, so nothing holds the pass: the port serves a handshake
// within seconds while the agents go on, and every acknowledged record arrives once.
TEST_F(KeptChunksProcess, ASettingsChangeUnderLoadTurnsTheTlsListenerOnAtItsPass) {
    SyslogReceiver receiver(SyslogReceiver::Protocol::Tcp);
    receiver.limitReading(30000);  // some 3 MB a second
    configure(receiver.port());
    startCollector();
    // Each agent sends a hundred records at a time, back to back on one connection, until the test has its
    // answer: soon the raw queue is full and the listener paces the agents to what the receiver takes.
    constexpr int kPerBatch = 100;
    constexpr int kPerAgent = 10000000;
    std::vector<std::unique_ptr<StreamingAgent>> agents;
    for (int c = 0; c < kConnections; ++c)
        agents.push_back(std::make_unique<StreamingAgent>(port_, [c](int k) {
            return framesOf("WKS-LOAD-" + std::to_string(c), "#KL", 1 + c * kPerAgent + k * kPerBatch,
                            kPerBatch, 1, 1000);
        }));
    // The queue is full once the receiver has had a few seconds of it.
    const bool flowing = waitFor([&] { return receiver.lineCount() >= 5000; }, 30);

    const int tlsPort = velmora_test::freeTcpPortOutsideEphemeralRange();
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"secure_enable\"=dword:00000001\n\"secure_port\"=dword:" +
        regDword(tlsPort) + "\n\"security_level\"=dword:00000000\n");
    raiseTrigger();
    const auto changed = std::chrono::steady_clock::now();
    const bool opened = waitFor(
        [&] {
            const int fd = connectTo(tlsPort);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        20);
    std::printf("the TLS port %s after %.1f s, with %zu records at the receiver\n",
                opened ? "opened" : "stayed closed",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count(),
                receiver.lineCount());
    // A client's handshake is served there, as the agents go on.
    std::string served;
    if (opened) {
        const pid_t pid = spawn({"/bin/sh", "-c",
                                 "openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) +
                                     " </dev/null 2>/dev/null | openssl x509"},
                                {}, dir_.file("openssl.out"), dir_.file("openssl.err"));
        EXPECT_EQ(pid > 0 ? waitExit(pid) : -1, 0) << readFile(dir_.file("openssl.err"));
        served = readFile(dir_.file("openssl.out"));
    }
    receiver.limitReading(0);
    std::vector<int> sent(kConnections, 0);
    std::vector<std::string> failures(kConnections);
    for (int c = 0; c < kConnections; ++c) {
        sent[size_t(c)] = agents[size_t(c)]->stop() * kPerBatch;
        failures[size_t(c)] = agents[size_t(c)]->failure();
    }
    int total = 0;
    for (int n : sent) total += n;
    EXPECT_TRUE(waitFor([&] { return receiver.lineCount() >= size_t(total); }, 120))
        << receiver.lineCount() << " lines of " << total;
    EXPECT_EQ(stopCollector(), 0);

    ASSERT_TRUE(flowing) << "the receiver got " << receiver.lineCount() << " records";
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << "agent " << c;
    // A failure is followed by the collector's logs (TearDown).
    EXPECT_TRUE(opened) << "the TLS port did not open within 20 s of the change";
    EXPECT_TRUE(contains(served, "BEGIN CERTIFICATE")) << readFile(dir_.file("openssl.err"));
    Arrivals seen = arrivals(receiver.lines(), "#KL");
    Tally counted;
    for (int c = 0; c < kConnections; ++c) {
        const Tally agent = tally(seen, 1 + c * kPerAgent, c * kPerAgent + sent[size_t(c)]);
        counted.missing += agent.missing;
        counted.twice += agent.twice;
    }
    EXPECT_EQ(counted.missing, 0) << "acknowledged records that never arrived, of " << total;
    EXPECT_EQ(counted.twice, 0);
    EXPECT_EQ(seen.size(), size_t(total));
}

class ActionLogAtAStop : public EmailActionProcess {};

// The stop comes while the server holds the mail's data and has not answered yet (its reply comes four
// seconds late, within the stop's five seconds of grace for a mail under way); the mail is submitted, and its
// action log (one envelope of three triggers) is dispatched while the actions stop: it is in the log
// action's backup file afterwards, for the next start.
TEST_F(ActionLogAtAStop, TheLogOfTheLastMailReachesTheBackupFileOfTheActionItIsLoggedTo) {
    velmora_test::SmtpPeerOptions slow;
    slow.dataDelay = 4;
    velmora_test::SmtpPeer peer(slow);
    configure(peer.port(), 0, "\"log_activity\"=dword:00000002");
    startCollector();
    ASSERT_EQ(agent({"--count", "1", "--events", "3", "--action", "5e1a0003-0000-4000-8000-000000000001"}), 0)
        << readFile(dir_.file("agent.err"));
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& c : peer.commands())
            if (c == "KEPT") return true;
        return false;
    })) << debugLog();
    EXPECT_EQ(stopCollector(), 0);
    EXPECT_TRUE(peer.waitForMessages(1));

    std::ifstream file(home() + "/temp/collector/action_backup_5e1a0003-0000-4000-8000-000000000002.tmp",
                       std::ios::binary);
    dorvane::velmora::BackupRecordReader reader(file);
    std::vector<dorvane::velmora::PBData> kept;
    for (dorvane::velmora::PBData e; reader.next(e) == dorvane::velmora::BackupRecordStatus::Record;)
        kept.push_back(e);
    ASSERT_EQ(kept.size(), 1u) << debugLog();
    EXPECT_EQ(kept[0].actiontriggers_size(), 3);
}

}  // namespace
