#pragma once
// Checks shared by the schema tests of the data-item records: the shape of a schema file as its descriptors
// show it (names in declaration order, package, imports, no options), a complete timestamp on the wire, and
// the unknown-field and round-trip expectations that every record kind has to meet.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/protocol/wire_fixture.h"

namespace dorvane::velmora::testing {

// A complete timestamp; `second` varies it so that merges can be told apart.
inline Wire dateTimeWire(int second = 30) {
    return Wire().varint(1, 2025).varint(2, 11).varint(3, 4).varint(4, 13).varint(5, 45).varint(6, second);
}

// "name=number" for every field in declaration order, separated by spaces.
inline std::string fieldList(const google::protobuf::Descriptor* d) {
    std::string out;
    for (int i = 0; i < d->field_count(); ++i) {
        if (i) out += ' ';
        out += d->field(i)->name() + '=' + std::to_string(d->field(i)->number());
    }
    return out;
}

// "Name=number" for every value of an enum, in declaration order.
inline std::string valueList(const google::protobuf::EnumDescriptor* e) {
    std::string out;
    for (int i = 0; i < e->value_count(); ++i) {
        if (i) out += ' ';
        out += e->value(i)->name() + '=' + std::to_string(e->value(i)->number());
    }
    return out;
}

// The top-level declarations of a file: messages first in their order, then "enum X" in theirs.
inline std::string fileContents(const google::protobuf::FileDescriptor* f) {
    std::string out;
    for (int i = 0; i < f->message_type_count(); ++i)
        out += (out.empty() ? "" : " ") + f->message_type(i)->name();
    for (int i = 0; i < f->enum_type_count(); ++i) out += " enum " + f->enum_type(i)->name();
    return out;
}

// The nested message names of a message, in declaration order.
inline std::string nestedList(const google::protobuf::Descriptor* d) {
    std::string out;
    for (int i = 0; i < d->nested_type_count(); ++i) out += (i ? " " : "") + d->nested_type(i)->name();
    return out;
}

// No options and no explicit defaults in a message, its fields and its nested messages and enums.
inline void expectPlainMessage(const google::protobuf::DescriptorProto& m) {
    EXPECT_FALSE(m.has_options()) << m.name();
    for (const auto& field : m.field()) {
        EXPECT_FALSE(field.has_options()) << m.name() << "." << field.name();
        EXPECT_FALSE(field.has_default_value()) << m.name() << "." << field.name();
    }
    for (const auto& nested : m.nested_type()) expectPlainMessage(nested);
    for (const auto& e : m.enum_type()) EXPECT_FALSE(e.has_options()) << e.name();
}

// The file's own facts: proto2, its package, its imports in order, and no options at any level.
inline void expectFileHeader(const google::protobuf::FileDescriptor* f, const std::string& package,
                             const std::string& imports) {
    EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    EXPECT_EQ(f->package(), package);
    std::string deps;
    for (int i = 0; i < f->dependency_count(); ++i) deps += (i ? " " : "") + f->dependency(i)->name();
    EXPECT_EQ(deps, imports);
    EXPECT_FALSE(proto.has_options());
    for (const auto& m : proto.message_type()) expectPlainMessage(m);
    for (const auto& e : proto.enum_type()) EXPECT_FALSE(e.has_options()) << e.name();
}

// The message holds exactly one unknown field: a varint `number` with `value`.
inline void expectOnlyUnknownVarint(const google::protobuf::Message& m, int number, uint64_t value) {
    const auto& unknown = m.GetReflection()->GetUnknownFields(m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), number);
    ASSERT_EQ(unknown.field(0).type(), google::protobuf::UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown.field(0).varint(), value);
}

// `wire` must fail to parse as `Message` for want of required fields; returns the missing fields as the
// library names them ("fan.speed", "timestamp.year", comma-separated), or "<malformed>".
template <class Message>
std::string missingFields(const Wire& wire) {
    Message m;
    EXPECT_FALSE(m.ParseFromString(wire.bytes()));
    Message partial;
    if (!partial.ParsePartialFromString(wire.bytes())) return "<malformed>";
    return partial.InitializationErrorString();
}

// `wire` (in field-number order, any undeclared field placed last at each level) parses completely, and the
// parsed record, a copy of it and a record merged from it all serialise back to exactly the same bytes:
// declared fields in number order, unknown fields kept and written after them.
template <class Message>
void expectSurvivesUnchanged(const Wire& wire) {
    const std::string bytes = wire.bytes();
    Message parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.SerializeAsString(), bytes) << "parse and serialise";
    Message copy(parsed);
    EXPECT_EQ(copy.SerializeAsString(), bytes) << "copy";
    Message merged;
    merged.MergeFrom(parsed);
    EXPECT_EQ(merged.SerializeAsString(), bytes) << "merge into an empty record";
    Message again;
    ASSERT_TRUE(again.ParseFromString(copy.SerializeAsString()));
    EXPECT_EQ(again.SerializeAsString(), bytes) << "second round";
}

}  // namespace dorvane::velmora::testing
