// The referee of the collector's decoding road in bench/listener_e2e.sh: the bare work any receiver of the
// agents' frames must do, on one core, with nothing else around it. It reads the streams envelope_feeder
// --dump wrote (the very frames the collector gets) into memory before the clock, then, on one thread, stream
// after stream and frame after frame: reads the 9-byte header by hand, checks the CRC-32 over header and
// carried payload against the trailing one, inflates a deflated payload (one decompressor into one growing
// buffer), parses the envelope into one reused message with protobuf, renders every event-log
// record with the collector's own CSV formatter (";", CR LF: the bytes the packaged text-file action writes)
// and appends the lines to a 256 KiB buffer written to OUTPUT_FILE whenever it is full, and at the end. No
// socket, no acknowledgement, no queue, no hand-off between threads, the buffers and the message reused from
// frame to frame: what is left is the work itself, written directly on libdeflate (the inflate library the
// collector uses, and its CRC-32, the fastest at hand) and protobuf rather than through the collector's codec
// and parser, so that it judges them instead of repeating them. The same frames, the same libraries, the
// same formatter and the same file writes as the collector's, on one core: the collector spreading the work
// over cores should beat it.
// Clock: CLOCK_MONOTONIC from the first frame to the last write; CPU: getrusage over the same span. Each pass
// (--repeat N, default 1; the file truncated each time) prints
//   bare_loop: RECORDS records in S s, RATE records/s, cpu C s
// Exits 0; 1 with the error on stderr (a bad header, a CRC mismatch, an inflate or parse failure, I/O); 2 on
// bad usage.
//   bare_loop [--repeat N] STREAMS_DIR OUTPUT_FILE
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "collector/formatters/event_formatter_csv.h"
#include "pb_main.pb.h"

using dorvane::velmora::EventFormatterCSV;
using dorvane::velmora::PBData;

namespace {

constexpr size_t kHeaderBytes = 9;
constexpr size_t kBufferBytes = size_t(256) << 10;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bare_loop: %s\n", what.c_str());
    std::exit(1);
}

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reads the whole file into `bytes`, every page written once (so none is first touched under the clock);
// false when there is no such file.
bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        fail("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot stat " + path + ": " + std::strerror(errno));
    bytes.assign(size_t(st.st_size), 0);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) fail("cannot read " + path + (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
        done += size_t(n);
    }
    ::close(fd);
    return true;
}

void writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(std::string("cannot write the output file: ") + std::strerror(errno));
        done += size_t(n);
    }
}

double seconds(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The reused state of one pass after another.
struct Loop {
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<uint8_t> plain = std::vector<uint8_t>(size_t(1) << 16);
    PBData envelope;
    EventFormatterCSV formatter{";"};
    std::string out;

    Loop() {
        if (inflater == nullptr) fail("no memory for a decompressor");
        out.reserve(2 * kBufferBytes);
    }
    ~Loop() { libdeflate_free_decompressor(inflater); }

    // Inflates the zlib-format `data` into `plain`; returns the plain length. `where` names the frame.
    template <typename Where>
    size_t inflate(const uint8_t* data, size_t size, const Where& where) {
        for (;;) {
            size_t produced = 0;
            const libdeflate_result rc =
                libdeflate_zlib_decompress(inflater, data, size, plain.data(), plain.size(), &produced);
            if (rc == LIBDEFLATE_SUCCESS) return produced;
            if (rc != LIBDEFLATE_INSUFFICIENT_SPACE)
                fail(where() + ": inflate failed (" + std::to_string(rc) + ")");
            plain.resize(plain.size() * 2);
        }
    }

    // The frames of stream-`index`.bin, written to `fd` as lines; returns the records.
    long stream(const std::vector<uint8_t>& bytes, size_t index, int fd) {
        long records = 0;
        size_t at = 0, frame = 0;
        const auto where = [&] {
            return "stream-" + std::to_string(index) + ".bin frame " + std::to_string(frame);
        };
        while (at < bytes.size()) {
            ++frame;
            const uint8_t* h = bytes.data() + at;
            const size_t left = bytes.size() - at;
            if (left < kHeaderBytes || h[0] != 1 || h[1] != 0x01 || h[2] != 0x6C || h[3] < kHeaderBytes)
                fail(where() + ": bad header");
            const size_t headerLength = h[3], carried = bigEndian32(h + 4);
            if (left < headerLength + 4 || carried > left - headerLength - 4)
                fail(where() + ": the frame runs past the end of the stream");
            const size_t covered = headerLength + carried;
            if (libdeflate_crc32(0, h, covered) != bigEndian32(h + covered)) fail(where() + ": CRC mismatch");
            const uint8_t* payload = h + headerLength;
            size_t plainLength = carried;
            if (h[8] & 0x01) {
                plainLength = inflate(payload, carried, where);
                payload = plain.data();
            }
            if (!envelope.ParseFromArray(payload, int(plainLength)))
                fail(where() + ": the envelope does not parse");
            for (const auto& record : envelope.eventlog()) {
                formatter.appendRecord(out, record);
                if (out.size() >= kBufferBytes) {
                    writeAll(fd, out);
                    out.clear();
                }
            }
            records += envelope.eventlog_size();
            at += covered + 4;
        }
        return records;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    long repeat = 1;
    if (args.size() >= 2 && args[0] == "--repeat") {
        char* end = nullptr;
        repeat = std::strtol(args[1].c_str(), &end, 10);
        if (repeat <= 0 || *end != '\0') repeat = 0;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (repeat <= 0 || args.size() != 2) {
        std::fprintf(stderr, "usage: %s [--repeat N] STREAMS_DIR OUTPUT_FILE\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<uint8_t>> streams;
    for (std::vector<uint8_t> bytes;
         readWhole(args[0] + "/stream-" + std::to_string(streams.size() + 1) + ".bin", bytes);)
        streams.push_back(std::move(bytes));
    if (streams.empty()) fail("no stream-1.bin in " + args[0]);

    Loop loop;
    for (long pass = 0; pass < repeat; ++pass) {
        const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot open " + args[1] + ": " + std::strerror(errno));
        loop.out.clear();
        timespec t0{}, t1{};
        ::clock_gettime(CLOCK_MONOTONIC, &t0);
        const double cpu0 = cpuSeconds();
        long records = 0;
        for (size_t i = 0; i < streams.size(); ++i) records += loop.stream(streams[i], i + 1, fd);
        writeAll(fd, loop.out);
        ::clock_gettime(CLOCK_MONOTONIC, &t1);
        const double cpu = cpuSeconds() - cpu0;
        if (::close(fd) != 0) fail(std::string("cannot close the output file: ") + std::strerror(errno));
        const double s = seconds(t1) - seconds(t0);
        std::printf("bare_loop: %ld records in %.3f s, %.0f records/s, cpu %.3f s\n", records, s,
                    s > 0 ? double(records) / s : 0.0, cpu);
        std::fflush(stdout);
    }
    return 0;
}
