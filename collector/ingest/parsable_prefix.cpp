#include "collector/ingest/parsable_prefix.h"

#include <climits>
#include <map>
#include <memory>
#include <vector>

namespace dorvane::velmora::collector {
namespace {

namespace gp = google::protobuf;

// Deeper nesting than the parser's recursion limit (100) fails the parse anyway; the walk gives up later.
constexpr int kMaxGroupDepth = 200;

// One field of the wire format: its bytes [begin, end) and, for a length-delimited field or a group, its
// content [contentBegin, contentEnd).
struct WireField {
    uint32_t number = 0;
    uint32_t wireType = 0;
    size_t begin = 0, end = 0;
    size_t contentBegin = 0, contentEnd = 0;
};

// A varint of at most `maxBytes` bytes (10 for values; the parser reads a tag from at most 5 and keeps its
// low 32 bits).
bool readVarint(const uint8_t* data, size_t& at, size_t end, uint64_t& value, int maxBytes = 10) {
    value = 0;
    for (int shift = 0; shift < 7 * maxBytes && at < end; shift += 7) {
        const uint8_t byte = data[at++];
        if (shift < 64) value |= uint64_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Reads the field at `at`; false where no field of this level can be delimited there (the bytes end inside
// it, an impossible wire type or field number, an end-group tag, or a group that does not close). The parser
// fails on each of these too, so no prefix that reaches past `at` parses.
bool readField(const uint8_t* data, size_t at, size_t end, WireField& f, int depth = 0) {
    f.begin = at;
    uint64_t value = 0;
    if (!readVarint(data, at, end, value, 5)) return false;
    const uint32_t tag = uint32_t(value);
    if ((tag >> 3) == 0) return false;
    f.number = tag >> 3;
    f.wireType = tag & 7;
    switch (f.wireType) {
        case 0:
            if (!readVarint(data, at, end, value)) return false;
            break;
        case 1:
            if (end - at < 8) return false;
            at += 8;
            break;
        case 2:
            if (!readVarint(data, at, end, value) || value > end - at) return false;
            f.contentBegin = at;
            at += size_t(value);
            f.contentEnd = at;
            break;
        case 3: {  // a group: fields up to the end-group tag of the same number
            if (depth >= kMaxGroupDepth) return false;
            f.contentBegin = at;
            for (;;) {
                if (at >= end) return false;
                const size_t tagAt = at;
                uint64_t inner = 0;
                if (!readVarint(data, at, end, inner, 5)) return false;
                if ((uint32_t(inner) & 7) == 4) {
                    if ((uint32_t(inner) >> 3) != f.number) return false;
                    f.contentEnd = tagAt;
                    break;
                }
                WireField nested;
                if (!readField(data, tagAt, end, nested, depth + 1)) return false;
                at = nested.end;
            }
            break;
        }
        case 5:
            if (end - at < 4) return false;
            at += 4;
            break;
        default:  // 4 (end group) outside a group, 6 and 7
            return false;
    }
    f.end = at;
    return true;
}

// Whether the fields given so far to one message of a type make an initialized message: its required fields
// set, every record of its repeated message fields initialized, and each of its set message fields
// initialized, which a later field of the same number can still change (it merges into the same message), so
// those are followed by trackers of their own.
class InitTracker {
  public:
    explicit InitTracker(const gp::Message& prototype)
        : probe_(prototype.New()), type_(prototype.GetDescriptor()), seenRequired_(type_->field_count()) {
        for (int i = 0; i < type_->field_count(); ++i)
            missingRequired_ += type_->field(i)->is_required() ? 1 : 0;
    }

    bool initialized() const { return missingRequired_ == 0 && !badRecord_ && uninitializedChildren_ == 0; }

    // Takes the field `f` of `data`, one of this message's own fields; false when it does not parse.
    bool add(const uint8_t* data, const WireField& f) {
        probe_->Clear();
        if (f.end - f.begin > size_t(INT_MAX) ||
            !probe_->ParsePartialFromArray(data + f.begin, int(f.end - f.begin)))
            return false;
        const gp::FieldDescriptor* field = type_->FindFieldByNumber(int(f.number));
        if (field == nullptr) return true;  // an unknown field changes nothing that initialization looks at
        const gp::Reflection* reflection = probe_->GetReflection();
        if (field->is_repeated()) {
            if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE)
                for (int i = 0; i < reflection->FieldSize(*probe_, field); ++i)
                    badRecord_ =
                        badRecord_ || !reflection->GetRepeatedMessage(*probe_, field, i).IsInitialized();
            return true;
        }
        // Not set by a field of the right number: its wire type or enum value did not fit, so it went to the
        // unknown fields.
        if (!reflection->HasField(*probe_, field)) return true;
        if (field->is_required() && !seenRequired_[size_t(field->index())]) {
            seenRequired_[size_t(field->index())] = true;
            --missingRequired_;
        }
        if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) addToChild(data, f, field);
        return true;
    }

  private:
    // The content of a set message field merges into that field's message: its fields go to its tracker.
    void addToChild(const uint8_t* data, const WireField& f, const gp::FieldDescriptor* field) {
        std::unique_ptr<InitTracker>& child = children_[field->index()];
        const bool wasInitialized = !child || child->initialized();
        if (!child)
            child = std::make_unique<InitTracker>(probe_->GetReflection()->GetMessage(*probe_, field));
        WireField nested;
        for (size_t at = f.contentBegin; at < f.contentEnd; at = nested.end) {
            // The whole field parsed, so its content is fields the walk delimits and parses; should one not
            // be, the message counts as never initialized, which at worst leaves a prefix untried.
            if (!readField(data, at, f.contentEnd, nested) || !child->add(data, nested)) {
                child->badRecord_ = true;
                break;
            }
        }
        const bool isInitialized = child->initialized();
        if (wasInitialized && !isInitialized) ++uninitializedChildren_;
        if (!wasInitialized && isInitialized) --uninitializedChildren_;
    }

    std::unique_ptr<gp::Message> probe_;  // holds one field at a time
    const gp::Descriptor* type_;
    std::vector<bool> seenRequired_;  // by field index
    int missingRequired_ = 0;
    bool badRecord_ = false;  // a record of a repeated message field is not initialized; stays so
    std::map<int, std::unique_ptr<InitTracker>> children_;  // set message fields, by field index
    int uninitializedChildren_ = 0;
};

}  // namespace

size_t longestParsablePrefix(const uint8_t* data, size_t size, gp::Message& message) {
    // The ends of the top-level fields after which the message is initialized, in order.
    std::vector<size_t> ends;
    {
        InitTracker tracker(message);
        WireField f;
        for (size_t at = 0; at < size && readField(data, at, size, f) && tracker.add(data, f); at = f.end)
            if (tracker.initialized() && f.end < size) ends.push_back(f.end);
    }
    for (auto end = ends.rbegin(); end != ends.rend(); ++end)
        if (*end <= size_t(INT_MAX) && message.ParseFromArray(data, int(*end))) return *end;
    message.Clear();
    return 0;
}

}  // namespace dorvane::velmora::collector
