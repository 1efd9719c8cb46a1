// The longest parsable prefix of an envelope's bytes against the plain search it replaces (parse the first n
// bytes for every n from size - 1 down to 1): crafted payloads for each rule the parser applies (fields cut
// short, zero and end-group tags, groups, wire types that do not fit, unknown enum values, required fields
// and records, a message field completed by a later field of the same number), then seeded random payloads
// written from the schema's own descriptors and damaged at random.
#include "collector/ingest/parsable_prefix.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "pb_main.pb.h"

namespace {

namespace gp = google::protobuf;
using dorvane::velmora::PBData;
using dorvane::velmora::collector::longestParsablePrefix;

// The search the parser used to make: every prefix, the longest first.
size_t everyPrefix(const std::string& payload, PBData& envelope) {
    for (size_t n = payload.size() - 1; n >= 1 && n < payload.size(); --n)
        if (envelope.ParseFromArray(payload.data(), int(n))) return n;
    envelope.Clear();
    return 0;
}

// Checks one payload against the plain search; the prefix length found.
size_t expectSameAsEveryPrefix(const std::string& payload) {
    gp::LogSilencer silence;
    PBData expected, got;
    const size_t want = payload.empty() ? 0 : everyPrefix(payload, expected);
    const size_t have =
        longestParsablePrefix(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), got);
    EXPECT_EQ(have, want);
    if (have == want && want > 0) {
        EXPECT_EQ(got.SerializePartialAsString(), expected.SerializePartialAsString());
    }
    return want;
}

// Writes the wire format by hand, so that payloads may break its rules.
struct Wire {
    std::string bytes;
    Wire& varint(uint64_t v) {
        do {
            bytes += char((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
            v >>= 7;
        } while (v != 0);
        return *this;
    }
    Wire& tag(uint32_t number, uint32_t wireType) { return varint(uint64_t(number) << 3 | wireType); }
    Wire& text(uint32_t number, const std::string& s) {
        tag(number, 2).varint(s.size());
        bytes += s;
        return *this;
    }
    Wire& integer(uint32_t number, uint64_t v) { return tag(number, 0).varint(v); }
    Wire& message(uint32_t number, const Wire& content) { return text(number, content.bytes); }
    Wire& raw(const std::string& s) {
        bytes += s;
        return *this;
    }
};

Wire dateTime() {
    Wire w;
    for (uint32_t n = 1; n <= 6; ++n) w.integer(n, n);
    return w;
}
Wire header() { return Wire().text(1, "wks-1").text(2, "Workstations").integer(4, 7); }
Wire uptimeWithout(bool timestamp, bool current) {
    Wire w;
    if (timestamp) w.message(1, dateTime());
    if (current) w.integer(2, 300);
    return w;
}

struct CraftedCase {
    const char* name;
    std::string payload;
    size_t expected;  // the prefix that parses, as worked out by hand (checked against the plain search too)
};

TEST(ParsablePrefix, CraftedPayloadsFindWhatEveryPrefixFinds) {
    const std::string head = header().bytes;
    const Wire control = Wire().integer(1, 1).text(2, "t").text(3, "n");  // a whole performance control
    const std::string badEnum = Wire().integer(1, 99).text(2, "t").text(3, "n").bytes;
    const CraftedCase cases[] = {
        {"a dangling tag", head + "\x08", head.size()},
        {"the last field cut short", head + Wire().text(5, "agent").bytes.substr(0, 4), head.size()},
        {"no sequence number anywhere",
         Wire().text(1, "wks-1").text(2, "g").text(5, "agent").raw("\x08").bytes, 0},
        {"required fields last", Wire().text(5, "a").text(43, "9").raw(head).raw("\xFF").bytes,
         head.size() + 7},
        {"a zero tag", head + std::string(1, '\0') + Wire().text(5, "a").bytes, head.size()},
        {"an end-group tag", head + "\x0C" + Wire().text(5, "a").bytes, head.size()},
        {"wire type 6", head + "\x0E", head.size()},
        {"an unknown group, then a dangling tag",
         head + Wire().tag(1000, 3).integer(1, 5).tag(1001, 3).tag(1001, 4).tag(1000, 4).bytes + "\x08",
         head.size() + 10},
        {"a group closed by the wrong number", head + Wire().tag(1000, 3).tag(1001, 4).bytes, head.size()},
        {"hostname sent as a number", Wire().integer(1, 5).text(2, "g").integer(4, 1).raw("\x08").bytes, 0},
        {"a tag of five bytes wrapping to field 5, length-delimited",
         head + std::string("\xAA\x80\x80\x80\x10\x01x", 7) + "\x08", head.size() + 7},
        {"a tag of six bytes", head + std::string("\xAA\x80\x80\x80\x80\x00", 6), head.size()},
        {"a record missing a required field, then more fields",
         head + Wire().message(11, Wire().text(2, "t").text(3, "n")).text(5, "a").bytes + "\x08",
         head.size()},
        {"a whole record, then a dangling tag", head + Wire().message(11, control).bytes + "\x08",
         head.size() + 10},
        {"a record with an unknown enum value in a required field",
         head + Wire().message(11, Wire().raw(badEnum)).bytes + "\x08", head.size()},
        {"uptime completed by a second field of its number",
         head +
             Wire()
                 .message(23, uptimeWithout(true, false))
                 .text(5, "a")
                 .message(23, uptimeWithout(false, true))
                 .bytes +
             "\x08",
         head.size() + 26},
        {"uptime left incomplete after a complete prefix",
         head + Wire().text(5, "a").message(23, uptimeWithout(true, false)).text(43, "v").bytes + "\x08",
         head.size() + 3},
        {"uptime's time stamp completed by a third field of its number",
         head +
             Wire()
                 .message(23, uptimeWithout(false, true))
                 .message(23, Wire().message(1, Wire().integer(1, 2024)))
                 .message(
                     23, Wire().message(
                             1, Wire().integer(2, 1).integer(3, 1).integer(4, 1).integer(5, 1).integer(6, 1)))
                 .bytes +
             "\x08",
         head.size() + 29},
        {"uptime's time stamp merged from a later field",
         head + Wire().message(23, uptimeWithout(true, true)).text(5, "a").bytes +
             Wire().message(23, Wire().message(1, Wire().integer(7, 1))).bytes + "\x08",
         head.size() + 30},
        {"packed and unpacked processed flags",
         head + Wire().tag(6, 2).varint(3).raw(std::string("\x01\x00\x01", 3)).integer(6, 1).bytes + "\x08",
         head.size() + 7},
        {"packed flags cut inside", head + Wire().tag(6, 2).varint(2).raw("\x81").bytes, head.size()},
    };
    for (const CraftedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expectSameAsEveryPrefix(c.payload), c.expected);
    }
}

// Random payloads from the schema: each message type's fields, required ones now and then left out, optional
// message fields now and then sent twice (they merge), a wire type that does not fit or an unknown field with
// a group here and there, enum values inside and outside their type; then cut, flipped, or given garbage.
class RandomPayloads {
  public:
    explicit RandomPayloads(uint32_t seed) : rng_(seed) {}

    std::string next() {
        std::string payload = message(PBData::descriptor(), 0).bytes;
        switch (pick(6)) {
            case 0:
                payload.resize(pick(payload.size() + 1));
                break;
            case 1:
                if (!payload.empty()) payload[pick(payload.size())] ^= char(1 + pick(255));
                break;
            case 2:
                for (size_t n = pick(4) + 1; n > 0; --n) payload += char(pick(256));
                break;
            case 3:
                payload.insert(pick(payload.size() + 1), 1, char(pick(256)));
                break;
            default:
                break;
        }
        return payload;
    }

  private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return int(pick(100)) < percent; }

    Wire message(const gp::Descriptor* type, int depth) {
        std::vector<Wire> fields;
        for (int i = 0; i < type->field_count(); ++i) {
            const gp::FieldDescriptor* f = type->field(i);
            const bool isMessage = f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
            if (isMessage && depth >= 3) continue;
            size_t count = 0;
            if (f->is_required())
                count = chance(96) ? 1 : 0;
            else if (f->is_repeated())
                count = chance(25) ? 1 + pick(2) : 0;
            else
                count = chance(15) ? (isMessage && chance(40) ? 2 : 1) : 0;
            // The envelope's many repeated records stay few, so that payloads stay short.
            if (depth == 0 && isMessage && f->is_repeated() && !chance(20)) count = 0;
            for (size_t k = 0; k < count; ++k) fields.push_back(field(f, depth));
        }
        if (chance(10)) fields.push_back(unknown());
        std::shuffle(fields.begin(), fields.end(), rng_);
        Wire out;
        for (const Wire& w : fields) out.raw(w.bytes);
        return out;
    }

    Wire field(const gp::FieldDescriptor* f, int depth) {
        Wire w;
        const uint32_t n = uint32_t(f->number());
        if (chance(4)) return w.integer(n, pick(300));  // a wire type that may not fit
        switch (f->cpp_type()) {
            case gp::FieldDescriptor::CPPTYPE_MESSAGE:
                return w.message(n, message(f->message_type(), depth + 1));
            case gp::FieldDescriptor::CPPTYPE_STRING:
                return w.text(n, std::string(pick(6), char('a' + pick(26))));
            case gp::FieldDescriptor::CPPTYPE_FLOAT:
                return w.tag(n, 5).raw(std::string(4, char(pick(256))));
            case gp::FieldDescriptor::CPPTYPE_DOUBLE:
                return w.tag(n, 1).raw(std::string(8, char(pick(256))));
            case gp::FieldDescriptor::CPPTYPE_ENUM: {
                const gp::EnumDescriptor* e = f->enum_type();
                return w.integer(n, chance(80)
                                        ? uint64_t(e->value(int(pick(size_t(e->value_count()))))->number())
                                        : 77 + pick(3));
            }
            default:
                if (f->is_repeated() && chance(30)) {  // packed
                    Wire values;
                    for (size_t k = pick(3) + 1; k > 0; --k) values.varint(pick(3));
                    return w.text(n, values.bytes);
                }
                return w.integer(n, chance(10) ? ~uint64_t(0) - pick(5) : pick(1000));
        }
    }

    Wire unknown() {
        Wire w;
        const uint32_t n = 900 + uint32_t(pick(50));
        if (chance(50)) return w.text(n, "unknown");
        return w.tag(n, 3).integer(1, 5).tag(n + 1, 3).tag(n + 1, 4).tag(n, 4);
    }

    std::mt19937 rng_;
};

TEST(ParsablePrefix, RandomPayloadsFindWhatEveryPrefixFinds) {
    int parsed = 0, none = 0;
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        RandomPayloads payloads(seed);
        const std::string payload = payloads.next();
        if (payload.size() > 600) continue;
        SCOPED_TRACE(seed);
        (expectSameAsEveryPrefix(payload) > 0 ? parsed : none) += 1;
        if (HasFailure()) break;
    }
    // Both outcomes come up often enough to mean something.
    EXPECT_GT(parsed, 300) << none;
    EXPECT_GT(none, 300) << parsed;
}

}  // namespace
