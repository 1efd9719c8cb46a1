#pragma once
// The library's own small DER toolkit (X.690): bounded writers, appenders that grow a StringBuffer, OID text
// to DER and back, readers and an element walker over a sequence's contents, and the X.500 name encoder that
// goes through the module's bound CertStrToNameA. Whole certificates and requests are left to CryptoAPI.
//
// Limits: content of at most 65535 bytes (two length bytes), at most 256 arcs of 32 bits per OID. The first
// two arcs are joined as 40 x first + second and written in base 128 like every other arc; a joined value of
// 80 or more reads back as 2 and value - 80.
//
// Readers take their input from certificates, files and peers: every length is computed without overflow and
// checked against what is left before anything is skipped, copied or read, so bad input gives 446 or 447 and
// never a read outside the input. Codes: 0, 445 (a writer ran out of room, or content or an OID beyond the
// limits), 446 (malformed or does not fit), 447 (index past the end), 200 (no memory), 280 (name encoding
// failed). Never throws; no state of its own.

#include <cstddef>
#include <cstdint>

#include "components/runtime/module.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kDerNoRoom = 445;
inline constexpr int32_t kDerMalformed = 446;
inline constexpr int32_t kDerIndexPastEnd = 447;
inline constexpr int32_t kX500NameNotEncoded = 280;

inline constexpr uint8_t kDerInteger = 0x02;
inline constexpr uint8_t kDerBitString = 0x03;
inline constexpr uint8_t kDerOctetString = 0x04;
inline constexpr uint8_t kDerNull = 0x05;
inline constexpr uint8_t kDerOid = 0x06;
inline constexpr uint8_t kDerSequence = 0x30;
inline constexpr uint8_t kDerSet = 0x31;

inline constexpr uint32_t kDerMaxContent = 65535;
inline constexpr int32_t kDerMaxArcs = 256;

// --- Bounded writers: each writes at `out`, lowers `free` by what it wrote and returns the position after
// it; null (nothing written, `free` unchanged) when the room is short or the length passes kDerMaxContent.

// Below 128 one byte; 128 to 255 81 and one byte; 256 and above 82 and two bytes, big-endian.
uint8_t* derWriteLength(uint8_t* out, int32_t& free, uint32_t length) noexcept;
// The tag, then below 128 one length byte, else 82 and two bytes (also for 128 to 255).
uint8_t* derWriteHeader(uint8_t* out, int32_t& free, uint8_t tag, uint32_t length) noexcept;
// The tag, the arcs' content length and the content: 40 x arc0 + arc1, then each arc in base 128. Fewer than
// two arcs give the single content byte 0. More than kDerMaxArcs arcs are refused.
uint8_t* oidTextToDer(uint8_t* out, int32_t& free, uint8_t tag, const uint32_t* arcs, int32_t count) noexcept;

namespace der {

uint8_t* writeElement(uint8_t* out, int32_t& free, uint8_t tag, const void* content,
                      uint32_t length) noexcept;
// As writeElement; refused when the content is empty or its first byte (the unused-bit count) is above 7.
uint8_t* writeBitStringContent(uint8_t* out, int32_t& free, uint8_t tag, const void* content,
                               uint32_t length) noexcept;

// --- Appenders on a growing buffer: 0, 445 or 200. On failure the buffer keeps what it held before.

// One element; length -1 takes the text's own length.
int32_t appendElement(StringBuffer& buffer, uint8_t tag, const void* bytes, int32_t length) noexcept;
// A bit string of whole bytes: content = 0 (no unused bits) then the bytes; length -1 as above.
int32_t appendBitString(StringBuffer& buffer, uint8_t tag, const void* bytes, int32_t length) noexcept;
// The 32-bit value in the fewest two's-complement bytes (1 to 4).
int32_t appendInteger(StringBuffer& buffer, uint8_t tag, int32_t value) noexcept;
// The tag and a zero length (NULL with kDerNull).
int32_t appendEmpty(StringBuffer& buffer, uint8_t tag) noexcept;
// The OID of a dotted text: the decimal runs are the arcs and any other character separates them (two
// separators in a row give an arc 0, an empty text the single arc 0). An arc past 32 bits or more than
// kDerMaxArcs arcs give 445.
int32_t appendOid(StringBuffer& buffer, uint8_t tag, const char* text) noexcept;
// The whole present content becomes one element with `tag` (a 2-byte header below 128 bytes, else 4).
int32_t wrap(StringBuffer& buffer, uint8_t tag) noexcept;
// Replaces the buffer by the content of the element at its start and gives that element's tag; 446 (buffer
// unchanged) when no whole element starts it.
int32_t unwrap(StringBuffer& buffer, uint8_t* tag) noexcept;
// The low `count` (0 to 4) bytes of `value`, big-endian, without tag or length.
int32_t appendIntegerBytes(StringBuffer& buffer, uint32_t value, int32_t count) noexcept;

// --- Readers over [p, p + available).

struct Length {
    const uint8_t* next = nullptr;  // after the length octets
    uint32_t value = 0;
};
// A byte below 80 is the length; 81 to 84 give 1 to 4 big-endian bytes. False for 80, 85 and above, or when
// the length octets pass `available`.
bool readLength(const uint8_t* p, size_t available, Length& out) noexcept;

struct Header {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t length = 0;
};
// The element at `p`; false for a high tag number (low five bits all set), a bad length or content past
// `remaining`. On success `p` moves to the content and `remaining` drops by the header.
bool readHeader(const uint8_t*& p, size_t& remaining, Header& out) noexcept;
// A whole INTEGER element of 1 to 4 content bytes (or 5 whose first is 0), sign-extended; `p` and `remaining`
// move past it.
bool readSmallInteger(const uint8_t*& p, size_t& remaining, int32_t& value) noexcept;
// The arcs of OID content (at most kDerMaxArcs); false when empty, cut short, an arc needs more than 32 bits,
// or there are more arcs.
bool decodeOid(const uint8_t* content, size_t length, uint32_t* arcs, int32_t& count) noexcept;

// --- The element walker over a buffer holding a sequence's elements one after another: the element at
// `index` (0-based). 447 when fewer elements are there, 446 when one on the way is malformed or cut short.

int32_t getElement(const void* data, size_t length, int32_t index, StringBuffer& content,
                   uint8_t* tag = nullptr) noexcept;
int32_t getInteger(const void* data, size_t length, int32_t index, int32_t& value,
                   uint8_t* tag = nullptr) noexcept;
// The OID as "%u" arcs joined by "."; leading "." (0x2E) bytes of the buffer are skipped first.
int32_t getOid(const void* data, size_t length, int32_t index, StringBuffer& text,
               uint8_t* tag = nullptr) noexcept;

}  // namespace der

// The total size of the element at `p` (tag, length octets, content), or 0 when fewer than 2 bytes are there,
// the length octets are bad or the element runs past `available`.
size_t derElementLength(const uint8_t* p, size_t available) noexcept;
// The length octets at `p` (see der::readLength); none when refused.
inline bool derReadLength(const uint8_t* p, size_t available, der::Length& out) noexcept {
    return der::readLength(p, available, out);
}

// The DER of an X.500 name text (CERT_X500_NAME_STR syntax) through the module's bound CertStrToNameA into
// `out`: 0, 280 (the call failed or is not bound; `out` emptied) or 200.
int32_t encodeX500Name(const Module* module, const char* text, StringBuffer& out) noexcept;

}  // namespace dorvane::components
