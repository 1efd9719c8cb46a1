// The tokenizer's state machine: one call per character. The states keep their numbers:
//   0 text            1 tag name          2 after "<"          3 inside a start tag   4 attribute name
//   5 after a name    6 before a value    7 unquoted value     8 after a tag          9/10 quoted value (' ")
//   11 after "</"     12 end tag name     13-16 entity name (in text, unquoted, ' and " values)
//   17 after an end tag name   18 after "<!-"   19-21 comment   22 processing instruction   23 after "<!"
//   24 declaration    25 marked section content   26 marked section name   27/28 quoted declaration text
//   29 bracketed declaration text   30 Shift-JIS trail byte   31 HTML comment
#include <cstring>

#include "components/mail/markup_tokenizer.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

// Returned through fail for constructs that only XML mode rejects: "a=>" with no value, anything
// between an end tag's name and its ">", and "--" inside a comment that is not followed by ">".
constexpr int32_t kInvalidMarkup = 204;

// Lead bytes 0x81-0x9F and 0xE0-0xEF; in charset mode 1 such a byte sends the machine to state 30,
// so the byte after it is stored as text even if it equals "<" or "&".
bool isShiftJisLead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF); }

}  // namespace

// The four fixed whitespace bytes plus any byte listed in extraWhitespace_; the NUL check means
// byte 0 is never looked up in that list.
bool MarkupTokenizer::isSpace(uint8_t c) const noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           (c && extraWhitespace_.indexOfChar(char(c), 0) >= 0);
}

bool MarkupTokenizer::isNameStart(uint8_t c) const noexcept {
    return isNameStartChar(c) || (c && extraNameChars_.indexOfChar(char(c), 0) >= 0);
}

// Digits, "." and "-" may appear inside a name but not start one, since isNameStart does not
// accept them.
bool MarkupTokenizer::isNameChar(uint8_t c) const noexcept {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Runs the handler of the current state on one character. A handler returns kAgain when it changed
// state without consuming c, and the loop then hands the same c to the new state. For example,
// "<1" in state 2 puts "<" into the text and switches to state 0, then inText stores "1". Any
// other result, kOk included, ends the call.
int32_t MarkupTokenizer::step(uint8_t c) noexcept {
    for (;;) {
        int32_t rc = kOk;
        switch (state_) {
            case 0:
                rc = inText(c);
                break;
            case 2:
                if (isNameStart(c) || c == '!' || c == '/' || c == '?') {
                    name_.clear();
                    state_ = 1;
                    rc = kAgain;
                } else {  // "< " and "<1" are text
                    rc = text_.append("<", 1);
                    state_ = 0;
                    if (rc == kOk) rc = kAgain;
                }
                break;
            case 1:
                rc = inTagName(c);
                break;
            case 3:
                rc = inStartTag(c);
                break;
            case 4:
            case 5:
                rc = inAttribute(c);
                break;
            case 6:
            case 7:
            case 9:
            case 10:
                rc = inValue(c);
                break;
            case 8:
                // After a tag, whitespace is collected; the first other character flushes it as
                // ignorable whitespace and is then handled again in text state.
                if (isSpace(c)) return text_.append(&c, 1);
                rc = flushText(Flush::kTrailingSpaceIgnorable);
                state_ = 0;
                if (rc == kOk) rc = kAgain;
                break;
            case 11:
            case 12:
            case 17:
                rc = inEndTag(c);
                break;
            case 13:
            case 14:
            case 15:
            case 16:
                rc = inEntity(c);
                break;
            case 18:
            case 19:
            case 20:
            case 21:
            case 31:
                rc = inComment(c);
                break;
            case 30:
                // The trail byte of a Shift-JIS pair is stored whatever its value, then text state
                // resumes.
                state_ = 0;
                return text_.append(&c, 1);
            default:
                rc = inMarkup(c);
                break;
        }
        if (rc != kAgain) return rc;
    }
}

int32_t MarkupTokenizer::inText(uint8_t c) noexcept {
    // With textAtLineEnd_, the text is reported at each line end without its trailing whitespace,
    // which stays pending; "ab \n" reports "ab" and keeps " \n".
    if (c == '\n') {
        int32_t rc = text_.append(&c, 1);
        if (rc == kOk && textAtLineEnd_) rc = flushText(Flush::kKeepTrailingSpace);
        return rc;
    }
    if (c == '&') {
        entityName_.clear();
        // entityReturn_ 0 means the reference belongs to text, so resolveEntity flushes pending
        // text first and appends the value to text_.
        entityReturn_ = 0;
        state_ = 13;
        return kOk;
    }
    if (c == '<') {
        // The tag start is kept for the DOM node and for closeImplied; pending text is reported
        // before the tag, its trailing whitespace as ignorable.
        tagStart_ = position();
        state_ = 2;
        return flushText(Flush::kTrailingSpaceIgnorable);
    }
    if (charsetMode_ == 1 && isShiftJisLead(c)) state_ = 30;
    return text_.append(&c, 1);
}

int32_t MarkupTokenizer::inTagName(uint8_t c) noexcept {
    // The first character after "<" picks the kind: "!" leads to a declaration, comment or marked
    // section, "?" to a processing instruction, "/" to an end tag.
    if (name_.isEmpty()) {
        if (c == '!' || c == '?') {
            markup_.clear();
            state_ = c == '!' ? 23 : 22;
            return kOk;
        }
        if (c == '/') {
            state_ = 11;
            return kOk;
        }
    }
    if (isNameChar(c)) return name_.append(&c, 1);
    // Inside an HTML script element a start tag is not recognised: "<" and the collected name go
    // back into the text, and c is handled again.
    if (!xmlMode_ && script_) {  // script code: "<" and the name are text
        state_ = 0;
        if (text_.append("<", 1) != kOk || text_.appendBuffer(name_) != kOk) return kOutOfMemory;
        return kAgain;
    }
    // The start tag begins.
    if (elementName_.copyFrom(name_) != kOk) return kOutOfMemory;
    attributeNames_.clear();
    attributeValues_.clear();
    // Any other character that ends the name goes to state 3 through kAgain, so "<a/" and "<a x"
    // both reach the start-tag handler.
    if (c == '>') return finishStartTag(false);
    state_ = 3;
    return kAgain;
}

int32_t MarkupTokenizer::inStartTag(uint8_t c) noexcept {
    if (isSpace(c) || c == '/') return kOk;
    // The tag is empty when the character just before ">" was "/", as in "<br/>" or "<br />".
    if (c == '>') return finishStartTag(previous_[0] == '/');
    attributeValue_.clear();
    state_ = 4;
    return attributeName_.assign(&c, 1);
}

int32_t MarkupTokenizer::inAttribute(uint8_t c) noexcept {
    // State 4 collects the name until whitespace, "=", "/" or ">". State 5 waits for "=" or the
    // next attribute.
    if (state_ == 4 && !isSpace(c) && c != '=' && c != '/' && c != '>') return attributeName_.append(&c, 1);
    if (c == '=') {
        state_ = 6;
        return kOk;
    }
    if (isSpace(c)) {
        state_ = 5;
        return kOk;
    }
    // An attribute without a value.
    if (int32_t rc = storeAttribute(); rc != kOk) return rc;
    if (c == '>') return finishStartTag(false);
    state_ = 3;
    return c == '/' ? kOk : kAgain;
}

int32_t MarkupTokenizer::inValue(uint8_t c) noexcept {
    if (state_ == 6) {
        if (c == '"' || c == '\'') {
            state_ = c == '"' ? 10 : 9;
            return kOk;
        }
        // Whitespace before a value is skipped; the first other character, unless it is a quote,
        // begins an unquoted value and falls through as its first byte.
        if (isSpace(c)) return kOk;  // "a= x" and "a = 'x'" as in a = x
        if (c == '>') {
            // "<a x=>": XML rejects it, HTML stores x with an empty value and ends the tag.
            if (xmlMode_) return fail(kInvalidMarkup);
            if (int32_t rc = storeAttribute(); rc != kOk) return rc;
            return finishStartTag(false);
        }
        state_ = 7;
    }
    if (c == '&') {
        entityName_.clear();
        // entityReturn_ keeps the value state to resume: unquoted 7 maps to 14, single-quoted 9 to
        // 15, double-quoted 10 to 16.
        entityReturn_ = state_;
        state_ = state_ == 7 ? 14 : state_ == 9 ? 15 : 16;
        return kOk;
    }
    if (state_ == 7) {
        if (isSpace(c)) {
            state_ = 3;
            return storeAttribute();
        }
        if (c == '>') {
            // "<a href=x/>": the slash closes the element and is no part of the value.
            const bool empty = previous_[0] == '/' && attributeValue_.endsWith("/");
            if (empty) attributeValue_.chop();
            if (int32_t rc = storeAttribute(); rc != kOk) return rc;
            return finishStartTag(empty);
        }
    } else if (c == (state_ == 9 ? '\'' : '"')) {
        state_ = 3;
        return storeAttribute();
    }
    return attributeValue_.append(&c, 1);
}

int32_t MarkupTokenizer::inEndTag(uint8_t c) noexcept {
    if (state_ == 11) {
        // The first character must start a name and the rest must be name characters; the first
        // other character ends the name.
        if (name_.isEmpty() ? isNameStart(c) : isNameChar(c)) return name_.append(&c, 1);
        // "</ x" and, inside an HTML script element, any end tag except "</script" go back into
        // the text as written, and c is handled again.
        if (name_.isEmpty() || (!xmlMode_ && script_ && !name_.equalsIgnoreCase("script"))) {
            // "</" before a non-name, or an end tag inside script code: text.
            state_ = 0;
            if (text_.append("</", 2) != kOk || text_.appendBuffer(name_) != kOk) return kOutOfMemory;
            return kAgain;
        }
        state_ = 12;
    }
    if (state_ == 12) {
        // The end tag is reported at the first non-space after its name. ">" leads to the
        // after-tag state, and anything else to state 17, where HTML skips up to ">".
        if (isSpace(c)) return kOk;
        if (elementName_.copyFrom(name_) != kOk) return kOutOfMemory;
        if (int32_t rc = endTag(false); rc != kOk) return rc;
        if (c == '>') {
            state_ = 8;
            return kOk;
        }
        state_ = 17;
    }
    if (xmlMode_) return fail(kInvalidMarkup);  // "</a x>"
    if (c == '>') state_ = 0;
    return kOk;
}

int32_t MarkupTokenizer::inEntity(uint8_t c) noexcept {
    // A reference ends at any character that is neither a name character nor "#". A ";" is
    // consumed; any other ending character, such as the space in "&amp x", is handled again in the
    // resumed state.
    if (isNameChar(c) || c == '#') return entityName_.append(&c, 1);
    const int32_t rc = resolveEntity(c == ';');
    state_ = entityReturn_;
    if (rc != kOk) return rc;
    return c == ';' ? kOk : kAgain;
}

int32_t MarkupTokenizer::inComment(uint8_t c) noexcept {
    switch (state_) {
        case 18:  // "<!-"
            // "<!--" opens a comment (state 31 when htmlComments_ is set); "<!-x" becomes a
            // declaration whose text starts with "-".
            if (c == '-') {
                markup_.clear();
                state_ = htmlComments_ ? 31 : 19;
                return kOk;
            }
            state_ = 24;
            return markup_.assign("-", 1) == kOk ? kAgain : kOutOfMemory;
        case 19:
            if (c == '-') {
                state_ = 20;
                return kOk;
            }
            return markup_.append(&c, 1);
        case 20:  // one "-" seen
            if (c == '-') {
                state_ = 21;
                return kOk;
            }
            // A single "-" not followed by another belongs to the comment text, so "<!--a-b-->"
            // gives "a-b".
            state_ = 19;
            if (markup_.append("-", 1) != kOk) return kOutOfMemory;
            return markup_.append(&c, 1);
        case 21:  // "--" seen
            if (c == '>') {
                state_ = 8;
                return receiver_ ? receiver_->comment(markup_.data()) : kOk;
            }
            // XML forbids "--" inside a comment. HTML keeps the extra dashes, so "<!--a--->" gives
            // "a-" and "<!--a--b-->" gives "a--b".
            if (xmlMode_) return fail(kInvalidMarkup);
            if (c == '-') return markup_.append("-", 1);
            state_ = 19;
            if (markup_.append("--", 2) != kOk) return kOutOfMemory;
            return markup_.append(&c, 1);
        default:  // 31: an HTML comment ends at the first "-->", whatever stands before it
            // The dashes before ">" were already appended, so up to two are chopped. "<!--a-->"
            // gives "a", and "<!---->" leaves nothing, which is reported as the declaration "--".
            if (c != '>' || previous_[0] != '-' || previous_[1] != '-') return markup_.append(&c, 1);
            for (int i = 0; i < 2 && markup_.endsWith("-"); ++i) markup_.chop();
            state_ = 8;
            if (!receiver_) return kOk;
            return markup_.isEmpty() ? receiver_->declaration("--") : receiver_->comment(markup_.data());
    }
}

int32_t MarkupTokenizer::inMarkup(uint8_t c) noexcept {
    switch (state_) {
        case 22:  // processing instruction; XML ends it at "?>", HTML at ">"
            // "<?xml version='1.0'?>" reports "xml version='1.0'", with the "?" chopped. HTML also
            // ends a processing instruction at a ">" with no "?" before it.
            if (c == '>' && (!xmlMode_ || previous_[0] == '?')) {
                if (previous_[0] == '?') markup_.chop();
                state_ = 8;
                return receiver_ ? receiver_->processingInstruction(markup_.data()) : kOk;
            }
            return markup_.append(&c, 1);
        case 23:  // "<!"
            if (c == '-') {
                state_ = 18;
                return kOk;
            }
            // "<!>" is skipped with no report; "<![" opens a marked section in XML only, and
            // anything else starts a declaration that gets c again.
            if (c == '>') {
                state_ = 8;
                return kOk;
            }
            if (c == '[' && xmlMode_) {
                sectionName_.clear();
                state_ = 26;
                return kOk;
            }
            markup_.clear();
            state_ = 24;
            return kAgain;
        case 24:
            if (c == '>') {
                state_ = 8;
                return receiver_ ? receiver_->declaration(markup_.data()) : kOk;
            }
            // A "[", '"' or "'" switches to a state where ">" does not end the declaration, until
            // the matching "]" or quote; brackets are not counted, so the first "]" returns to
            // state 24.
            state_ = c == '[' ? 29 : c == '"' ? 27 : c == '\'' ? 28 : 24;
            return markup_.append(&c, 1);
        case 27:
        case 28:
        case 29:
            if (c == (state_ == 27 ? '"' : state_ == 28 ? '\'' : ']')) state_ = 24;
            return markup_.append(&c, 1);
        case 26:  // marked section name
            // The name is everything between "<![" and the next "[", so "<![CDATA[" gives "CDATA",
            // trimmed later.
            if (c == '[') {
                markup_.clear();
                state_ = 25;
                return kOk;
            }
            return sectionName_.append(&c, 1);
        default: {  // 25: marked section content up to "]]>"
            if (int32_t rc = markup_.append(&c, 1); rc != kOk) return rc;
            // The content is collected until it ends with "]]>", and those three bytes are removed
            // before the report. Text state follows, not the after-tag state.
            if (c != '>' || !markup_.endsWith("]]>")) return kOk;
            markup_.setLength(markup_.length() - 3);
            state_ = 0;
            if (receiver_) {
                if (int32_t rc = receiver_->markedSection(sectionName_.data(), markup_.data()); rc != kOk)
                    return rc;
            }
            // Only a non-empty CDATA section reaches the DOM as text; outside any element it is
            // dropped in HTML or when text outside the root is tolerated, and fails with 212
            // otherwise.
            if (!buildDom_ || markup_.isEmpty()) return kOk;
            sectionName_.trim();
            if (!sectionName_.equals("CDATA")) return kOk;
            if (!tree_.hasOpenElement()) {
                if (!xmlMode_ || (toleranceFlags_ & kTextOutsideRootAllowed)) return kOk;
                return fail(212);
            }
            return tree_.appendText(markup_.data(), markup_.length());
        }
    }
}

}  // namespace dorvane::components
