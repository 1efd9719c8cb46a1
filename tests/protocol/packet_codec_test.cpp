/*
 * Checks a framed packet format and the zlib helpers beneath it. A frame is a version byte, the
 * two-byte identifier 0x016C, a header-length byte, a big-endian payload length, a flags byte, any
 * further header bytes, the payload, and a big-endian CRC32 over everything before it. The tests
 * build frames with encode() or by hand, damage one field at a time, and read the codec's public
 * state after decodeHeader() and extractPayload(). extractPayload() is called only after
 * decodeHeader() has succeeded, and it is given the header and payload lengths that call found.
 * The zlib tests cover inflateBuffer's output limit and one Inflater reused across many payloads.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "libs/protocol/zlib_buffer.h"

namespace dorvane::velmora {
namespace {

using Bytes = std::vector<uint8_t>;

// Ten payload bytes give the 23-byte frame used throughout: 9 header bytes, 10 payload bytes and a
// 4-byte CRC.
Bytes tenBytes() { return {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}; }

// Encodes with a fresh codec and returns its packet_. A failed encode is recorded as a test
// failure, but whatever packet_ holds is still returned.
Bytes encodeFrame(const Bytes& payload, uint8_t flags = 0) {
    PacketEncoderDecoderV1 codec;
    EXPECT_TRUE(codec.encode(payload, flags));
    return codec.packet_;
}

// Overwrites the four bytes at `at` with `v`, most significant byte first. The vector is not
// grown, so those bytes must already exist.
void putBigEndian(Bytes& b, size_t at, uint32_t v) {
    const auto bytes = uint32ToBigEndian(v);
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
}

// Rewrites the trailing checksum so that only the field under test is wrong.
void resealCrc(Bytes& frame) {
    // The CRC covers every byte except its own four, so a 23-byte frame is resealed over its first
    // 19.
    const size_t covered = frame.size() - 4;
    putBigEndian(frame, covered, crc32(frame.data(), uint32_t(covered)));
}

// Writes `id` into bytes 1 and 2, high byte first, then reseals. The identifier check, not the CRC
// check, is then what rejects the frame.
Bytes withIdentifier(uint16_t id) {
    Bytes f = encodeFrame(tenBytes());
    f[1] = uint8_t(id >> 8);
    f[2] = uint8_t(id);
    resealCrc(f);
    return f;
}

// Keeps the first n bytes of a copy, standing for a frame that has only partly arrived.
Bytes truncated(Bytes f, size_t n) {
    f.resize(n);
    return f;
}

// Flips byte 12, the fourth payload byte, and does not reseal, so only the CRC check can fail.
Bytes withPayloadByteChanged() {
    Bytes f = encodeFrame(tenBytes());
    f[12] ^= 0xFF;
    return f;
}

// Only byte 0 changes, and the CRC is resealed, so a version other than 1 is tested on its own.
Bytes withVersion(uint8_t v) {
    Bytes f = encodeFrame(tenBytes());
    f[0] = v;
    resealCrc(f);
    return f;
}

// A header that announces one byte more than the carried-payload limit, with nothing behind it.
Bytes oversizedHeader() {
    // These nine bytes are the whole header. Bytes 4 to 7 are then overwritten with the announced
    // payload length.
    Bytes f = {0x01, 0x01, 0x6C, 0x09, 0, 0, 0, 0, 0x00};
    putBigEndian(f, 4, PacketEncoderDecoderV1::kMaxCarriedPayload + 1);
    return f;
}

// A header at exactly the limit is valid: only the rest of the frame is missing.
Bytes limitHeader() {
    // Announces one byte less than oversizedHeader does. decodeHeader accepts this header and
    // reports only that the frame has not fully arrived.
    Bytes f = {0x01, 0x01, 0x6C, 0x09, 0, 0, 0, 0, 0x00};
    putBigEndian(f, 4, PacketEncoderDecoderV1::kMaxCarriedPayload);
    return f;
}

// Describes one decodeHeader call: its input, whether the frame must be complete, the expected
// return value, and packetValid_ and errorText_ afterwards.
struct DecodeCase {
    const char* name;
    Bytes bytes;
    bool requireComplete;
    bool result;
    bool packetValid;
    std::string error;
};

TEST(PacketCodec, DecodeHeaderCases) {
    const std::string kSize = "Header parse error: Invalid packet size";
    const std::string kIdOrSize = "Header parse error: Invalid identifier or size";
    // How to read the table. With requireComplete false, a whole and plausible header makes
    // decodeHeader return true while packetValid_ stays false, as with 20 of 23 bytes. A wrong
    // identifier, a payload no longer than the 9-byte header, or a length over kMaxCarriedPayload
    // fails either way. Fewer than 9 bytes give the size error.
    const DecodeCase kCases[] = {
        {"whole frame", encodeFrame(tenBytes()), true, true, true, ""},
        {"empty payload", encodeFrame({}), true, false, false, kIdOrSize},
        {"empty payload, incomplete allowed", encodeFrame({}), false, false, false, kIdOrSize},
        {"payload of 9 bytes", encodeFrame(Bytes(9, 'x')), true, false, false, kIdOrSize},
        {"nothing", {}, true, false, false, kSize},
        {"8 bytes", truncated(encodeFrame(tenBytes()), 8), false, false, false, kSize},
        {"wrong identifier", withIdentifier(0x016D), true, false, false, kIdOrSize},
        {"wrong identifier, incomplete allowed", withIdentifier(0x016D), false, false, false, kIdOrSize},
        {"first 20 of 23 bytes", truncated(encodeFrame(tenBytes()), 20), true, false, false, kSize},
        {"first 20 of 23 bytes, incomplete allowed", truncated(encodeFrame(tenBytes()), 20), false, true,
         false, kSize},
        {"version byte 2", withVersion(2), true, true, true, ""},
        {"carried payload over the limit", oversizedHeader(), false, false, false, kIdOrSize},
        {"carried payload at the limit", limitHeader(), false, true, false, kSize},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        PacketEncoderDecoderV1 codec;
        codec.resetFrameState();
        // The byte count is narrowed to int32_t, the type decodeHeader takes.
        EXPECT_EQ(codec.decodeHeader(c.bytes.data(), int32_t(c.bytes.size()), c.requireComplete), c.result);
        EXPECT_EQ(codec.packetValid_, c.packetValid);
        EXPECT_EQ(codec.errorText_, c.error);
    }
}

TEST(PacketCodec, EncodeTenBytesGivesThe23ByteFrame) {
    PacketEncoderDecoderV1 codec;
    ASSERT_TRUE(codec.encode(tenBytes(), 0));
    // Header: version 1, identifier 0x016C, header length 9, payload length 10 big-endian, flags
    // 0.
    Bytes expected = {0x01, 0x01, 0x6C, 0x09, 0x00, 0x00, 0x00, 0x0A, 0x00};
    const Bytes payload = tenBytes();
    expected.insert(expected.end(), payload.begin(), payload.end());
    // CRC over the 9 header bytes and 10 payload bytes, 19 in all, appended big-endian to make 23
    // bytes.
    const auto crc = uint32ToBigEndian(crc32(expected.data(), 19));
    expected.insert(expected.end(), crc.begin(), crc.end());
    EXPECT_EQ(codec.packet_, expected);
    EXPECT_EQ(codec.headerLength_, 9);
    EXPECT_EQ(codec.payloadLength_, 10u);

    PacketEncoderDecoderV1 reader;
    // Decoding the encoder's own bytes ties encode and decodeHeader to the same layout.
    EXPECT_TRUE(reader.decodeHeader(expected.data(), 23, true));
    EXPECT_TRUE(reader.packetValid_);
    EXPECT_EQ(reader.version_, 1);
    EXPECT_EQ(reader.identifier_, 0x016C);
}

TEST(PacketCodec, ShortInputKeepsTheFormerHeaderFields) {
    PacketEncoderDecoderV1 codec;
    const Bytes frame = encodeFrame(tenBytes());
    ASSERT_TRUE(codec.decodeHeader(frame.data(), int32_t(frame.size()), true));
    // Every length from 0 to 8 is shorter than the 9-byte header. decodeHeader fails without
    // overwriting the values kept from the valid frame.
    for (int32_t n = 0; n <= 8; ++n) {
        Bytes junk(size_t(n), 0xEE);
        EXPECT_FALSE(codec.decodeHeader(junk.data(), n, false));
        EXPECT_EQ(codec.headerLength_, 9);
        EXPECT_EQ(codec.payloadLength_, 10u);
        EXPECT_EQ(codec.identifier_, 0x016C);
    }
}

TEST(PacketCodec, IncompleteFrameTellsItsSize) {
    PacketEncoderDecoderV1 codec;
    const Bytes part = truncated(encodeFrame(tenBytes()), 20);
    EXPECT_TRUE(codec.decodeHeader(part.data(), 20, false));
    EXPECT_TRUE(codec.headerValid_);
    EXPECT_FALSE(codec.packetValid_);
    EXPECT_EQ(codec.headerLength_, 9);
    EXPECT_EQ(codec.payloadLength_, 10u);
    // frameSize() is 9 + 10 + 4 = 23, known from the header alone, which tells a caller how many
    // bytes to wait for while only 20 have arrived.
    EXPECT_EQ(codec.frameSize(), 23u);
}

TEST(PacketCodec, WrongIdentifierAfterAValidFrameStillFails) {
    PacketEncoderDecoderV1 codec;
    const Bytes good = encodeFrame(tenBytes());
    ASSERT_TRUE(codec.decodeHeader(good.data(), int32_t(good.size()), true));
    const Bytes bad = withIdentifier(0x016D);
    EXPECT_FALSE(codec.decodeHeader(bad.data(), int32_t(bad.size()), false));
    // headerValid_ drops back to false, so state left by the earlier good frame does not vouch for
    // this one.
    EXPECT_FALSE(codec.headerValid_);
    EXPECT_EQ(codec.errorText_, "Header parse error: Invalid identifier or size");
}

TEST(PacketCodec, DamagedCrcNamesBothValues) {
    const Bytes frame = withPayloadByteChanged();
    // The computed CRC covers the first 19 bytes; the received one is read big-endian from bytes
    // 19 to 22.
    const uint32_t computed = crc32(frame.data(), 19);
    const uint32_t received = uint32_t(frame[19]) << 24 | uint32_t(frame[20]) << 16 |
                              uint32_t(frame[21]) << 8 | uint32_t(frame[22]);
    const std::string text = "Header parse error: Invalid CRC checksum (" + std::to_string(computed) +
                             " != " + std::to_string(received) + ")";
    PacketEncoderDecoderV1 codec;
    EXPECT_FALSE(codec.decodeHeader(frame.data(), 23, true));
    EXPECT_EQ(codec.errorText_, text);
    // With incomplete frames allowed, the call returns true but packetValid_ stays false and the
    // same message is kept. A caller therefore has to check packetValid_, not only the return
    // value.
    EXPECT_TRUE(codec.decodeHeader(frame.data(), 23, false));
    EXPECT_FALSE(codec.packetValid_);
    EXPECT_EQ(codec.errorText_, text);
}

TEST(PacketCodec, FrameFollowedByTheNextOne) {
    Bytes stream = encodeFrame(tenBytes());
    const Bytes second = encodeFrame(Bytes(40, 'z'), PacketEncoderDecoderV1::kFlagDeflated);
    // Only the first 5 bytes of the second frame follow, so the buffer ends partway into the next
    // frame's header.
    stream.insert(stream.end(), second.begin(), second.begin() + 5);
    PacketEncoderDecoderV1 codec;
    // Bytes after the first frame do not count against it: its CRC is read from the frame's own
    // last four bytes, and the next frame starts at offset 23 with its version byte.
    ASSERT_TRUE(codec.decodeHeader(stream.data(), int32_t(stream.size()), true));
    EXPECT_EQ(codec.frameSize(), 23u);
    EXPECT_EQ(stream[codec.frameSize()], 0x01);
}

TEST(PacketCodec, HeaderLength12SkipsThreeCoveredBytes) {
    // The payload must be longer than the header.
    Bytes frame = {0x01, 0x01, 0x6C, 12, 0, 0, 0, 0, 0x00, 0xAA, 0xBB, 0xCC};
    // Header length 12 adds three bytes, 0xAA, 0xBB and 0xCC, after the flags. The CRC covers
    // them, but they are not part of the payload.
    const Bytes payload(20, 'p');
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Bytes 4 to 7 get 20, so the frame is 12 + 20 + 4 = 36 bytes.
    putBigEndian(frame, 4, uint32_t(payload.size()));
    // Makes room for the CRC, which resealCrc then writes into the last four bytes.
    frame.resize(frame.size() + 4);
    resealCrc(frame);

    PacketEncoderDecoderV1 codec;
    codec.resetFrameState();
    ASSERT_TRUE(codec.decodeHeader(frame.data(), int32_t(frame.size()), true));
    EXPECT_EQ(codec.flags_, 0);
    // The length passed is header plus payload, here 32, meaning every byte before the CRC. The
    // payload comes out starting at offset headerLength_, so the three extra header bytes are
    // skipped.
    codec.extractPayload(frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
    EXPECT_EQ(codec.payload_, payload);
}

TEST(PacketCodec, DeflatedRoundTrip) {
    Bytes plain(5000);
    // Repeating a 7-letter text makes the 5000 bytes very repetitive, so deflate shrinks them by
    // more than 90 percent.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t("velmora"[i % 7]);
    const Bytes frame = encodeFrame(plain, PacketEncoderDecoderV1::kFlagDeflated);
    PacketEncoderDecoderV1 codec;
    codec.resetFrameState();
    ASSERT_TRUE(codec.decodeHeader(frame.data(), int32_t(frame.size()), true));
    EXPECT_EQ(codec.flags_, PacketEncoderDecoderV1::kFlagDeflated);
    codec.extractPayload(frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
    EXPECT_EQ(codec.payload_, plain);
    // compressionPercent_ is the share of bytes saved, which the 1000-to-250 test below pins at
    // 75.
    EXPECT_GT(codec.compressionPercent_, 90);
}

TEST(PacketCodec, RoundTripLargerThanOneOutputPiece) {
    // 3 * 0x20000 + 123 = 393339 bytes of pseudo-random data. Deflate barely shrinks it, so the
    // plain frame and the deflated frame are both about that large.
    Bytes plain(3 * 0x20000 + 123);
    uint32_t x = 12345;
    // Keeps the top byte of each linear congruential step. The fixed seed gives the same data on
    // every run.
    for (auto& b : plain) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
    // Runs once uncompressed and once deflated.
    for (uint8_t flags : {uint8_t(0), PacketEncoderDecoderV1::kFlagDeflated}) {
        SCOPED_TRACE(int(flags));
        const Bytes frame = encodeFrame(plain, flags);
        PacketEncoderDecoderV1 codec;
        codec.resetFrameState();
        ASSERT_TRUE(codec.decodeHeader(frame.data(), int32_t(frame.size()), true));
        codec.extractPayload(frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
        EXPECT_EQ(codec.payload_, plain);
    }
}

TEST(PacketCodec, CompressionPercentOf1000To250Is75) {
    // Deflated size grows with the number of incompressible bytes in front of a constant run: find the count
    // that makes 1000 bytes deflate to exactly 250.
    Bytes plain(1000);
    Bytes compressed;
    // Tries 0, 1, 2 and more leading random bytes until deflateBuffer gives exactly 250 bytes. The
    // assertion ends the search once all 1000 bytes would be random.
    for (size_t random = 0;; ++random) {
        ASSERT_LT(random, plain.size()) << "no input deflates to 250 bytes";
        // Reseeding on each try keeps the random prefix the same from one try to the next, so the
        // compressed size changes by small steps.
        uint32_t x = 99;
        for (size_t i = 0; i < plain.size(); ++i) {
            x = x * 1664525 + 1013904223;
            plain[i] = i < random ? uint8_t(x >> 24) : uint8_t('a');
        }
        ASSERT_TRUE(deflateBuffer(plain.data(), plain.size(), compressed));
        if (compressed.size() == 250) break;
    }
    PacketEncoderDecoderV1 codec;
    // The 75 depends on encode producing the same 250 bytes as deflateBuffer: (1000 - 250) * 100 /
    // 1000 = 75.
    ASSERT_TRUE(codec.encode(plain, PacketEncoderDecoderV1::kFlagDeflated));
    const Bytes frame = codec.packet_;
    PacketEncoderDecoderV1 reader;
    reader.resetFrameState();
    ASSERT_TRUE(reader.decodeHeader(frame.data(), int32_t(frame.size()), true));
    reader.extractPayload(frame.data(), reader.headerLength_ + int32_t(reader.payloadLength_));
    EXPECT_EQ(reader.payload_, plain);
    EXPECT_EQ(reader.compressionPercent_, 75);
}

TEST(PacketCodec, BytesBehindTheDeflateStreamFailTheInflate) {
    Bytes compressed;
    const Bytes plain(100, 'q');
    ASSERT_TRUE(deflateBuffer(plain.data(), plain.size(), compressed));
    // Two bytes placed after a complete deflate stream.
    compressed.push_back(0x00);
    compressed.push_back(0x01);

    // Built by hand because encode would not add trailing bytes; bytes 4 to 7 receive the
    // compressed length below.
    Bytes frame = {0x01, 0x01, 0x6C, 0x09, 0, 0, 0, 0, PacketEncoderDecoderV1::kFlagDeflated};
    frame.insert(frame.end(), compressed.begin(), compressed.end());
    putBigEndian(frame, 4, uint32_t(compressed.size()));
    frame.resize(frame.size() + 4);
    resealCrc(frame);

    PacketEncoderDecoderV1 codec;
    codec.resetFrameState();
    ASSERT_TRUE(codec.decodeHeader(frame.data(), int32_t(frame.size()), true));
    codec.extractPayload(frame.data(), codec.headerLength_ + int32_t(codec.payloadLength_));
    // Trailing bytes after the stream count as a failed inflate, which yields no payload and a
    // percent of 0.
    EXPECT_TRUE(codec.payload_.empty());
    EXPECT_EQ(codec.compressionPercent_, 0);
}

TEST(ZlibBuffer, TruncatedAndGarbageInputFail) {
    const Bytes plain(10000, 'r');
    Bytes compressed;
    ASSERT_TRUE(deflateBuffer(plain.data(), plain.size(), compressed));
    Bytes out = {7};
    // Dropping the last 3 bytes cuts the stream short. The failed inflate leaves the caller's
    // vector as it was, here the single byte 7.
    EXPECT_FALSE(inflateBuffer(compressed.data(), compressed.size() - 3, out));
    EXPECT_EQ(out, Bytes{7});
    const Bytes garbage(64, 0x5A);
    EXPECT_FALSE(inflateBuffer(garbage.data(), garbage.size(), out));
    EXPECT_EQ(out, Bytes{7});
}

TEST(ZlibBuffer, InflateStopsPastItsOutputLimit) {
    const Bytes plain(1 << 20, 0);
    Bytes compressed;
    ASSERT_TRUE(deflateBuffer(plain.data(), plain.size(), compressed));
    Bytes out;
    // 1 MiB of zeros is one byte over a limit of 1 MiB - 1, so the call fails. A limit of exactly
    // 1 MiB succeeds.
    EXPECT_FALSE(inflateBuffer(compressed.data(), compressed.size(), out, (1 << 20) - 1));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(inflateBuffer(compressed.data(), compressed.size(), out, 1 << 20));
    EXPECT_EQ(out.size(), plain.size());
    // The default output limit is 256 MiB.
    EXPECT_EQ(kMaxInflatedSize, 256u * 1024 * 1024);
}

TEST(ZlibBuffer, DefaultLimitRefusesADeflateBomb) {
    // 257 MiB of zeros deflate to about 256 KiB: a hostile peer's few bytes must not become that much memory.
    z_stream zs{};
    // Deflates with zlib directly, 1 MiB per round, so the 257 MiB of input never has to be held
    // in memory at once.
    ASSERT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
    Bytes zeros(1 << 20, 0), compressed(1 << 20);
    Bytes bomb;
    for (int i = 0; i < 257; ++i) {
        zs.next_in = zeros.data();
        zs.avail_in = uInt(zeros.size());
        // Keeps calling deflate while it fills the whole output buffer. An unfilled buffer means
        // this round's output has all been written.
        do {
            zs.next_out = compressed.data();
            zs.avail_out = uInt(compressed.size());
            // Z_FINISH on the 257th round closes the stream; the earlier rounds leave it open.
            ASSERT_NE(deflate(&zs, i == 256 ? Z_FINISH : Z_NO_FLUSH), Z_STREAM_ERROR);
            bomb.insert(bomb.end(), compressed.data(),
                        compressed.data() + (compressed.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    Bytes out;
    // 257 MiB exceeds the 256 MiB default kMaxInflatedSize, so the call with the default limit
    // fails and returns nothing.
    EXPECT_FALSE(inflateBuffer(bomb.data(), bomb.size(), out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
TEST(ZlibBuffer, ReusedInflaterGivesEachPayloadWholeAcrossGrowthLimitsAndFailures) {
    // One inflater through payloads that grow its buffer (far above the compressed size's estimate), meet the
    // output limit exactly or pass it by one byte, fail in between, and shrink again: each result must be
    // that payload alone, never bytes of an earlier one.
    auto pattern = [](size_t n, uint32_t seed, bool random) {
        // Returns n copies of the byte `seed`, or, when random is set, n pseudo-random bytes from
        // a generator seeded with it.
        Bytes p(n);
        uint32_t x = seed;
        for (size_t i = 0; i < n; ++i)
            p[i] = random ? uint8_t((x = x * 1103515245 + 12345) >> 24) : uint8_t(seed);
        return p;
    };
    // A failed deflate is recorded as a test failure, and the test continues with whatever was
    // produced.
    auto deflated = [](const Bytes& plain) {
        Bytes out;
        EXPECT_TRUE(deflateBuffer(plain.data(), plain.size(), out));
        return out;
    };
    struct Case {
        const char* name;
        Bytes plain;
        Bytes input;  // empty: plain deflated
        size_t maxOutput;
        bool ok;
        // Whether inflate must report that the output limit was passed.
        bool exceeded;
    };
    // 5 MiB of zero bytes.
    const Bytes zeros = pattern(5 << 20, 0, false);
    const Bytes noise = pattern(200000, 9, true);
    // Half of the deflated noise: a stream that ends too early.
    Bytes truncated = deflated(noise);
    truncated.resize(truncated.size() / 2);
    // A complete stream followed by one zero byte.
    Bytes trailing = deflated(pattern(100, 'q', false));
    trailing.push_back(0);
    // The order matters because one inflater carries state from case to case. Each case follows
    // one that left its buffer larger, smaller or failed.
    const Case kCases[] = {
        {"small, first buffer", pattern(600, 'a', false), {}, kMaxInflatedSize, true, false},
        {"5 MiB of zeros from 5 KiB: many doublings", zeros, {}, kMaxInflatedSize, true, false},
        {"smaller after larger", pattern(10, 'b', false), {}, kMaxInflatedSize, true, false},
        {"incompressible, beyond the first buffer", noise, {}, kMaxInflatedSize, true, false},
        {"exactly the limit", noise, {}, noise.size(), true, false},
        {"one byte past the limit", noise, {}, noise.size() - 1, false, true},
        {"truncated", noise, truncated, kMaxInflatedSize, false, false},
        {"bytes behind the stream", pattern(100, 'q', false), trailing, kMaxInflatedSize, false, false},
        {"garbage", {}, Bytes(64, 0x5A), kMaxInflatedSize, false, false},
        {"empty input", {}, Bytes{}, kMaxInflatedSize, false, false},
        {"after the failures", pattern(70000, 3, true), {}, kMaxInflatedSize, true, false},
    };
    Inflater inflater;
    // The second pass calls trim() after each case, so every case also runs on an inflater that
    // has just been trimmed.
    for (bool trimmed : {false, true}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (trimmed ? " (trimmed between)" : ""));
            // A given input is used as it is. With neither plain nor input, as in "empty input",
            // the input stays empty instead of being a deflated empty payload.
            const Bytes input = c.input.empty() && !c.plain.empty() ? deflated(c.plain) : c.input;
            // Starts at the opposite of the expected value, so passing the check proves that
            // inflate wrote the flag.
            bool exceeded = !c.exceeded;
            EXPECT_EQ(inflater.inflate(input.data(), input.size(), c.maxOutput, &exceeded), c.ok);
            EXPECT_EQ(exceeded, c.exceeded);
            if (c.ok) {
                // view() must hold this payload and nothing more; std::equal over both ranges also
                // compares the lengths.
                EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.end(), inflater.view().begin(),
                                       inflater.view().end()));
            } else {
                // After any failure, view() is empty even though an earlier case left data behind.
                EXPECT_TRUE(inflater.view().empty());
            }
            if (trimmed) inflater.trim();
        }
    }
}

}  // namespace dorvane::velmora
