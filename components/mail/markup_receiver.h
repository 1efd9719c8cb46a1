#pragma once
// What a MarkupTokenizer reports, one call per finding, in document order. Every operation returns 0 to go on
// or an error code, which stops the tokenizer with that code. Texts are NUL-terminated and live only during
// the call. The defaults accept everything, so a receiver overrides only what it needs. During startElement
// the receiver may read the tag's attributes from the tokenizer.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class MarkupReceiver {
  public:
    virtual ~MarkupReceiver() = default;

    virtual int32_t characters(const char* /*text*/, int32_t /*length*/) noexcept { return 0; }
    virtual int32_t comment(const char* /*text*/) noexcept { return 0; }
    virtual int32_t endElement(const char* /*namespaceUri*/, const char* /*localName*/,
                               const char* /*qualifiedName*/, bool /*empty*/) noexcept {
        return 0;
    }
    virtual int32_t endPrefixMapping(const char* /*prefix*/) noexcept { return 0; }
    // A problem the tolerance flags turned into a warning; parsing goes on unless this answers a code.
    virtual int32_t error(int32_t /*code*/, const char* /*text*/) noexcept { return 0; }
    // `value` holds what the tokenizer made of the reference; the receiver may replace it.
    virtual int32_t entity(const char* /*name*/, StringBuffer& /*value*/) noexcept { return 0; }
    virtual int32_t ignorableWhitespace(const char* /*text*/) noexcept { return 0; }
    virtual int32_t declaration(const char* /*text*/) noexcept { return 0; }
    virtual int32_t processingInstruction(const char* /*text*/) noexcept { return 0; }
    virtual int32_t markedSection(const char* /*name*/, const char* /*text*/) noexcept { return 0; }
    virtual int32_t startElement(const char* /*namespaceUri*/, const char* /*localName*/,
                                 const char* /*qualifiedName*/, bool /*empty*/) noexcept {
        return 0;
    }
    virtual int32_t startPrefixMapping(const char* /*prefix*/, const char* /*uri*/) noexcept { return 0; }
    // Every decoded input character (below 256), before the tokenizer looks at it.
    virtual int32_t rawCharacter(uint8_t /*byte*/) noexcept { return 0; }
};

}  // namespace dorvane::components
