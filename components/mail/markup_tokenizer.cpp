// Settings, the input decoders, the error table and the end check. The state machine is in
// markup_states.cpp, the reports of text, tags and entities in markup_tags.cpp.
#include "components/mail/markup_tokenizer.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {

namespace {

// Codes of the errorText table that this file raises; each has its text in the switch below.
constexpr int32_t kEndStateInvalid = 205;
constexpr int32_t kUnbalancedDocument = 206;
constexpr int32_t kNoTree = 210;
constexpr int32_t kManyRoots = 211;
constexpr int32_t kTextUnavailable = 306;

}  // namespace

MarkupTokenizer::MarkupTokenizer() noexcept { nsDepth_[0] = 0; }

// Strings are static, so callers never free them; a code outside the switch, such as 0 or 213,
// gets the generic text.
const char* MarkupTokenizer::errorText(int32_t code) noexcept {
    switch (code) {
        case 200:
            return kOutOfMemoryText;
        case 201:
            return "Unbalanced element tag.";
        case 202:
            return "Unknown element prefix (can't find namespace).";
        case 203:
            return "Unknown attribute prefix (can't find namespace).";
        case 204:
            return "Invalid XML markup.";
        case 205:
            return "Invalid end state for parser.";
        case 206:
            return "Document contains unbalanced elements.";
        case 207:
            return "Invalid XPath.";
        case 208:
            return "No such child.";
        case 209:
            return "Top element does not match start of path.";
        case 210:
            return "DOM tree unavailable (set BuildDOM to TRUE and reparse).";
        case 211:
            return "Invalid XML: the document has more than one root element.";
        case 212:
            return "Invalid XML: the document contains text outside the root element.";
        case 214:
            return "Subtree not available unless KeepOriginalText is set.";
        case 306:
            return "UTF-16 support not currently available.";
        default:
            return "xmlpimpl: unknown error";
    }
}

// A null name selects bytes like any unknown one; each count is the literal's length plus its NUL.
// Only the decoder restarts: the state machine, pending text and sticky error stay as they are.
int32_t MarkupTokenizer::setEncoding(const char* name) noexcept {
    if (!name) name = "";
    if (compareNoCase(name, "UTF-8", 6) == 0) {
        encoding_ = kUtf8;
    } else if (compareNoCase(name, "UTF-16LE", 9) == 0) {
        encoding_ = kUtf16Le;
    } else if (compareNoCase(name, "UTF-16BE", 9) == 0) {
        encoding_ = kUtf16Be;
    } else {
        encoding_ = kBytes;
        skipNul_ = true;
    }
    sequenceLeft_ = sequenceLength_ = 0;
    halfUnit_ = -1;
    highSurrogate_ = 0;
    firstUnit_ = true;
    swapped_ = false;
    return kOk;
}

// Settings such as encoding, receiver and flags stay; the sticky error and the tree are cleared,
// and a new UTF-16 input may again open with a byte-order mark.
void MarkupTokenizer::reset() noexcept {
    codePoint_ = 0;
    sequenceLeft_ = sequenceLength_ = 0;
    halfUnit_ = -1;
    highSurrogate_ = 0;
    firstUnit_ = true;
    swapped_ = false;
    state_ = 0;
    previous_[0] = previous_[1] = 0;
    entityReturn_ = 0;
    script_ = false;
    for (StringBuffer* b : {&text_, &name_, &markup_, &sectionName_, &entityName_, &entityValue_,
                            &elementName_, &attributeName_, &attributeValue_, &originalText_, &errorText_})
        b->clear();
    for (StringList* l : {&attributeNames_, &attributeValues_, &elements_, &nsPrefixes_, &nsUris_})
        l->clear();
    charCount_ = inserted_ = tagStart_ = 0;
    tree_.clear();
    errorCode_ = 0;
}

// Uses the table text when none is given, then appends detail; if either step fails the message is
// emptied rather than left half written. Returning code lets callers write return fail(...).
int32_t MarkupTokenizer::fail(int32_t code, const char* text, const char* detail) noexcept {
    errorCode_ = code;
    if (errorText_.assignString(text ? text : errorText(code)) != kOk ||
        errorText_.appendString(detail) != kOk)
        errorText_.clear();
    return code;
}

// The first failing byte stops the loop, so the rest of the buffer is not decoded; null data or a
// length of zero or less feeds nothing and answers 0.
int32_t MarkupTokenizer::feed(const void* data, int32_t length) noexcept {
    if (errorCode_) return errorCode_;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; bytes && i < length; ++i) {
        if (int32_t rc = decodeByte(bytes[i]); rc != kOk) return rc;
    }
    return kOk;
}

int32_t MarkupTokenizer::feedText(const char* text) noexcept {
    if (errorCode_) return errorCode_;
    // strlen stops at the first zero byte, which UTF-16 text of ASCII characters has in every
    // unit; the refusal goes through fail, so it sticks like any error.
    if (encoding_ == kUtf16Le || encoding_ == kUtf16Be) return fail(kTextUnavailable);
    return text ? feed(text, int32_t(std::strlen(text))) : kOk;
}

int32_t MarkupTokenizer::decodeByte(uint8_t byte) noexcept {
    switch (encoding_) {
        case kUtf8:
            if (byte < 0x80) {
                sequenceLeft_ = 0;
                return emit(byte);
            }
            if ((byte & 0xC0) == 0x80) {
                if (sequenceLeft_ == 0) return kOk;  // a continuation byte without a lead
                // Example: C3 A9 leaves codePoint_ 3 with one byte to come, then 3 << 6 | 0x29 =
                // 0xE9, which passes the checks and goes on as &#233;.
                codePoint_ = codePoint_ << 6 | (byte & 0x3F);
                if (--sequenceLeft_ > 0) return kOk;
                // RFC 3629: the shortest form only, no surrogates, nothing above U+10FFFF. An overlong form
                // could otherwise smuggle "<" or "&" past whoever checked the bytes.
                static constexpr uint32_t kLowest[5] = {0, 0, 0x80, 0x800, 0x10000};
                // kLowest is indexed by sequence length: C0 BC would build 0x3C, below 0x80, and
                // is dropped without output.
                if (codePoint_ < kLowest[sequenceLength_] || codePoint_ > 0x10FFFF ||
                    (codePoint_ >= 0xD800 && codePoint_ <= 0xDFFF))
                    return kOk;
                return emitCodePoint(codePoint_);
            }
            // A lead byte; one arriving inside a sequence drops the incomplete one.
            if ((byte & 0xE0) == 0xC0) {
                codePoint_ = byte & 0x1F;
                sequenceLength_ = 2;
            } else if ((byte & 0xF0) == 0xE0) {
                codePoint_ = byte & 0x0F;
                sequenceLength_ = 3;
            } else if ((byte & 0xF8) == 0xF0) {
                codePoint_ = byte & 0x07;
                sequenceLength_ = 4;
            } else {
                // F8 to FF open nothing, so the continuation bytes after them are dropped.
                sequenceLength_ = 0;
            }
            sequenceLeft_ = sequenceLength_ ? sequenceLength_ - 1 : 0;
            return kOk;
        case kUtf16Le:
        case kUtf16Be: {
            if (halfUnit_ < 0) {
                halfUnit_ = byte;
                return kOk;
            }
            // True when exactly one of the setting and the swapped byte-order mark says
            // big-endian.
            const bool bigEndian = (encoding_ == kUtf16Be) != swapped_;
            const uint32_t unit =
                bigEndian ? uint32_t(halfUnit_) << 8 | byte : uint32_t(byte) << 8 | halfUnit_;
            halfUnit_ = -1;
            // Only the first unit after setEncoding or reset is checked; with UTF-16LE set, bytes
            // FE FF give 0xFFFE and the rest is read big-endian. A 0xFEFF unit is not consumed
            // here.
            if (firstUnit_) {
                firstUnit_ = false;
                if (unit == 0xFFFE) {  // a byte-order mark read the wrong way round
                    swapped_ = !swapped_;
                    return kOk;
                }
            }
            if (highSurrogate_) {
                const uint32_t high = highSurrogate_;
                highSurrogate_ = 0;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return emitCodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                // A high surrogate without its low half is dropped; this unit stands on its own.
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                highSurrogate_ = unit;
                return kOk;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) return kOk;  // a low half alone
            return emitCodePoint(unit);
        }
        default:
            if (byte == 0 && skipNul_) return kOk;
            return emit(byte);
    }
}

int32_t MarkupTokenizer::emitCodePoint(uint32_t codePoint) noexcept {
    // Anything beyond one byte becomes a decimal reference, so the state machine sees only bytes;
    // &#1114111; is the longest at ten characters.
    if (codePoint < (encoding_ == kBytes ? 256u : 128u)) return emit(uint8_t(codePoint));
    char reference[16];
    const int n = std::snprintf(reference, sizeof reference, "&#%u;", codePoint);
    for (int i = 0; i < n; ++i) {
        if (int32_t rc = emit(uint8_t(reference[i])); rc != kOk) return rc;
    }
    return kOk;
}

// Per character: receiver, original text, then step; a failure skips the rest. previous_ shifts
// after step, so handlers see the prior character in previous_[0].
int32_t MarkupTokenizer::emit(uint8_t c) noexcept {
    int32_t rc = receiver_ ? receiver_->rawCharacter(c) : kOk;
    if (rc == kOk && keepOriginalText_) rc = originalText_.append(&c, 1);
    if (rc == kOk) {
        ++charCount_;
        rc = step(c);
        previous_[1] = previous_[0];
        previous_[0] = c;
    }
    // step may have recorded a more specific failure already; the caller always gets the code that
    // sticks.
    if (rc != kOk && errorCode_ == 0) fail(rc);
    return rc != kOk ? errorCode_ : kOk;
}

// Pending text is reported before the checks, so the receiver gets it even if one then fails; the
// checks run in order, 206 before 210, 211 and 205.
int32_t MarkupTokenizer::endDocument(bool treeRequired) noexcept {
    if (errorCode_) return errorCode_;
    // Input that ends in text is complete text: a last entity reference without ";" ("AT&T") and a last "<"
    // stay text instead of leaving the parser in a markup state.
    int32_t rc = kOk;
    if (state_ == 13) {
        rc = resolveEntity(false);
        state_ = 0;
    } else if (state_ == 2) {
        rc = text_.append("<", 1);
        state_ = 0;
    } else if (state_ == 30) {
        state_ = 0;
    }
    if (rc == kOk && (state_ == 0 || state_ == 8)) rc = flushText(Flush::kTrailingSpaceIgnorable);
    // flushText may have recorded its own error; otherwise its code is recorded here.
    if (rc != kOk) return errorCode_ ? errorCode_ : fail(rc);
    if (xmlMode_ && elements_.count() > 0) return fail(kUnbalancedDocument);
    if (buildDom_) {
        // An empty tree fails only when required; several roots pass while flag 4 is set, as it is
        // by default.
        if (tree_.elementCount() == 0) {
            if (treeRequired)
                return fail(kNoTree, "DOM tree unavailable: no XML markup was found in input text.");
        } else if (tree_.rootCount() > 1 && !(toleranceFlags_ & kManyRootsAllowed)) {
            return fail(kManyRoots);
        }
    } else if (treeRequired) {
        return fail(kNoTree);
    }
    // Any other state still open at the end answers 205; states 13, 2 and 30 were returned to 0
    // above.
    if (state_ != 0 && state_ != 8) return fail(kEndStateInvalid);
    return kOk;
}

// Keeps what follows the first colon: xlink:href gives href, a:b:c gives b:c, and a name without a
// colon comes back whole.
const char* MarkupTokenizer::attributeName(int32_t i) const noexcept {
    const char* name = attributeNames_.at(i);
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}

}  // namespace dorvane::components
