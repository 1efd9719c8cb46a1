/*
 * Drives a component object through its outward frame (get, set, doMethod, checkIndex and attach)
 * on a TestObject whose overrides answer from a TestCore holding plain fields. Ids of 10000 and
 * above ask for the UTF-16 form of a property, method or event, so the tests switch the core's
 * code page to 65001 (UTF-8) before using them. Error state lives in the core and is read back
 * through the object, so each test checks both the return value and lastErrorCode or lastError.
 * Events travel from TestCore::raise to recordingSink, which copies every delivery into a Recorder
 * for later checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/runtime/component_object.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// A small core and component object that exercise the frame: an integer property (1), a text (2), a byte
// block (3), a text indexed 0..2 (4); method 3 fails with its parameter as the code, method 4 raises event 1
// (a number, a text, bytes and a flag by reference), method 5 echoes its text parameter as an answer.
class TestCore : public ComponentBase {
  public:
    int32_t number = 7;
    // Held as UTF-8 bytes; with code page 65001 the wide property ids must hand back the UTF-16
    // text the tests compare with.
    std::string text = "h\xc3\xa9llo";
    // Three bytes with a NUL in the middle, so any path that measured it as a C string would lose
    // the last byte.
    std::string bytes = std::string("a\0b", 3);
    // Passed to the event by address; raise resets it to 1 before each event, so a change made by
    // the sink shows in EventFiring.
    int32_t acceptFlag = 1;
    // Whatever raiseEvent returned for the last event; stays 0 if no event was raised.
    int32_t lastEventResult = 0;
    int32_t bytesFailure = 0;  // the code property 3 reports when its bytes cannot be made

    int32_t configure(const ConfigRequest& r, const char** answer) noexcept override {
        // nameIs ignores case, so "NUMBER" in ConfigMethod lands here as well as "Number".
        if (r.nameIs("Number")) {
            // A query answers with the current number as text; a set stores the parsed value, so
            // "Number= 42 " later reads back as "42".
            if (r.query) return answerInt(number, answer);
            number = r.intValue();
            return 0;
        }
        // Names this override does not know, such as CodePage and CharsetMode, go to the base,
        // which answers -1 and "Unknown config setting." for names it does not know either.
        return ComponentBase::configure(r, answer);
    }
    void raise() {
        acceptFlag = 1;
        // Four arguments in order: an integer, the core's text, its three bytes with their
        // explicit length, and the flag by address; the sink sees them as params[0] to params[3].
        EventArg args[] = {EventArg::integer(5), EventArg::text(text.c_str()),
                           EventArg::bytes(bytes.data(), int32_t(bytes.size())), EventArg::flag(&acceptFlag)};
        lastEventResult = raiseEvent(1, args, 4);
    }
};

const ComponentDescriptor kTestDescriptor = {ComponentKind::IPDaemon, kPlainEditionVersion, 2, 4};

class TestObject : public ComponentObject {
  public:
    TestObject(ComponentEventSink sink, void* user) : ComponentObject(kTestDescriptor, &core, sink, user) {}
    TestCore core;

  protected:
    // Fills PropertyValue for the frame, which converts it to the caller's form; a set failure
    // field or a returned error code lets the frame decide what the caller receives.
    int32_t getProperty(int32_t id, int32_t index, PropertyValue& out) noexcept override {
        switch (id) {
            case 1:
                // Only the number is set, so the value keeps its default kind and get(1, ...)
                // returns 7 directly.
                out.number = core.number;
                return 0;
            case 2:
                out.kind = PropertyValue::Kind::Text;
                out.data = core.text.c_str();
                return 0;
            case 3:
                out.kind = PropertyValue::Kind::Bytes;
                out.data = core.bytes.data();
                out.length = int32_t(core.bytes.size());
                // A non-zero failure makes the frame return no data and hand the code back through
                // the length, as the test for ids 3, 10003 and 20003 checks.
                out.failure = core.bytesFailure;
                return 0;
            case 4:
                // The frame turns this into an empty text result with last error code 432, as
                // IndexedPropertyOutOfRange expects.
                if (index < 0 || index > 2) return kIndexOutOfRange;
                out.kind = PropertyValue::Kind::Text;
                out.data = "indexed";
                return 0;
        }
        return kUnknownId;
    }
    int32_t setProperty(int32_t id, int32_t, intptr_t value, int32_t length) noexcept override {
        // An unknown id returns before clearError, so the previous error (55 in SetConventions)
        // survives; the frame then reports -1.
        if (id < 1 || id > 3) return kUnknownId;
        core.clearError();
        switch (id) {
            case 1:
                // value carries either an integer or, for ids 2 and 3, a pointer already converted
                // by the frame to the narrow form.
                core.number = int32_t(value);
                return 0;
            case 2:
                core.text = reinterpret_cast<const char*>(value);
                return 0;
            case 3:
                // length, not a NUL, bounds the bytes, so embedded NULs survive.
                core.bytes.assign(reinterpret_cast<const char*>(value), size_t(length));
                return 0;
        }
        return kUnknownId;
    }
    MethodShape methodShape(int32_t id) const noexcept override {
        // Only method 5 reports a non-default shape; the UTF-16 call 10005 relies on it to have
        // its text parameter converted in and back out, since callMethod does nothing for id 5 and
        // the echo is the untouched parameter.
        if (id == 5) return {1u, 0};
        return {};
    }
    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t*) noexcept override {
        core.clearError();
        // The parameter itself becomes the result; the frame then finds no text set and fills one
        // from the code, so 10061 gives "[10061] Connection refused".
        if (id == 3 && count == 1) return int32_t(params[0]);
        // Raising happens inside the call, so the sink has run before doMethod returns.
        if (id == 4) core.raise();
        return 0;
    }
    int32_t checkPropertyIndex(int32_t id, int32_t index) noexcept override {
        // Separate from getProperty: 280 only for id 4 with an index outside 0..2, 0 for every
        // other id and index.
        return id == 4 && (index < 0 || index > 2) ? 280 : 0;
    }
};

// One captured call to the sink, copied during the call so later checks do not depend on the
// frame's arrays.
struct Delivery {
    int32_t id;
    int32_t count;
    std::vector<intptr_t> words;
    std::vector<int32_t> lengths;
    std::string text;     // parameter 1 (8-bit, or UTF-8 of the UTF-16 form)
    std::u16string wide;  // parameter 1 in the UTF-16 delivery
    // Parameter 2 in the UTF-16 delivery, read with lengths[2] units because the bytes may contain
    // NULs.
    std::u16string wideBytes;
};

struct Recorder {
    std::vector<Delivery> deliveries;
    int32_t answer = 0;       // result of the first delivery
    int32_t flagOnWide = -1;  // set the by-reference flag to this in the UTF-16 delivery
};

// Ids below 10000 are the plain delivery, whose params[1] is 8-bit text; ids from 10000 on are the
// UTF-16 delivery, read as wide text and wide bytes. Only the plain delivery returns
// Recorder::answer, so an answer of -10000 asks the frame for a second, UTF-16 delivery, which
// itself answers 0.
int32_t recordingSink(void* user, int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    auto* r = static_cast<Recorder*>(user);
    Delivery d{id,
               count,
               std::vector<intptr_t>(params, params + count),
               std::vector<int32_t>(lengths, lengths + count),
               {},
               {},
               {}};
    if (id < 10000) {
        d.text = reinterpret_cast<const char*>(params[1]);
    } else {
        d.wide = reinterpret_cast<const char16_t*>(params[1]);
        d.wideBytes.assign(reinterpret_cast<const char16_t*>(params[2]), size_t(lengths[2]));
        // Writing params[3] is how the sink changes the by-reference flag; EventFiring expects the
        // frame to copy the new word back into acceptFlag.
        if (r->flagOnWide >= 0) params[3] = r->flagOnWide;
    }
    r->deliveries.push_back(d);
    return id < 10000 ? r->answer : 0;
}

TEST(ComponentFrame, VersionCodePageAndWideProperties) {
    TestObject object(nullptr, nullptr);
    ASSERT_EQ(object.attach(), 0);
    // Property id 0 gives a fixed version text and id 2010 gives 0 here; ids 1 and 2 come straight
    // from getProperty.
    EXPECT_STREQ(reinterpret_cast<const char*>(object.get(0, 0, nullptr)), "QUILLNET_VERSION_9_0_5329");
    EXPECT_EQ(object.get(2010, 0, nullptr), 0);
    EXPECT_EQ(object.get(1, 0, nullptr), 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(object.get(2, 0, nullptr)), "h\xc3\xa9llo");

    object.core.setCodePage(65001);
    // Both 10002 and 20002 ask for property 2 in UTF-16; the UTF-8 bytes of core.text must arrive
    // as the wide text on the right.
    for (int32_t id : {10002, 20002}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(object.get(id, 0, nullptr))),
                  u"h\u00e9llo");
    }
    int32_t length = -1;
    const auto* raw = reinterpret_cast<const char*>(object.get(3, 0, &length));
    EXPECT_EQ(std::string(raw, size_t(length)), std::string("a\0b", 3));
    // The 10003 form widens each byte to one UTF-16 unit, so length stays 3 and the NUL in the
    // middle survives.
    const auto* wide = reinterpret_cast<const char16_t*>(object.get(10003, 0, &length));
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"a\0b", 3));
    // Through get an unknown id gives 0 rather than an error value.
    EXPECT_EQ(object.get(99, 0, nullptr), 0);  // unknown id
}

TEST(ComponentFrame, BytesThatCannotBeMadeGiveNoValueAndTheCodeAsLength) {
    TestObject object(nullptr, nullptr);
    ASSERT_EQ(object.attach(), 0);
    // Every form gives a null result and carries kOutOfMemory as the length, so a failure is not
    // mistaken for an empty value.
    object.core.bytesFailure = kOutOfMemory;
    for (int32_t id : {3, 10003, 20003}) {
        SCOPED_TRACE(id);
        int32_t length = -1;
        EXPECT_EQ(object.get(id, 0, &length), 0);
        EXPECT_EQ(length, kOutOfMemory);
    }
    // Without a length pointer the failure still gives 0 and nothing is written.
    EXPECT_EQ(object.get(3, 0, nullptr), 0);
}

TEST(ComponentFrame, IndexedPropertyOutOfRange) {
    TestObject object(nullptr, nullptr);
    ASSERT_EQ(object.attach(), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(object.get(4, 1, nullptr)), "indexed");
    EXPECT_EQ(object.lastErrorCode(), 0);
    // An out-of-range index gives an empty text, not null, and sets the error code; checkIndex
    // then applies the object's own range rule.
    EXPECT_STREQ(reinterpret_cast<const char*>(object.get(4, 3, nullptr)), "");
    EXPECT_EQ(object.lastErrorCode(), 432);
    EXPECT_EQ(object.checkIndex(4, 3), 280);
    EXPECT_EQ(object.checkIndex(4, 0), 0);
    EXPECT_EQ(object.checkIndex(1, 99), 0);
}

TEST(ComponentFrame, SetConventions) {
    TestObject object(nullptr, nullptr);
    ASSERT_EQ(object.attach(), 0);
    // A preset error lets the next line show that a set with an unknown id leaves it alone.
    object.core.setLastErrorCode(55);
    EXPECT_EQ(object.set(42, 0, 1, 0), -1);  // unknown: nothing else changes
    EXPECT_EQ(object.lastErrorCode(), 55);
    EXPECT_EQ(object.set(1, 0, 12, 0), 0);
    EXPECT_EQ(object.core.number, 12);
    EXPECT_EQ(object.lastErrorCode(), 0);

    object.core.setCodePage(65001);
    // 10002 takes UTF-16 text and converts it with the code page to the narrow string the setter
    // stores.
    EXPECT_EQ(object.set(10002, 0, intptr_t(u"gr\u00fc\u00df"), 0), 0);
    EXPECT_EQ(object.core.text, "gr\xc3\xbc\xc3\x9f");
    const char raw[] = {'x', 0, 'y'};
    // The 20003 form of bytes is not converted: three bytes in, the same three stored.
    EXPECT_EQ(object.set(20003, 0, intptr_t(raw), 3), 0);  // passed on unchanged
    EXPECT_EQ(object.core.bytes, std::string(raw, 3));

    object.core.setCodePage(123456);  // unknown code page: the conversion fails before the setter runs
    EXPECT_EQ(object.set(10002, 0, intptr_t(u"abc"), 0), kCodePageFailed);
    EXPECT_EQ(object.core.text, "gr\xc3\xbc\xc3\x9f");
}

TEST(ComponentFrame, ErrorFinalisation) {
    struct Case {
        const char* name;
        const char* presetText;
        int32_t code;
        const char* text;
    };
    // Each row: a preset text, a code and the last error text the core should end with.
    const Case cases[] = {
        {"success leaves no text", "", 0, ""},
        {"winsock code", "", 10061, "[10061] Connection refused"},
        {"unknown code", "", 12345, "[12345] (no description available)"},
        {"interrupted", "", 301, "Interrupted."},
        {"out of memory", "", 200, "Out of memory."},
        {"own text stays", "Timeout.", 301, "Timeout."},
        {"misspelt row kept", "", 10066, "[10066] Directory not empt"},
        {"last row", "", 11004, "[11004] Valid name, no data record (check DNS setup)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCore core;
        core.setErrorText(c.presetText);
        // setErrorFromCode returns its code, keeps a preset text, and otherwise fills text from
        // its table or as "[code] (no description available)"; code 0 leaves the text empty.
        EXPECT_EQ(core.setErrorFromCode(c.code), c.code);
        EXPECT_STREQ(core.lastErrorText(), c.text);
        EXPECT_EQ(core.lastErrorCode(), c.code);
    }
    // Through Do: the method sets no text of its own.
    TestObject object(nullptr, nullptr);
    ASSERT_EQ(object.attach(), 0);
    // Method 3 returns params[0] as its result, so the frame must produce the error text itself.
    intptr_t params[] = {10061};
    EXPECT_EQ(object.doMethod(3, 1, params, nullptr), 10061);
    EXPECT_STREQ(object.lastError(), "[10061] Connection refused");
    EXPECT_EQ(object.lastErrorCode(), 10061);

    TestCore builders;
    // The number is printed in hex between the two texts.
    builders.setErrorTextWithCode("Could not set QOS parameters on socket (error ", 0x2740, ").");
    EXPECT_STREQ(builders.lastErrorText(), "Could not set QOS parameters on socket (error 0x2740).");
}

TEST(ComponentFrame, ConfigMethod) {
    TestObject object(nullptr, nullptr);
    ASSERT_EQ(object.attach(), 0);
    struct Case {
        const char* text;
        int32_t result;
        const char* answer;
        const char* errorText;
    };
    // Each row: request text, result, the answer written back into params[0], and the expected
    // last error text; a successful query copies its answer into lastError too, and a set answers
    // with an empty text.
    const Case cases[] = {
        {"CodePage", 0, "0", "0"},
        {"CodePage=0x3A4", 0, "", ""},
        {"codepage", 0, "932", "932"},
        {"CharsetMode=1", 0, "", ""},
        {"CharsetMode", 0, "1", "1"},
        {"Number= 42 ", 0, "", ""},
        {"NUMBER", 0, "42", "42"},
        {"Foo=1", -1, "", "Unknown config setting."},
        {"Foo", -1, "", "Unknown config setting."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared each time so one row's error text does not leak into the next.
        object.core.clearError();
        intptr_t params[] = {intptr_t(c.text)};
        EXPECT_EQ(object.doMethod(2, 1, params, nullptr), c.result);
        // The frame replaces params[0] with a pointer to its answer text.
        EXPECT_STREQ(reinterpret_cast<const char*>(params[0]), c.answer);
        EXPECT_STREQ(object.lastError(), c.errorText);
        EXPECT_EQ(object.lastErrorCode(), c.result);
    }
    EXPECT_EQ(object.core.codePage(), 932);

    // The UTF-16 form of a method: text parameters in, the text answer out.
    object.core.setCodePage(65001);
    // Method 10002 is the UTF-16 form of config method 2: the name goes in as UTF-16, and the "42"
    // answer comes back as UTF-16 in params[0].
    intptr_t params[] = {intptr_t(u"Number")};
    EXPECT_EQ(object.doMethod(10002, 1, params, nullptr), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(params[0])), u"42");
    intptr_t echo[] = {intptr_t(u"\u00e9t\u00e9")};
    EXPECT_EQ(object.doMethod(10005, 1, echo, nullptr), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(echo[0])), u"\u00e9t\u00e9");
}

TEST(ComponentFrame, EventFiring) {
    struct Case {
        const char* name;
        int32_t answer;
        int32_t flagOnWide;
        size_t deliveries;
        int32_t flagAfter;
        int32_t result;
    };
    // Each row sets the sink's answer and the flag it writes in the UTF-16 delivery, then gives
    // the expected number of deliveries, flag value and raiseEvent result.
    const Case cases[] = {
        {"plain delivery once", 0, -1, 1, 1, 0},
        {"sink result passes back", 17, -1, 1, 1, 17},
        {"-10000 asks for the UTF-16 delivery", -10000, -1, 2, 1, 0},
        {"flag cleared in the UTF-16 delivery", -10000, 0, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.answer = c.answer;
        recorder.flagOnWide = c.flagOnWide;
        TestObject object(&recordingSink, &recorder);
        ASSERT_EQ(object.attach(), 0);
        object.core.setCodePage(65001);
        // Method 4 raises event 1 inside the call, so all deliveries are recorded once doMethod
        // returns.
        ASSERT_EQ(object.doMethod(4, 0, nullptr, nullptr), 0);
        ASSERT_EQ(recorder.deliveries.size(), c.deliveries);
        const Delivery& first = recorder.deliveries[0];
        EXPECT_EQ(first.id, 1);
        EXPECT_EQ(first.count, 4);
        EXPECT_EQ(first.words[0], 5);
        EXPECT_EQ(first.text, "h\xc3\xa9llo");
        // The text parameter is passed with length 0, while the bytes carry their length 3.
        EXPECT_EQ(first.lengths[1], 0);
        EXPECT_EQ(first.lengths[2], 3);
        // The flag arrives as its value 1, not its address.
        EXPECT_EQ(first.words[3], 1);
        if (c.deliveries == 2) {
            const Delivery& wide = recorder.deliveries[1];
            EXPECT_EQ(wide.id, 10001);
            EXPECT_EQ(wide.words[0], 5);
            EXPECT_EQ(wide.wide, u"h\u00e9llo");
            // In the UTF-16 delivery lengths count units, and each of the three bytes became one
            // unit.
            EXPECT_EQ(wide.lengths[2], 3);  // UTF-16 units
            EXPECT_EQ(wide.wideBytes, std::u16string(u"a\0b", 3));
        }
        EXPECT_EQ(object.core.acceptFlag, c.flagAfter);
        EXPECT_EQ(object.core.lastEventResult, c.result);
    }
    // Without a sink nothing is delivered.
    TestObject silent(nullptr, nullptr);
    ASSERT_EQ(silent.attach(), 0);
    EXPECT_EQ(silent.doMethod(4, 0, nullptr, nullptr), 0);
    // With no sink raiseEvent returns 0.
    EXPECT_EQ(silent.core.lastEventResult, 0);
}

}  // namespace
}  // namespace dorvane::components
