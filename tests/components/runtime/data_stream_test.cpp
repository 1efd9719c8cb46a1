/*
 * Exercises DataStream's progress arithmetic and the two concrete streams, BufferStream over a
 * caller's memory and FileStream over a file. Progress goes out through a callback and user
 * pointer given at construction; reports come at whole multiples of the step as advance raises the
 * processed count, plus final reports on destruction when setReportAtEnd and the owner mark allow
 * them. The line, read and write tests compare text mode, where LF is written as CR LF and CR LF
 * read back as LF, against raw mode, and check how each stream records its first error and keeps
 * returning it.
 */
#include "components/runtime/data_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components {
namespace {

using velmora_test::TempDir;

// Progress callback that appends each percentage to the std::vector passed as user data.
void record(void* userData, int32_t percent) {
    static_cast<std::vector<int32_t>*>(userData)->push_back(percent);
}

// A stream that only counts progress, for the arithmetic of the base.
class CountingStream : public DataStream {
  public:
    using DataStream::DataStream;
    int32_t read(char*, int32_t) noexcept override { return 0; }
    int32_t readLine(char*, int32_t) noexcept override { return 0; }
    int32_t put(uint8_t) noexcept override { return 0; }
};

TEST(DataStream, ProgressStepsAndFinalReports) {
    struct Case {
        uint32_t total;
        uint16_t step;
        std::vector<uint32_t> advances;
        std::vector<int32_t> during;
        std::vector<int32_t> atEnd;
    };
    // Rows: total bytes, step, the advances fed in, the reports expected while the stream lives
    // and those added when it is destroyed. First row: 600 of 1000 is 60 %, so 0, 25 and 50 come
    // during and 75 and 100 at the end. Second row: 200 of 1000 is only 20 %, so only 0 comes
    // during and the end fills in 30, 60, 90 and 100.
    const Case cases[] = {
        {1000, 25, {600}, {0, 25, 50}, {75, 100}},
        {1000, 30, {200}, {0}, {30, 60, 90, 100}},
        {1000, 30, {1000}, {0, 30, 60, 90}, {100}},
        {1000, 25, {1000}, {0, 25, 50, 75, 100}, {}},
        // 3 GB: processed * 100 no longer fits 32 bits from about 43 MB on.
        {3000000000u,
         10,
         {100000000, 1400000000, 1500000000},
         {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
         {}},
        {3000000000u, 1, {2999999999u}, {}, {}},
        {0, 10, {5}, {0}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> seen;
        std::vector<int32_t> during;
        {
            CountingStream stream(record, &seen, c.step);
            stream.setTotal(c.total);
            stream.setReportAtEnd(true);
            stream.setOwnerMark(1);
            for (const uint32_t n : c.advances) stream.advance(n);
            during = seen;
        }
        // The step 1 row has empty lists and is checked here: during must hold one report for each
        // whole percent below 100, and the final report reaches 100.
        if (c.step == 1) {
            EXPECT_EQ(during.size(), 100u);  // 0..99: 2999999999 bytes are 99.99 %
            EXPECT_EQ(during.back(), 99);
            EXPECT_EQ(seen.back(), 100);
            continue;
        }
        EXPECT_EQ(during, c.during) << c.total << "/" << c.step;
        std::vector<int32_t> atEnd(seen.begin() + static_cast<long>(during.size()), seen.end());
        EXPECT_EQ(atEnd, c.atEnd) << c.total << "/" << c.step;
    }

    // No final reports without the owner mark, the report-at-end flag or any byte processed.
    for (int variant = 0; variant < 3; ++variant) {
        std::vector<int32_t> seen;
        {
            CountingStream stream(record, &seen, 25);
            stream.setTotal(1000);
            stream.setReportAtEnd(variant != 0);
            stream.setOwnerMark(variant != 1 ? 1 : 0);
            if (variant != 2) stream.advance(100);
        }
        // Variants 0 and 1 still see the 0 from the first advance; variant 2 never advances and
        // sees nothing, not even 0.
        EXPECT_EQ(seen, variant == 2 ? std::vector<int32_t>{} : std::vector<int32_t>{0}) << variant;
    }
}

TEST(DataStream, ForwardProgressReachesTheSink) {
    struct Sink : ProgressSink {
        std::vector<int32_t> seen;
        void onProgress(int32_t percent) noexcept override { seen.push_back(percent); }
    } sink;
    // forwardProgress takes the ProgressSink as user data and calls its onProgress; advancing all
    // 10 of 10 bytes reports every step while the stream lives.
    CountingStream stream(forwardProgress, &sink, 50);
    stream.setTotal(10);
    stream.advance(10);
    EXPECT_EQ(sink.seen, (std::vector<int32_t>{0, 50, 100}));
}

TEST(BufferStream, ReadLinesAlwaysEndWithANul) {
    struct Case {
        bool raw;
        std::string data;
        int32_t n;
        std::vector<std::string> lines;
    };
    // Rows: raw mode, data, the size given to readLine (room for the NUL included) and the lines
    // expected. With 4 each line holds at most 3 bytes; text mode turns CR LF into LF; in raw mode
    // a NUL byte ends a line as LF does.
    const Case cases[] = {
        {true, "one\r\ntwo\nthree", 64, {"one\r\n", "two\n", "three"}},
        {false, "one\r\ntwo\nthree", 64, {"one\n", "two\n", "three"}},
        {true, "abcdefgh", 4, {"abc", "def", "gh"}},
        {false, "\r\n", 64, {"\n"}},
        {true, std::string("ab\0cd", 5), 64, {std::string("ab\0", 3), "cd"}},
    };
    for (const auto& c : cases) {
        std::string data = c.data;
        BufferStream stream(data.data(), static_cast<uint32_t>(data.size()), nullptr, nullptr, 0);
        stream.setRaw(c.raw);
        for (const auto& expected : c.lines) {
            char line[64];
            // Filling with X shows that readLine itself writes the terminating NUL right after the
            // count.
            std::memset(line, 'X', sizeof line);
            const int32_t count = stream.readLine(line, c.n);
            EXPECT_EQ(std::string(line, static_cast<size_t>(count)), expected) << c.data;
            EXPECT_EQ(line[count], '\0') << c.data;
        }
        char line[8];
        // At the end of the data readLine returns 0 and still writes an empty string.
        EXPECT_EQ(stream.readLine(line, 8), 0);
        EXPECT_EQ(line[0], '\0');
    }
}

TEST(BufferStream, ReportsZeroAtOnceAndFillsUpToItsCapacity) {
    std::vector<int32_t> seen;
    char data[5] = {};
    // The 0 report arrives from the constructor, before anything is written.
    BufferStream stream(data, 5, record, &seen, 20);
    EXPECT_EQ(seen, std::vector<int32_t>{0});
    stream.setRaw(false);
    EXPECT_EQ(stream.writeText("ab\n", 0), 0);
    EXPECT_EQ(std::string(data, 4), "ab\r\n");
    // With one byte left put fails with 9 and writes nothing, as the later "ab\r\nc" shows.
    EXPECT_EQ(stream.put('\n'), 9);  // CR LF needs two bytes, one is left
    EXPECT_EQ(stream.error(), 9);
    // The error is recorded, yet a later byte that still fits is stored.
    EXPECT_EQ(stream.put('c'), 0);
    EXPECT_EQ(stream.put('d'), 9);
    EXPECT_EQ(std::string(data, 5), "ab\r\nc");

    char in[] = "0123456789";
    BufferStream reader(in, 10, nullptr, nullptr, 0);
    char out[16] = {};
    EXPECT_EQ(reader.read(out, 4), 4);
    // The read asks for more than is left and gets the remaining 6.
    EXPECT_EQ(reader.read(out + 4, 16), 6);
    EXPECT_EQ(reader.read(out, 16), 0);
    EXPECT_STREQ(out, "0123456789");
}

using velmora_test::readFile;

TEST(FileStream, TextModeWritesCrLfAndReadsLf) {
    TempDir dir;
    const std::string path = (dir.path() / "text.txt").string();
    {
        FileStream out(nullptr, nullptr, 0);
        ASSERT_EQ(out.open(path.c_str(), true), 0);
        out.setRaw(false);
        // A length of 0 makes writeText take the text up to its NUL.
        EXPECT_EQ(out.writeText("a\n", 0), 0);
        EXPECT_EQ(out.writeText("second line\n\x1A", 0), 0);
        EXPECT_EQ(out.flush(), 0);
    }
    EXPECT_EQ(readFile(path), "a\r\nsecond line\r\n\x1A");

    // Reading back: text mode turns CR LF into LF and the final 0x1A byte gives an empty third
    // line, while raw mode returns the bytes as stored.
    for (const bool raw : {false, true}) {
        FileStream in(nullptr, nullptr, 0);
        ASSERT_EQ(in.open(path.c_str(), false), 0);
        in.setRaw(raw);
        char line[64];
        std::vector<std::string> lines;
        for (int i = 0; i < 3; ++i) {
            const int32_t count = in.readLine(line, sizeof line);
            EXPECT_EQ(line[count], '\0');
            lines.emplace_back(line, static_cast<size_t>(count));
        }
        if (raw) {
            EXPECT_EQ(lines, (std::vector<std::string>{"a\r\n", "second line\r\n", "\x1A"}));
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "second line\n", ""}));
        }
        EXPECT_EQ(in.error(), 0);
    }
}

TEST(FileStream, LargeDataCrossesTheBufferBothWays) {
    TempDir dir;
    const std::string path = (dir.path() / "large.bin").string();
    std::string data;
    // Five buffers and 17 bytes more, so writes and reads cross buffer boundaries and end with a
    // part-filled buffer.
    for (int i = 0; i < 5 * FileStream::kBufferSize + 17; ++i) data.push_back(static_cast<char>(i * 7));
    std::vector<int32_t> seen;
    {
        FileStream out(record, &seen, 50);
        out.setRaw(true);
        // setTotal before writing lets the step of 50 report 0, 50 and 100.
        out.setTotal(static_cast<uint32_t>(data.size()));
        ASSERT_EQ(out.open(path.c_str(), true), 0);
        EXPECT_EQ(out.writeText(data.data(), static_cast<int32_t>(data.size())), 0);
        // Not flushed: what is still buffered is written when the stream goes away.
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 50, 100}));
    EXPECT_EQ(readFile(path), data);

    FileStream in(nullptr, nullptr, 0);
    ASSERT_EQ(in.open(path.c_str(), false), 0);
    std::string back(data.size() + 10, '\0');
    // A small read first leaves the stream partway into its buffer; the second read asks for more
    // than the file holds and gets the rest.
    EXPECT_EQ(in.read(back.data(), 100), 100);
    EXPECT_EQ(in.read(back.data() + 100, static_cast<int32_t>(back.size()) - 100),
              static_cast<int32_t>(data.size()) - 100);
    back.resize(data.size());
    EXPECT_EQ(back, data);
    // processed counts the bytes read, here the whole file.
    EXPECT_EQ(in.processed(), data.size());
}

// A multi-part source whose next part cannot be opened.
class FailingPartsStream : public FileStream {
  public:
    using FileStream::FileStream;
    // Called at the end of the file data; 17 means no more data, and any other value becomes the
    // stream's error.
    int32_t endOfData() noexcept override {
        ++asked;
        return answer;
    }
    int asked = 0;
    int32_t answer = 3;
};

TEST(FileStream, ReadErrorsEndOnceAndStay) {
    TempDir dir;
    const std::string path = (dir.path() / "part.txt").string();
    std::ofstream(path, std::ios::binary) << "last line";

    // The hook's error persists: asked once, kept, and the line read so far is returned.
    FailingPartsStream parts(nullptr, nullptr, 0);
    ASSERT_EQ(parts.open(path.c_str(), false), 0);
    char line[64];
    // The file ends without LF; the 9 bytes read so far still come back as a line.
    EXPECT_EQ(parts.readLine(line, sizeof line), 9);
    EXPECT_STREQ(line, "last line");
    EXPECT_EQ(parts.asked, 1);
    EXPECT_EQ(parts.error(), 3);

    // 17: no more parts, no error.
    FailingPartsStream last(nullptr, nullptr, 0);
    last.answer = 17;
    ASSERT_EQ(last.open(path.c_str(), false), 0);
    EXPECT_EQ(last.readLine(line, sizeof line), 9);
    EXPECT_EQ(last.error(), 0);
    // The second call meets the end again, asks the hook a second time and returns 0.
    EXPECT_EQ(last.readLine(line, sizeof line), 0);
    EXPECT_EQ(last.asked, 2);

    // A read that fails (a file opened for writing only): 5, recorded once, the first error wins.
    FileStream broken(nullptr, nullptr, 0);
    ASSERT_EQ(broken.open((dir.path() / "write-only").string().c_str(), true), 0);
    EXPECT_EQ(broken.readLine(line, sizeof line), 0);
    // Error 5 is the read failure; later calls give 0 or -1 and flush reports 5 rather than a
    // write failure, since only the first error is kept.
    EXPECT_EQ(broken.error(), 5);
    EXPECT_EQ(broken.read(line, 10), 0);
    EXPECT_EQ(broken.put('x'), -1);
    EXPECT_EQ(broken.flush(), 5);
}

TEST(FileStream, WriteFailureGivesSix) {
    FileStream closed(nullptr, nullptr, 0);
    closed.setRaw(true);
    // Never opened, the byte only goes into the buffer, so put succeeds; writing it out in flush
    // fails with 6, after which put returns -1.
    EXPECT_EQ(closed.put('x'), 0);  // buffered
    EXPECT_EQ(closed.flush(), 6);
    EXPECT_EQ(closed.put('y'), -1);
}

}  // namespace
}  // namespace dorvane::components
