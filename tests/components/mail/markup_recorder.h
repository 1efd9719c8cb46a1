#pragma once
// A receiver that writes every report as one line of text, so a test compares a whole run with one list.
// Consecutive character reports are joined: where the tokenizer splits text is not part of what it promises.

#include <string>
#include <vector>

#include "components/mail/markup_tokenizer.h"

namespace velmora_test {

class MarkupRecorder : public dorvane::components::MarkupReceiver {
  public:
    explicit MarkupRecorder(dorvane::components::MarkupTokenizer& tokenizer) : tokenizer_(tokenizer) {
        tokenizer.setReceiver(this);
    }

    std::vector<std::string> events;
    std::string raw;             // every raw character
    int32_t failWith = 0;        // answered by the report named in failOn
    std::string failOn;          // "start", "text", "entity", ...
    std::string entityOverride;  // when set, the value every entity reference gets

    int32_t characters(const char* text, int32_t length) noexcept override {
        std::string t(text, size_t(length));
        if (!events.empty() && events.back().rfind("text:", 0) == 0) {
            events.back() += t;
        } else {
            events.push_back("text:" + t);
        }
        return answer("text");
    }
    int32_t comment(const char* text) noexcept override {
        return add("comment:" + std::string(text), "comment");
    }
    int32_t endElement(const char* uri, const char* local, const char* qualified,
                       bool empty) noexcept override {
        return add("end:" + name(uri, local, qualified) + (empty ? "/" : ""), "end");
    }
    int32_t endPrefixMapping(const char* prefix) noexcept override {
        return add("ns-:" + std::string(prefix), "ns-");
    }
    int32_t error(int32_t code, const char* text) noexcept override {
        return add("warn:" + std::to_string(code) + " " + text, "warn");
    }
    int32_t entity(const char* name, dorvane::components::StringBuffer& value) noexcept override {
        if (!entityOverride.empty()) value.assignString(entityOverride.c_str());
        return add("entity:" + std::string(name) + "=" + std::string(value.data(), size_t(value.length())),
                   "entity");
    }
    int32_t ignorableWhitespace(const char* text) noexcept override {
        return add("space:" + std::string(text), "space");
    }
    int32_t declaration(const char* text) noexcept override {
        return add("decl:" + std::string(text), "decl");
    }
    int32_t processingInstruction(const char* text) noexcept override {
        return add("pi:" + std::string(text), "pi");
    }
    int32_t markedSection(const char* name, const char* text) noexcept override {
        return add("section:" + std::string(name) + ":" + text, "section");
    }
    int32_t startElement(const char* uri, const char* local, const char* qualified,
                         bool empty) noexcept override {
        std::string e = "start:" + name(uri, local, qualified);
        if (tokenizer_.attributeCount() > 0) {
            e += "[";
            for (int32_t i = 0; i < tokenizer_.attributeCount(); ++i) {
                if (i) e += " ";
                e += tokenizer_.attributeName(i);
                e += "=";
                e += tokenizer_.attributeValue(i);
            }
            e += "]";
        }
        return add(e + (empty ? "/" : ""), "start");
    }
    int32_t startPrefixMapping(const char* prefix, const char* uri) noexcept override {
        return add("ns+:" + std::string(prefix) + "=" + uri, "ns+");
    }
    int32_t rawCharacter(uint8_t byte) noexcept override {
        raw += char(byte);
        return 0;
    }

  private:
    // "local" alone when the qualified name is the local name and there is no URI; else "qualified{uri}".
    static std::string name(const char* uri, const char* local, const char* qualified) {
        std::string n = qualified;
        if (std::string(local) != qualified) n += "(" + std::string(local) + ")";
        if (*uri) n += "{" + std::string(uri) + "}";
        return n;
    }
    int32_t add(std::string event, const char* kind) {
        events.push_back(std::move(event));
        return answer(kind);
    }
    int32_t answer(const char* kind) const { return failOn == kind ? failWith : 0; }

    dorvane::components::MarkupTokenizer& tokenizer_;
};

}  // namespace velmora_test
