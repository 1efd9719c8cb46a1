#pragma once
// Drives an HTMLMailerS object through its ten exports, either those linked into the test (the static
// library) or those of libquillnet.so opened with dlopen. The sink records every event as a line
// "id|field|field..." (texts as they came, UTF-16 texts converted to UTF-8, the 64-bit count read through its
// pointer, byte blocks as "<length>:<bytes>") and lets a test act inside an event.

#include <gtest/gtest.h>

#include <codecvt>
#include <cstdint>
#include <cstring>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "components/api/component_wrapper.h"
#include "components/api/exports.h"
#include "components/mail/html_mailer_numbers.h"
#include "components/mail/mail_events.h"

namespace velmora_test {

struct MailerExports {
    void* (*create)(QuillnetEventSink, void*, const char*);
    int32_t (*destroy)(void*);
    intptr_t (*get)(void*, int32_t, int32_t, int32_t*);
    int32_t (*set)(void*, int32_t, int32_t, intptr_t, int32_t);
    int32_t (*doMethod)(void*, int32_t, int32_t, intptr_t*, int32_t*);
    int32_t (*checkIndex)(void*, int32_t, int32_t);
    const char* (*getLastError)(void*);
    int32_t (*getLastErrorCode)(void*);
    int32_t (*staticInit)(void*);
    int32_t (*staticDestroy)();
};

inline MailerExports linkedMailerExports() {
    return {&_QuillnetSSL_HTMLMailerS_Create,       &_QuillnetSSL_HTMLMailerS_Destroy,
            &_QuillnetSSL_HTMLMailerS_Get,          &_QuillnetSSL_HTMLMailerS_Set,
            &_QuillnetSSL_HTMLMailerS_Do,           &_QuillnetSSL_HTMLMailerS_CheckIndex,
            &_QuillnetSSL_HTMLMailerS_GetLastError, &_QuillnetSSL_HTMLMailerS_GetLastErrorCode,
            &_QuillnetSSL_HTMLMailerS_StaticInit,   &_QuillnetSSL_HTMLMailerS_StaticDestroy};
}

inline std::string utf8(const char16_t* text, int32_t units = -1) {
    if (!text) return "<null>";
    std::u16string s = units < 0 ? std::u16string(text) : std::u16string(text, size_t(units));
    return std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>().to_bytes(s);
}

inline std::u16string utf16(const std::string& text) {
    return std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>().from_bytes(text);
}

using N = dorvane::components::HtmlMailerNumbers;

class MailerDriver {
  public:
    explicit MailerDriver(MailerExports exports = linkedMailerExports()) : x_(exports) {
        x_.staticInit(nullptr);
        object_ = x_.create(&MailerDriver::sink, this, "");
    }
    ~MailerDriver() {
        if (object_) x_.destroy(object_);
        x_.staticDestroy();
    }
    MailerDriver(const MailerDriver&) = delete;
    MailerDriver& operator=(const MailerDriver&) = delete;

    void* object() const { return object_; }
    const MailerExports& exports() const { return x_; }

    int32_t set(int32_t id, intptr_t value, int32_t index = 0) {
        return x_.set(object_, id, index, value, 0);
    }
    int32_t setText(int32_t id, const std::string& text, int32_t index = 0) {
        return x_.set(object_, id, index, intptr_t(text.c_str()), int32_t(text.size()));
    }
    int32_t setBytes(int32_t id, const std::string& bytes) {
        return x_.set(object_, id + 20000, 0, intptr_t(bytes.data()), int32_t(bytes.size()));
    }
    intptr_t get(int32_t id, int32_t index = 0) { return x_.get(object_, id, index, nullptr); }
    std::string text(int32_t id, int32_t index = 0) {
        const auto* t = reinterpret_cast<const char*>(x_.get(object_, id, index, nullptr));
        return t ? t : "<null>";
    }
    std::string bytes(int32_t id) {
        int32_t n = -1;
        const auto* b = reinterpret_cast<const char*>(x_.get(object_, id, 0, &n));
        return b && n >= 0 ? std::string(b, size_t(n)) : "<null>";
    }
    int32_t checkIndex(int32_t id, int32_t index) { return x_.checkIndex(object_, id, index); }
    std::string lastError() {
        const char* t = x_.getLastError(object_);
        return t ? t : "<null>";
    }
    int32_t lastErrorCode() { return x_.getLastErrorCode(object_); }

    // A method without parameters.
    int32_t call(int32_t method) { return x_.doMethod(object_, method, 0, nullptr, nullptr); }
    int32_t call(int32_t method, const std::string& argument, std::string* answer = nullptr) {
        intptr_t params[2] = {intptr_t(argument.c_str()), 0};
        int32_t lengths[2] = {0, 0};
        const int32_t rc = x_.doMethod(object_, method, 2, params, lengths);
        if (answer) *answer = params[1] ? reinterpret_cast<const char*>(params[1]) : "<null>";
        return rc;
    }
    // Config through the wrappers' own call, so the tests read the answer where the wrappers read it.
    int32_t config(const std::string& setting, std::string* answer = nullptr) {
        const char* word = nullptr;
        const int32_t rc =
            dorvane::components::api::callConfig(x_.doMethod, object_, N::kConfig, setting.c_str(), &word);
        if (answer) *answer = word;
        return rc;
    }
    // Config, or the mail server and the plain settings every test against the peer needs.
    void usePeer(uint16_t port) {
        EXPECT_EQ(setText(N::kMailServer, "127.0.0.1"), 0);
        EXPECT_EQ(set(N::kMailPort, port), 0);
        EXPECT_EQ(set(N::kSSLStartMode, 3), 0);  // no TLS: the TLS channel is another road's
        EXPECT_EQ(set(N::kTimeout, 20), 0);
    }

    std::vector<std::string> events;
    std::function<void(int32_t id, intptr_t* params)> onEvent;
    int32_t answer = 0;        // what the sink returns (-10000 asks for the UTF-16 delivery)
    int32_t acceptValue = -1;  // written into Accept of event 5 when >= 0

    std::vector<std::string> eventsWithId(int32_t id) const {
        std::vector<std::string> out;
        const std::string prefix = std::to_string(id) + "|";
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

  private:
    static int32_t sink(void* user, int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
        auto* self = static_cast<MailerDriver*>(user);
        const bool wide = id > 10000;
        const int32_t plain = wide ? id - 10000 : id;
        // Parameter kinds per event: i int, t text, b bytes, l 64-bit count by pointer, r flag by reference.
        static const char* const kShapes[9] = {"", "tit", "i", "it", "it", "btttr", "t", "i", "ili"};
        const char* shape = plain >= 1 && plain <= 8 ? kShapes[plain] : "";
        std::string line = std::to_string(id);
        for (int32_t i = 0; i < count; ++i) {
            const char kind = i < int32_t(std::strlen(shape)) ? shape[i] : 'i';
            line += "|";
            switch (kind) {
                case 't':
                    line += wide ? utf8(reinterpret_cast<const char16_t*>(params[i]))
                                 : std::string(reinterpret_cast<const char*>(params[i]));
                    break;
                case 'b':
                    line +=
                        std::to_string(lengths[i]) + ":" +
                        (wide ? utf8(reinterpret_cast<const char16_t*>(params[i]), lengths[i])
                              : std::string(reinterpret_cast<const char*>(params[i]), size_t(lengths[i])));
                    break;
                case 'l':
                    line += std::to_string(*reinterpret_cast<const int64_t*>(params[i]));
                    break;
                default:
                    line += std::to_string(params[i]);
            }
            if (kind != 'b' && lengths[i] != 0) line += "(length " + std::to_string(lengths[i]) + ")";
        }
        self->events.push_back(line);
        if (plain == 5 && self->acceptValue >= 0 && count >= 5) params[4] = self->acceptValue;
        if (self->onEvent) self->onEvent(id, params);
        return wide ? 0 : self->answer;
    }

    MailerExports x_;
    void* object_ = nullptr;
};

}  // namespace velmora_test
