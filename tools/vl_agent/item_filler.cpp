/*
 * Walks a message's descriptor and sets each field through reflection to a random value of its C++
 * type, recursing into nested messages with a depth count. A PBDateTime is recognised by its full
 * name and set as a whole from a time of at most one day before the given time. It is not filled
 * field by field, so its fields stay a valid calendar time.
 */
#include "tools/vl_agent/item_filler.h"

#include "libs/protocol/pb_datetime_builder.h"

namespace dorvane::velmora::vlagent {

namespace gp = google::protobuf;

namespace {

// Schema messages do not nest themselves; the limit only guards against a future one that does.
constexpr int kMaxDepth = 8;

// Declared ahead because fill and fillField call each other.
void fillField(gp::Message& m, const gp::FieldDescriptor* f, AgentRandom& random, int64_t unixTime,
               int depth);

void fill(gp::Message& m, AgentRandom& random, int64_t unixTime, int depth) {
    if (m.GetDescriptor()->full_name() == "PBDateTime") {
        // Subtracting range(0, 86400) gives a time at most one day earlier than unixTime, never
        // later.
        setTimestamp(m, unixTime - random.range(0, 86400));
        // On about half the draws the msec field, looked up by name, also gets 0 to 999.
        if (random.chance(50)) {
            const auto* d = m.GetDescriptor();
            m.GetReflection()->SetInt32(&m, d->FindFieldByName("msec"), int32_t(random.range(0, 999)));
        }
        return;
    }
    // The PBDateTime case comes before this check, so timestamps are set at any depth. Other
    // messages past kMaxDepth nested levels are returned untouched.
    if (depth > kMaxDepth) return;
    const auto* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) fillField(m, d->field(i), random, unixTime, depth);
}

void fillField(gp::Message& m, const gp::FieldDescriptor* f, AgentRandom& random, int64_t unixTime,
               int depth) {
    const gp::Reflection* r = m.GetReflection();
    // Repeated fields get one or two appended entries. A singular field is set once, replacing any
    // earlier value.
    const int count = f->is_repeated() ? int(random.range(1, 2)) : 1;
    for (int k = 0; k < count; ++k) {
        const bool rep = f->is_repeated();
        switch (f->cpp_type()) {
            case gp::FieldDescriptor::CPPTYPE_INT32: {
                const auto v = int32_t(random.range(-1000, 100000));
                rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_INT64: {
                // The 2^40 bound keeps 64-bit values within range()'s int64_t arguments for both
                // the signed and the unsigned case.
                const auto v = random.range(-1000, int64_t(1) << 40);
                rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_UINT32: {
                const auto v = uint32_t(random.range(0, 1000000));
                rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_UINT64: {
                const auto v = uint64_t(random.range(0, int64_t(1) << 40));
                rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_DOUBLE: {
                // Decimals come from integers divided by 100, so they have at most two places; for
                // example, 123456 gives 1234.56.
                const double v = double(random.range(0, 1000000)) / 100.0;
                rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_FLOAT: {
                const float v = float(random.range(0, 100000)) / 100.0f;
                rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_BOOL: {
                const bool v = random.chance(50);
                rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_ENUM: {
                const auto* e = f->enum_type();
                // Picks by index among the declared values, so the result is always a value the
                // enum defines, even when its numbers have gaps.
                const auto* v = e->value(int(random.range(0, e->value_count() - 1)));
                rep ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_STRING: {
                // Bytes fields get 0 to 64 random bytes, so they may be empty; text fields get 4
                // to 48 of random text.
                const std::string v = f->type() == gp::FieldDescriptor::TYPE_BYTES
                                          ? random.bytes(size_t(random.range(0, 64)))
                                          : random.text(size_t(random.range(4, 48)));
                rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_MESSAGE:
                // Recurses with depth + 1; a repeated field gets a fresh element on each pass.
                fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), random, unixTime, depth + 1);
                break;
        }
    }
}

}  // namespace

void fillMessage(gp::Message& message, AgentRandom& random, int64_t unixTime) {
    fill(message, random, unixTime, 0);
}

void setTimestamp(gp::Message& dateTime, int64_t unixTime) {
    // CopyFrom replaces every field of dateTime with the built timestamp, so earlier values do not
    // survive.
    dateTime.CopyFrom(*toPBDateTime(unixTime, true));
}

}  // namespace dorvane::velmora::vlagent
