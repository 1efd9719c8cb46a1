#pragma once
// The small DER writer and reader behind the encoding half of the Windows layer (crypt_encode.cpp,
// crypt_sign.cpp); internal. The reader never reads outside the span it was given: every length is checked
// against what is left before it is used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace win32::der {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;

// Appends tag, length and content.
void append(Bytes& out, uint8_t tag, const uint8_t* content, size_t length);
inline void append(Bytes& out, uint8_t tag, const Bytes& content) {
    append(out, tag, content.data(), content.size());
}
Bytes element(uint8_t tag, const Bytes& content);
inline void appendRaw(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The content octets of an OID written as decimal arcs joined by single dots: at least two arcs, the first
// 0 to 2, the second below 40 under 0 and 1, every arc below 2^64. False for any other text.
bool oidContent(const char* text, Bytes& out);
// The dotted text of OID content octets; false when they are empty, truncated, not minimal or an arc does
// not fit 64 bits.
bool oidText(const uint8_t* content, size_t length, std::string& out);

// The INTEGER content of a little-endian two's-complement blob in the fewest bytes (empty gives 0).
Bytes integerContent(const uint8_t* littleEndian, size_t size);

struct Element {
    uint8_t tag = 0;
    const uint8_t* begin = nullptr;  // the tag byte
    size_t size = 0;                 // tag, length octets and content
    const uint8_t* content = nullptr;
    size_t length = 0;
};

// Walks the elements of a span one after another.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : at_(data), left_(size) {}
    explicit Reader(const Element& constructed) : Reader(constructed.content, constructed.length) {}
    // The next element; false (and nothing consumed) when what is left does not start with a whole one:
    // a high tag number, an indefinite or over-long length, content past the end.
    bool next(Element& out);
    // The next element, which must carry `tag`.
    bool next(uint8_t tag, Element& out) { return peekTag() == tag && next(out); }
    int peekTag() const { return left_ == 0 ? -1 : at_[0]; }
    bool atEnd() const { return left_ == 0; }

  private:
    const uint8_t* at_;
    size_t left_;
};

// Puts whole DER elements in the order a SET OF needs: ascending as octet strings. No element is a proper
// prefix of another (its length octets say where it ends), so the trailing zero padding of the rule never
// decides and a plain byte-wise comparison gives the same order.
void sortSetOf(std::vector<Bytes>& elements);

// True when the span is exactly one whole element.
bool isOneElement(const uint8_t* data, size_t size);

}  // namespace win32::der
