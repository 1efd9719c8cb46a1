// The agent side of bench/listener_e2e.sh --giants: GIANTS connections each send one deflated envelope of RECORDS
// event-log records of RECORD_BYTES bytes each (it deflates some 500:1, so a frame of a few hundred kilobytes
// inflates to hundreds of megabytes), while one small agent on its own connection sends an envelope of one
// record every 200 ms to another action. For each small record the feeder notes when it shows in SMALL_FILE
// and prints the latency (median and largest) of those sent while the giant frames were being taken in, then
// how long the giants' records took to reach GIANT_FILE. Exits 1 when a small record never shows.
//   giant_frame_feeder PORT GIANT_ACTION GIANT_FILE SMALL_ACTION SMALL_FILE [GIANTS RECORDS RECORD_BYTES]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "tests/support/loopback_crowd.h"
#include "tools/vl_agent/envelope_builder.h"
#include "tools/vl_agent/frame_writer.h"

using namespace dorvane::velmora;
using Clock = std::chrono::steady_clock;

namespace {

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t lineCount(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    size_t lines = 0;
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
        lines += size_t(std::count(buffer.begin(), buffer.begin() + in.gcount(), '\n'));
    return lines;
}

std::vector<uint8_t> giantFrame(const std::string& action, int records, size_t recordBytes, int index) {
    vlagent::EnvelopeDescription d;
    d.hostname = "GIANT-" + std::to_string(index);
    d.actions = {action};
    d.eventsPerEnvelope = records;
    vlagent::EnvelopeBuilder builder(d);
    PBData envelope;
    builder.next(envelope);
    std::string message(recordBytes, 'g');
    for (int i = 0; i < records; ++i) {
        const std::string mark = "giant-" + std::to_string(index) + "-" + std::to_string(i) + " ";
        message.replace(0, mark.size(), mark);
        envelope.mutable_eventlog(i)->set_message(message);
    }
    // Framed here, not by vl_agent's frameEnvelope: that one refuses a plain payload beyond what may be
    // carried, however small it deflates to, and such frames are the point here.
    const std::string plain = envelope.SerializeAsString();
    PacketEncoderDecoderV1 codec;
    if (!codec.encode(std::vector<uint8_t>(plain.begin(), plain.end()),
                      PacketEncoderDecoderV1::kFlagDeflated))
        return {};
    return codec.packet_;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s PORT GIANT_ACTION GIANT_FILE SMALL_ACTION SMALL_FILE [GIANTS RECORDS "
                     "RECORD_BYTES]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string giantAction = argv[2], giantFile = argv[3], smallAction = argv[4], smallFile = argv[5];
    const int giants = argc > 6 ? std::atoi(argv[6]) : 4;
    const int records = argc > 7 ? std::atoi(argv[7]) : 2000;
    const size_t recordBytes = argc > 8 ? size_t(std::atol(argv[8])) : 100000;

    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < giants; ++i) {
        frames.push_back(giantFrame(giantAction, records, recordBytes, i + 1));
        if (frames.back().empty()) {
            std::fprintf(stderr, "giant_frame_feeder: the giant envelope cannot be framed\n");
            return 1;
        }
    }
    std::printf("giant_frame_feeder: %d frames of %zu bytes, each %d records of %zu bytes\n", giants,
                frames[0].size(), records, recordBytes);

    const int small = velmora_test::connectTo(port);
    std::vector<int> giantFds;
    for (int i = 0; i < giants; ++i) giantFds.push_back(velmora_test::connectTo(port));
    if (small < 0 || std::count(giantFds.begin(), giantFds.end(), -1) > 0) {
        std::fprintf(stderr, "giant_frame_feeder: cannot connect to port %d\n", port);
        return 1;
    }
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < giants; ++i)
        senders.emplace_back([&, i] { sendAll(giantFds[size_t(i)], frames[size_t(i)]); });
    for (auto& t : senders) t.join();

    // The small agent: one record every 200 ms while the giants' records are not all in their file.
    vlagent::EnvelopeDescription d;
    d.hostname = "SMALL-AGENT";
    d.actions = {smallAction};
    d.eventsPerEnvelope = 1;
    vlagent::EnvelopeBuilder builder(d);
    std::vector<Clock::time_point> sentAt;
    std::vector<double> latency;
    const size_t giantLines = size_t(giants) * size_t(records);
    double giantsDone = -1;
    auto note = [&] {
        const std::string text = readAll(smallFile);
        while (latency.size() < sentAt.size() &&
               text.find("small-record-" + std::to_string(latency.size()) + "-end") != std::string::npos)
            latency.push_back(std::chrono::duration<double>(Clock::now() - sentAt[latency.size()]).count());
    };
    auto lastSend = Clock::now() - std::chrono::seconds(1);
    while (Clock::now() - start < std::chrono::seconds(300)) {
        if (giantsDone < 0 && lineCount(giantFile) >= giantLines)
            giantsDone = std::chrono::duration<double>(Clock::now() - start).count();
        if (giantsDone < 0 && Clock::now() - lastSend >= std::chrono::milliseconds(200)) {
            PBData envelope;
            builder.next(envelope);
            envelope.mutable_eventlog(0)->set_message("small-record-" + std::to_string(sentAt.size()) +
                                                      "-end");
            std::vector<uint8_t> frame;
            vlagent::frameEnvelope(envelope, false, frame);
            lastSend = Clock::now();
            sentAt.push_back(lastSend);
            if (!sendAll(small, frame)) break;
        }
        note();
        if (giantsDone >= 0 && latency.size() == sentAt.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    note();
    for (int fd : giantFds) ::close(fd);
    ::close(small);
    if (latency.size() < sentAt.size()) {
        std::printf("giant_frame_feeder: %zu of %zu small records never arrived\n",
                    sentAt.size() - latency.size(), sentAt.size());
        return 1;
    }
    std::vector<double> sorted = latency;
    std::sort(sorted.begin(), sorted.end());
    std::printf("small agent: %zu records, latency median %.3f s, max %.3f s\n", sorted.size(),
                sorted.empty() ? 0.0 : sorted[sorted.size() / 2], sorted.empty() ? 0.0 : sorted.back());
    std::printf("giants: %zu records in their file after %.1f s\n", giantLines, giantsDone);
    return 0;
}
