/*
 * Turns the host's Get, Set, Do, CheckIndex and Config calls into calls of a derived component's
 * property and method tables, and turns the core's events into calls of the host's sink. Ids above
 * 10000 trade UTF-16 texts: a read converts the component's 8-bit answer into a cache slot per
 * property, while a write or method call converts the host's text into a local StringBuffer that
 * lives through the call. Every Set and Do result goes through the core's setErrorFromCode, except
 * an unknown property id on Set. attach must run before any event can reach the sink.
 */
#include "components/runtime/component_object.h"

#include <new>

#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// Answered when a text has no cache slot or cannot be converted, so the host always gets a
// readable empty UTF-16 string.
const char16_t kEmptyWide[1] = {0};

// Units of a converted text (its wide() holds the units and a terminator).
template <int N>
int32_t wideUnits(const BasicWideText<N>& text) noexcept {
    // The length counts bytes including a two-byte terminator: 6 bytes give 6 / 2 - 1 = 2 units.
    return text.wide().length() >= 2 ? text.wide().length() / 2 - 1 : 0;
}

// Normalises a property id: strips 20000 or 10000 and tells whether the UTF-16 form is asked for.
int32_t plainId(int32_t id, bool* wide, bool* raw) noexcept {
    *wide = false;
    *raw = false;
    // 20005 gives 5 with both flags set; 10005 gives 5 with only wide set; 20000 itself is not
    // above 20000 and becomes 10000 with wide set.
    if (id > 20000) {
        *wide = true;
        *raw = true;
        return id - 20000;
    }
    if (id > 10000) {
        *wide = true;
        return id - 10000;
    }
    return id;
}

}  // namespace

ComponentObject::ComponentObject(const ComponentDescriptor& descriptor, ComponentBase* core,
                                 ComponentEventSink sink, void* user) noexcept
    : descriptor_(descriptor), core_(core), sink_(sink), user_(user) {}

// The core is a member of the derived object and is already gone here: it is not touched.
ComponentObject::~ComponentObject() { delete[] propertyCaches_; }

int32_t ComponentObject::attach() noexcept {
    // A null core counts as a failed creation, so the object never works without one.
    if (!core_) return kOutOfMemory;
    // One slot per id from 0 to propertyCount inclusive, which is why the count is one higher than
    // the highest id.
    propertyCaches_ = new (std::nothrow) ShortWideText[size_t(descriptor_.propertyCount) + 1];
    if (!propertyCaches_) return kOutOfMemory;
    // The core raises events through this object only after the caches exist.
    core_->setEventListener(this);
    return kOk;
}

ShortWideText* ComponentObject::cacheFor(int32_t id) noexcept {
    // Ids beyond the descriptor's range get no slot; get then answers the empty UTF-16 text.
    if (!propertyCaches_ || id < 0 || id > descriptor_.propertyCount) return nullptr;
    return &propertyCaches_[id];
}

intptr_t ComponentObject::get(int32_t id, int32_t index, int32_t* outLength) noexcept {
    // Ids 0 and 2010 are answered before the id is normalised, so 10000 and 10000 + 2010 reach
    // getProperty instead.
    if (id == 0) return intptr_t(descriptor_.versionText);
    if (id == 2010) return core_->codePage();
    bool wide = false;
    bool raw = false;
    id = plainId(id, &wide, &raw);
    // Only the code is cleared; a successful read leaves 0 here, while the last error text stays
    // as it was.
    core_->setLastErrorCode(0);
    PropertyValue value;
    int32_t rc = getProperty(id, index, value);
    // An unknown id answers 0 and leaves the code at 0.
    if (rc == kUnknownId) return 0;
    if (rc == kIndexOutOfRange) {
        core_->setLastErrorCode(kIndexOutOfRange);
        value.kind = PropertyValue::Kind::Text;
        value.data = "";
        value.length = 0;
    }
    // Numbers go back as they are, in the narrow and the wide form alike.
    if (value.kind == PropertyValue::Kind::Int) return value.number;
    // A byte block that could not be made answers 0 and reports its failure code through the
    // length argument.
    if (value.kind == PropertyValue::Kind::Bytes && value.failure != 0) {
        if (outLength) *outLength = value.failure;
        return 0;
    }
    const char* data = value.data ? value.data : "";
    // A Text value gets -1, so outLength is only written for byte blocks.
    const int32_t length = value.kind == PropertyValue::Kind::Bytes ? value.length : -1;
    if (!wide) {
        if (length >= 0 && outLength) *outLength = length;
        return intptr_t(data);
    }
    // The converted text stays in this property's slot until the next wide read of the same
    // property replaces it.
    ShortWideText* cache = cacheFor(id);
    if (!cache) return intptr_t(kEmptyWide);
    if ((length >= 0 ? cache->text().assign(data, length) : cache->text().assignString(data)) != kOk)
        return 0;
    const char16_t* converted = cache->toWide(core_->codePage());
    if (!converted) return 0;
    // For a byte block the host receives the UTF-16 unit count, not the byte count.
    if (length >= 0 && outLength) *outLength = wideUnits(*cache);
    return intptr_t(converted);
}

int32_t ComponentObject::set(int32_t id, int32_t index, intptr_t value, int32_t length) noexcept {
    bool wide = false;
    bool raw = false;
    id = plainId(id, &wide, &raw);
    StringBuffer converted;
    // Ids above 20000 pass the host's value and length through unconverted.
    if (wide && !raw) {
        if (const int32_t rc =
                converted.fromWide(reinterpret_cast<const char16_t*>(value), core_->codePage());
            rc != kOk)
            return rc;
        value = intptr_t(converted.data());
        // The converted length includes the terminator, so "abc" has length 4 and goes to
        // setProperty as 3.
        length = converted.length() > 0 ? converted.length() - 1 : 0;  // without the converted terminator
    }
    const int32_t rc = setProperty(id, index, value, length);
    // Returned without finalising, so an unknown id leaves the last error untouched.
    if (rc == kUnknownId) return rc;
    return core_->setErrorFromCode(rc);
}

MethodShape ComponentObject::methodShape(int32_t) const noexcept { return {}; }

int32_t ComponentObject::checkPropertyIndex(int32_t, int32_t) noexcept { return 0; }

WideText& ComponentObject::methodAnswerCache(int32_t) noexcept { return methodCache_; }

int32_t ComponentObject::doMethod(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) noexcept {
    // Called from another thread than the owner's: the core's request alone, no error state, no answers.
    if (id != 0 && id == descriptor_.anyThreadInterruptMethod)
        return core_->interruptFromAnyThread(count > 0 && params ? int32_t(params[0]) : 0);
    // Methods have only the 10000 offset; there is no 20000 form here.
    bool wide = false;
    if (id > 10000) {
        id -= 10000;
        wide = true;
    }
    // Config is fixed as one text parameter that also carries the answer, whatever methodShape
    // says.
    const MethodShape shape = id == descriptor_.configMethod ? MethodShape{1u, 0} : methodShape(id);
    StringBuffer converted[kMaxMethodParams];
    int32_t convertedLengths[kMaxMethodParams] = {};
    intptr_t words[kMaxMethodParams] = {};
    // Counts are clamped to 0 .. kMaxMethodParams, so the arrays below are never overrun.
    if (count < 0) count = 0;
    if (count > kMaxMethodParams) count = kMaxMethodParams;
    if (!params) count = 0;
    for (int32_t i = 0; i < count; ++i) {
        words[i] = params[i];
        convertedLengths[i] = lengths ? lengths[i] : 0;
        // Non-text parameters and all narrow calls pass the host's word and length unchanged.
        if (!wide || !(shape.textParams & (1u << i))) continue;
        const auto* text = reinterpret_cast<const char16_t*>(params[i]);
        const int32_t units = lengths ? lengths[i] : 0;
        // With a unit count the converted length is used as is; without one the text is read to
        // its terminator, and the terminator is subtracted from the length.
        int32_t rc = units > 0 ? converted[i].fromWideN(text, units, core_->codePage())
                               : converted[i].fromWide(text, core_->codePage());
        if (rc != kOk) return rc;
        words[i] = intptr_t(converted[i].data());
        convertedLengths[i] =
            units > 0 ? converted[i].length() : (converted[i].length() > 0 ? converted[i].length() - 1 : 0);
    }
    int32_t rc;
    // A Config call without a parameter does nothing and succeeds.
    if (id == descriptor_.configMethod) {
        rc = count >= 1 ? config(words) : kOk;
    } else {
        rc = callMethod(id, count, words, convertedLengths);
    }
    // Text answers go back to the host (in UTF-16 for the wide form).
    if (shape.answerParam >= 0 && shape.answerParam < count) {
        const int32_t p = shape.answerParam;
        if (wide) {
            // words[p] now holds what the method or config left there, which points into component
            // memory.
            const char* answer = reinterpret_cast<const char*>(words[p]);
            WideText& cache = methodAnswerCache(id);
            if (cache.text().assignString(answer ? answer : "") == kOk) {
                const char16_t* w = cache.toWide(core_->codePage());
                params[p] = intptr_t(w ? w : kEmptyWide);
            } else {
                params[p] = intptr_t(kEmptyWide);
            }
        } else {
            params[p] = words[p];
        }
    }
    // Config results are finalised too, so an unknown configuration key gets its text here.
    return core_->setErrorFromCode(rc);
}

int32_t ComponentObject::checkIndex(int32_t id, int32_t index) noexcept {
    bool wide = false;
    bool raw = false;
    // The 10000 and 20000 offsets are stripped so that checkPropertyIndex sees the plain id.
    return checkPropertyIndex(plainId(id, &wide, &raw), index);
}

int32_t ComponentObject::config(intptr_t* params) noexcept {
    const char* text = reinterpret_cast<const char*>(params[0]);
    // Set first so that a parse failure still hands the host an empty answer.
    params[0] = intptr_t("");
    core_->clearError();
    ConfigRequest request;
    // Escapes are off: a backslash in a Config text stays a backslash.
    if (const int32_t rc = request.parse(text, false); rc != kOk) return rc;
    const char* answer = "";
    const int32_t rc = core_->configure(request, &answer);
    params[0] = intptr_t(answer ? answer : "");
    return rc;
}

int32_t ComponentObject::fireEvent(int32_t codePage, int32_t id, EventArg* args, int32_t count) noexcept {
    // Without a sink the result is 0 and reference flags keep their values.
    if (!sink_) return 0;
    if (count > kMaxEventArgs) count = kMaxEventArgs;
    intptr_t words[kMaxEventArgs] = {};
    int32_t lengths[kMaxEventArgs] = {};
    for (int32_t i = 0; i < count; ++i) {
        const EventArg& a = args[i];
        switch (a.kind) {
            case EventArg::Kind::Int:
            case EventArg::Kind::Int64:
                words[i] = a.value;
                break;
            case EventArg::Kind::Text:
                words[i] = a.value ? a.value : intptr_t("");
                break;
            case EventArg::Kind::Bytes:
                words[i] = a.value ? a.value : intptr_t("");
                lengths[i] = a.length;
                break;
            case EventArg::Kind::RefFlag:
                // The flag travels by value; whatever the sink leaves in this word is written back
                // at the end.
                words[i] = *reinterpret_cast<int32_t*>(a.value);
                break;
        }
    }
    int32_t result = sink_(user_, id, count, words, lengths);
    // Integers and flags keep their words from the first call, including any flag the sink already
    // changed there.
    if (result == kWideEventRequest) {
        // The UTF-16 texts live only until this function returns, so the sink must not keep their
        // pointers.
        WideText wideArgs[kMaxEventArgs];
        for (int32_t i = 0; i < count; ++i) {
            const EventArg& a = args[i];
            if (a.kind != EventArg::Kind::Text && a.kind != EventArg::Kind::Bytes) continue;
            const char* text = a.value ? reinterpret_cast<const char*>(a.value) : "";
            const int32_t rc = a.kind == EventArg::Kind::Text ? wideArgs[i].text().assignString(text)
                                                              : wideArgs[i].text().assign(text, a.length);
            const char16_t* w = rc == kOk ? wideArgs[i].toWide(codePage) : nullptr;
            words[i] = intptr_t(w ? w : kEmptyWide);
            // Byte lengths become UTF-16 unit counts, or 0 when the conversion failed.
            if (a.kind == EventArg::Kind::Bytes) lengths[i] = w ? wideUnits(wideArgs[i]) : 0;
        }
        result = sink_(user_, 10000 + id, count, words, lengths);
    }
    for (int32_t i = 0; i < count; ++i)
        if (args[i].kind == EventArg::Kind::RefFlag)
            *reinterpret_cast<int32_t*>(args[i].value) = int32_t(words[i]);
    return result;
}

}  // namespace dorvane::components
