/*
 * Runs the timed sending shared by both feeders, or writes their streams to files instead.
 * runFeeder opens and primes every connection first. It then gives each stream its own thread
 * running sendStream, which interleaves non-blocking writes with bulk reads of acknowledgements
 * fed to an AckChecker. After all threads join, it prints the timings, closes the connections and
 * reports the wire counts.
 */
#include "bench/feeder_run.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tools/vl_agent/ack_checker.h"

namespace dorvane::velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until the stream has nothing more or ends (`closed`); "" or the error (an acknowledgement past the
// `sent` bytes among them). Sets `wants` to what the read waits for.
std::string readAcknowledgements(vlagent::ByteStream& io, vlagent::AckChecker& checker, int64_t sent,
                                 short& wants, bool& progress, bool& closed) {
    // One buffer per sending thread, since runFeeder runs sendStream on a thread per connection
    // and a plain static buffer would be shared between them.
    static thread_local char buffer[65536];
    for (;;) {
        const vlagent::IoStep step = io.read(buffer, sizeof buffer);
        if (step.status == vlagent::IoStep::kBlocked) {
            wants = step.wantEvents;
            return {};
        }
        if (step.status == vlagent::IoStep::kClosed) {
            closed = true;
            return {};
        }
        if (step.status == vlagent::IoStep::kFailed) return io.error();
        progress = true;
        const bool ok = checker.feed(buffer, step.bytes, sent);
        if (checker.shutdownSeen()) return "the receiver is shutting down";  // what follows it is moot
        if (!ok) return checker.error();
    }
}

}  // namespace

std::string sendStream(FeederConnection& connection, const uint8_t* data, size_t size, bool acknowledged) {
    vlagent::AckChecker checker;
    vlagent::ByteStream& io = connection.stream();
    size_t sent = 0;
    short readWants = POLLIN, writeWants = POLLOUT;
    bool canWrite = true;
    auto lastProgress = Clock::now();
    for (;;) {
        bool progress = false;
        // Write until the socket takes no more (over TLS a write moves one record).
        while (canWrite && sent < size) {
            const vlagent::IoStep step = io.write(data + sent, size - sent);
            // A done step that moved no bytes is handled like a blocked one waiting for POLLOUT,
            // so the write loop cannot spin on it.
            if (step.status == vlagent::IoStep::kDone && step.bytes > 0) {
                sent += step.bytes;
                progress = true;
            } else if (step.status == vlagent::IoStep::kBlocked || step.status == vlagent::IoStep::kDone) {
                writeWants = step.status == vlagent::IoStep::kBlocked ? step.wantEvents : short(POLLOUT);
                canWrite = false;
            } else {
                return io.error();
            }
        }
        // The acknowledgements that came meanwhile, all in one go: the receiver never waits for them to be
        // read, and the socket holds far more of them than one round of writing produces.
        bool closed = false;
        if (acknowledged) {
            std::string error = readAcknowledgements(io, checker, int64_t(sent), readWants, progress, closed);
            if (!error.empty()) return error;
        }
        // This test precedes the closed check, so a receiver that closes after acknowledging every
        // byte sent is not an error.
        if (sent == size && (!acknowledged || checker.acknowledgedBytes() >= int64_t(sent))) break;
        if (closed) return "the receiver closed the connection";  // before acknowledging everything
        const auto now = Clock::now();
        if (progress) lastProgress = now;
        // Progress is any byte written or read, and the 300 s limit counts from the last one, not
        // from the start of the stream.
        if (now - lastProgress > std::chrono::seconds(300)) return "no progress for 300 s";
        // Wait for room to write while there is more to send; then for the last acknowledgements.
        pollfd p{connection.fd, short(sent < size ? writeWants : readWants), 0};
        // Waits at most 100 ms, so the progress limit above is checked at least that often even
        // when nothing arrives.
        if (::poll(&p, 1, 100) < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
        // POLLHUP or POLLERR also re-enable writing so that the next write reports the failure;
        // after a poll timeout, canWrite stays false for that round.
        canWrite = sent < size && (p.revents & (writeWants | POLLHUP | POLLERR)) != 0;
    }
    if (acknowledged && !checker.checkAgainstSent(int64_t(sent))) return checker.error();
    return {};
}

// Each 1 MiB piece is written at offset 0, so the scratch file never grows past 1 MiB while the
// kernel still copies every page of `data` once. A failure simply ends the priming.
void primeForSending(const uint8_t* data, size_t size) {
    const int scratch = ::memfd_create("feeder-prime", MFD_CLOEXEC);
    if (scratch < 0) return;
    constexpr size_t kPiece = size_t(1) << 20;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(scratch, data + done, std::min(kPiece, size - done), 0);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(scratch);
}

int runFeeder(const char* name, uint16_t port, const vlagent::TlsClientContext* tls,
              const std::vector<FeederStream>& streams, bool acknowledged, long records) {
    const size_t k = streams.size();
    std::vector<FeederConnection> connections(k);
    std::vector<WireBytes> before(k);
    uint64_t applicationBytes = 0;
    std::string error;
    // Connections are opened and primed one after another before the clock, and the wire counts
    // are sampled after the handshake and authentication, so the later difference leaves those
    // out.
    for (size_t i = 0; i < k; ++i) {
        if (!openConnection(port, tls, streams[i].authLine, connections[i], error)) {
            std::fprintf(stderr, "%s: connection %zu to port %u: %s\n", name, i + 1, unsigned(port),
                         error.c_str());
            return 1;
        }
        primeForSending(streams[i].bytes.data(), streams[i].bytes.size());
        before[i] = wireBytes(connections[i].fd);
        applicationBytes += streams[i].bytes.size();
    }
    // The wall-clock start, for the script that times the receiver's file.
    const double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Flushed at once so that a script reading stdout sees the start before the sending ends.
    std::printf("start %.6f\n", epoch);
    std::fflush(stdout);
    const auto start = Clock::now();
    const double cpu0 = processCpuSeconds();
    std::vector<std::string> errors(k);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < k; ++i)
        threads.emplace_back([&, i] {
            errors[i] =
                sendStream(connections[i], streams[i].bytes.data(), streams[i].bytes.size(), acknowledged);
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpu0;
    for (size_t i = 0; i < k; ++i)
        if (!errors[i].empty()) {
            std::fprintf(stderr, "%s: connection %zu: %s\n", name, i + 1, errors[i].c_str());
            return 1;
        }
    std::printf("%s: sent%s %ld records over %zu connections in %.3f s\ncpu %.3f\n", name,
                acknowledged ? " and acknowledged" : "", records, k, seconds, cpu);
    std::fflush(stdout);
    // An unacknowledged receiver may still be reading: the close waits for it (a TLS close with unread
    // bytes here would reset the connection and could drop what it has not read yet).
    WireBytes wire;
    for (size_t i = 0; i < k; ++i) {
        // Two seconds suffice once every byte is acknowledged; without acknowledgements, the close
        // may wait up to 10 minutes for the receiver to finish reading.
        closeConnection(connections[i], acknowledged ? 2000 : 600000);
        const WireBytes after = wireBytes(connections[i].fd);
        wire.sent += after.sent - before[i].sent;
        wire.received += after.received - before[i].received;
    }
    std::printf("wire %llu %llu %llu\n", static_cast<unsigned long long>(applicationBytes),
                static_cast<unsigned long long>(wire.sent), static_cast<unsigned long long>(wire.received));
    return 0;
}

std::optional<std::string> takeDumpOption(std::vector<std::string>& args) {
    // Only the first argument is checked, and DIR stays in args[0], the slot HOST:PORT would take,
    // so the caller's count of positional arguments holds in both forms.
    if (args.size() < 2 || args[0] != "--dump") return std::nullopt;
    args.erase(args.begin());
    return args[0];
}

int dumpStreams(const char* name, const std::string& dir, const std::vector<FeederStream>& streams) {
    // An existing directory is reused, and files of the same names in it are overwritten.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", name, dir.c_str(), std::strerror(errno));
        return 1;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto write = [&](const std::string& file, const void* data, size_t size) {
            const std::string path =
                dir + "/" + file + "-" + std::to_string(i + 1) + (file == "auth" ? ".txt" : ".bin");
            std::FILE* out = std::fopen(path.c_str(), "wb");
            bool ok = out && std::fwrite(data, 1, size, out) == size;
            // The fclose result counts because buffered bytes are flushed there; a failure at
            // either step reports the path and stops the dump.
            if (out && std::fclose(out) != 0) ok = false;
            if (!ok) std::fprintf(stderr, "%s: cannot write %s\n", name, path.c_str());
            return ok;
        };
        if (!write("stream", streams[i].bytes.data(), streams[i].bytes.size())) return 1;
        if (!streams[i].authLine.empty() &&
            !write("auth", streams[i].authLine.data(), streams[i].authLine.size()))
            return 1;
    }
    return 0;
}

}  // namespace dorvane::velmora::bench
