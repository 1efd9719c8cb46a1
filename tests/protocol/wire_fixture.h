#pragma once
// Hand-built protocol-buffers wire messages for the schema tests: a message is a list of fields, each kept
// as its encoded bytes (tag and value), so a test can drop a field, repeat one or put them in any order and
// still write the bytes out by hand. Only the wire format is used here, never the generated classes, so a
// fixture checks the schema files rather than restating them.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::velmora::testing {

class Wire {
  public:
    // Wire type 0. Negative int32/int64 values go in as their 64-bit two's complement (ten bytes).
    Wire& varint(int field, uint64_t value) { return add(field, 0, encodeVarint(value)); }
    Wire& fixed64(int field, uint64_t value) { return add(field, 1, littleEndian(value, 8)); }
    Wire& fixed32(int field, uint32_t value) { return add(field, 5, littleEndian(value, 4)); }
    Wire& text(int field, std::string_view value) {
        return add(field, 2, encodeVarint(value.size()) + std::string(value));
    }
    Wire& message(int field, const Wire& value) { return text(field, value.bytes()); }
    Wire& packed(int field, std::initializer_list<uint64_t> values) {
        std::string body;
        for (uint64_t v : values) body += encodeVarint(v);
        return text(field, body);
    }

    std::string bytes() const {
        std::string out;
        for (const auto& f : fields_) out += f.bytes;
        return out;
    }
    // The same message with every occurrence of `field` removed.
    Wire without(int field) const {
        Wire w;
        for (const auto& f : fields_)
            if (f.number != field) w.fields_.push_back(f);
        return w;
    }
    // The same message followed by the fields of `other` (concatenated wire messages merge on parse).
    Wire then(const Wire& other) const {
        Wire w = *this;
        w.fields_.insert(w.fields_.end(), other.fields_.begin(), other.fields_.end());
        return w;
    }

    static std::string encodeVarint(uint64_t value) {
        std::string out;
        do {
            uint8_t b = value & 0x7F;
            value >>= 7;
            if (value) b |= 0x80;
            out.push_back(char(b));
        } while (value);
        return out;
    }

  private:
    struct Field {
        int number;
        std::string bytes;
    };
    Wire& add(int field, int wireType, const std::string& payload) {
        fields_.push_back({field, encodeVarint(uint64_t(field) << 3 | wireType) + payload});
        return *this;
    }
    static std::string littleEndian(uint64_t v, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out.push_back(char(v >> (8 * i)));
        return out;
    }
    std::vector<Field> fields_;
};

// Drops each field of `required` in turn and expects the parse to fail, then each of `optional` and expects
// it to succeed. `full` must hold every field named.
template <class Message>
void expectRequiredFields(const Wire& full, std::initializer_list<int> required,
                          std::initializer_list<int> optional) {
    {
        Message m;
        ASSERT_TRUE(m.ParseFromString(full.bytes())) << "the full fixture must parse";
    }
    for (int field : required) {
        Message m;
        EXPECT_FALSE(m.ParseFromString(full.without(field).bytes())) << "without required field " << field;
    }
    for (int field : optional) {
        Message m;
        EXPECT_TRUE(m.ParseFromString(full.without(field).bytes())) << "without optional field " << field;
    }
}

// Parses `known` followed by `unknown` (fields the schema does not declare) and expects the message to keep
// the unknown ones and write them out again, after the declared fields, byte for byte.
template <class Message>
void expectUnknownFieldsKept(const Wire& known, const Wire& unknown) {
    Message m;
    ASSERT_TRUE(m.ParseFromString(unknown.then(known).bytes()));
    EXPECT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
    const std::string out = m.SerializeAsString();
    const std::string tail = unknown.bytes();
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    Message again;
    ASSERT_TRUE(again.ParseFromString(out));
    EXPECT_EQ(again.SerializeAsString(), out);
}

}  // namespace dorvane::velmora::testing
