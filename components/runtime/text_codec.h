#pragma once
// Small exact helpers under the mail encoders, the MIME builder and the conversion of Japanese text: a
// running CRC-32, the encoders' error texts, output size estimates, a block copy between streams,
// character-class tests and the Shift_JIS / JIS X 0208 / half-width katakana conversions. Size estimates are
// computed in 64 bits: one that does not fit its 32-bit result answers 200 (out of memory) and leaves the
// output untouched. Never throws; no state but RunningCrc32's.

#include <cstdint>

namespace dorvane::components {

class DataStream;

// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320), as zlib and yEnc compute it, one byte
// at a time; its table is a copy of the platform layer's byte table (platform/win32/crc32.h).
class RunningCrc32 {
  public:
    RunningCrc32() noexcept;
    uint32_t update(uint8_t byte) noexcept;  // adds one byte; the new running value
    uint32_t table(int index) const noexcept { return table_[index & 0xFF]; }

    uint32_t value = 0;  // the CRC of the bytes added so far; set by the user to start over

  private:
    uint32_t table_[256];
};

// The encoder and decoder message for an error number; "" for 0, 20 and every number without a text.
const char* uuencodeErrorText(int32_t code) noexcept;

// The value of a hex digit of either case (0 .. 15), or -1 for any other byte.
int32_t hexDigitValue(uint8_t c) noexcept;

// Puts the two upper-case hex digits of `byte` (high half first) through the stream's put.
void writeHexByte(DataStream& stream, uint8_t byte) noexcept;

// Output sizes: 0 with the size in `out`, or 200 when it does not fit 32 bits (`out` untouched).
// uuencoding n bytes: n * 63 / 45 + length of the name + 157, or + 1181 without a name.
int32_t encodedSizeEstimate(uint64_t n, const char* name, uint32_t& out) noexcept;
// base64 of n bytes in lines of 72 characters with CR LF, plus 4.
int32_t base64EncodedSize(uint64_t n, uint32_t& out) noexcept;
// A stream buffer for n bytes: n * 16 / 15, at least 1023.
int32_t streamBufferSize(uint64_t n, uint32_t& out) noexcept;

// Copies blocks of up to 2048 bytes from source to target until the source ends or a write fails: the last
// write's result (0 when all went well or nothing was read).
int32_t copyStream(DataStream& source, DataStream& target) noexcept;

// The text after the last path separator ("\" or "/"); a separator at the first position does not count; the
// whole path when there is none. Null for null.
const char* baseNameOfPath(const char* path) noexcept;

// Advances n times by the byte length held in the second 32-bit word of the current record.
const uint8_t* skipRecords(const uint8_t* record, int32_t n) noexcept;

bool isLineSpace(uint8_t byte) noexcept;          // tab, LF, CR or blank
bool isPlainText(const char* text) noexcept;      // every byte LF or 0x20..0x60
bool hasHighBitChars(const char* text) noexcept;  // a byte of 0x80 or above before the NUL
bool hasHighBitChars(const char* text, int32_t n) noexcept;
int32_t countDotLines(const char* text,
                      int32_t n) noexcept;  // lines (of the first n bytes) starting with "."
// ":", "A"-"Z", "_", "a"-"z", 0xC0-0xD6, 0xD8-0xF6, 0xF8-0xFF.
bool isNameStartChar(uint8_t byte) noexcept;

// Shift_JIS double-byte character <-> JIS X 0208 row and cell bytes, in place.
void sjisToJis(uint8_t& first, uint8_t& second) noexcept;
void jisToSjis(uint8_t& first, uint8_t& second) noexcept;
// `text` points at a half-width katakana byte and the byte after it; `first` holds the half-width byte on
// entry. `first` and `second` receive the full-width Shift_JIS character; true when the next byte was a sound
// mark that has been merged (the caller skips it).
bool combineHalfwidthKana(const uint8_t* text, uint8_t& first, uint8_t& second) noexcept;

}  // namespace dorvane::components
