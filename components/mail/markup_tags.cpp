// What the state machine reports: pending text, start and end tags with namespace resolution and the
// element balance, and entity references.
#include <cstring>

#include "components/mail/markup_tokenizer.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {

namespace {

// Codes given to fail: an end tag that does not match the innermost open element, element and
// attribute prefixes with no declaration in scope, and text outside the root element in XML mode
// with a DOM.
constexpr int32_t kUnbalancedTag = 201;
constexpr int32_t kUnknownElementPrefix = 202;
constexpr int32_t kUnknownAttributePrefix = 203;
constexpr int32_t kTextOutsideRoot = 212;
// The "xml" prefix always resolves to this URI with no declaration needed.
constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

}  // namespace

// Reports the pending text in one of three ways. kAll reports it whole. kKeepTrailingSpace reports
// it without trailing whitespace and leaves that whitespace pending. kTrailingSpaceIgnorable
// reports the whitespace as ignorable and empties the buffer. For "ab \n" the last way gives
// characters("ab") and then ignorableWhitespace(" \n").
int32_t MarkupTokenizer::flushText(Flush how) noexcept {
    char* text = text_.data();
    const int32_t n = text_.length();
    int32_t keep = n;  // the text before its trailing whitespace
    if (how != Flush::kAll) {
        while (keep > 0 && isSpace(uint8_t(text[keep - 1]))) --keep;
    }
    const char saved = text[keep];
    // A NUL is written in place for the call and the byte restored after it, so no copy is made;
    // the receiver's pointer is valid only during the call.
    text[keep] = 0;  // the receiver gets a NUL-terminated text
    int32_t rc = reportCharacters(text, keep);
    text[keep] = saved;
    if (rc != kOk) return rc;
    if (how == Flush::kKeepTrailingSpace) return text_.removeFront(keep);
    if (how == Flush::kTrailingSpaceIgnorable) rc = reportIgnorable(text + keep, n - keep);
    text_.clear();
    return rc;
}

int32_t MarkupTokenizer::reportCharacters(const char* text, int32_t n) noexcept {
    if (n <= 0) return kOk;
    // With no element open, an XML DOM build rejects non-empty text unless the tolerance flag
    // allows it. The receiver sees the text before the tree does.
    if (buildDom_ && xmlMode_ && elements_.count() == 0 && !(toleranceFlags_ & kTextOutsideRootAllowed))
        return fail(kTextOutsideRoot);
    if (receiver_) {
        if (int32_t rc = receiver_->characters(text, n); rc != kOk) return rc;
    }
    return buildDom_ ? tree_.appendText(text, n) : kOk;
}

int32_t MarkupTokenizer::reportIgnorable(const char* text, int32_t n) noexcept {
    // Empty whitespace is not reported, and ignorable whitespace never reaches the DOM.
    return n > 0 && receiver_ ? receiver_->ignorableWhitespace(text) : kOk;
}

int32_t MarkupTokenizer::lookupNamespace(const char* prefix, int32_t prefixLength) const noexcept {
    // The search runs from the newest declaration, so an inner declaration of a prefix hides an
    // outer one. A prefix length of 0 finds the default namespace, stored with an empty prefix.
    for (int32_t i = nsPrefixes_.count() - 1; i >= 0; --i) {
        if (nsPrefixes_.lengthAt(i) == prefixLength &&
            std::memcmp(nsPrefixes_.at(i), prefix, size_t(prefixLength)) == 0)
            return i;
    }
    return -1;
}

// Splits a qualified name into its namespace URI and local name. An unknown prefix fails with `code`, or,
// when the tolerance flag for it is set, is reported through the receiver's error notification and the name
// is used whole. Code 0 resolves quietly (an end tag whose start was already judged).
int32_t MarkupTokenizer::resolveName(const char* qualifiedName, int32_t code, const char*& uri,
                                     const char*& local) noexcept {
    // With xmlns:x="u" in scope, "x:a" gives URI "u" and local name "a". A name without a colon
    // looks up the default namespace and keeps its whole name as the local name.
    uri = "";
    local = qualifiedName;
    const char* colon = std::strchr(qualifiedName, ':');
    const int32_t prefixLength = colon ? int32_t(colon - qualifiedName) : 0;
    if (colon && prefixLength == 3 && std::memcmp(qualifiedName, "xml", 3) == 0) {
        uri = kXmlNamespace;
        local = colon + 1;
        return kOk;
    }
    const int32_t found = lookupNamespace(qualifiedName, prefixLength);
    if (found >= 0) {
        uri = nsUris_.at(found);
        if (colon) local = colon + 1;
        return kOk;
    }
    // An unprefixed name with no default namespace, or any name resolved with code 0, gets an
    // empty URI and no error.
    if (!colon || code == 0) return kOk;  // no default namespace: no URI
    const char* text = code == kUnknownElementPrefix ? "Unknown element prefix (can't find namespace): "
                                                     : "Unknown attribute prefix (can't find namespace): ";
    StringBuffer prefix;
    if (prefix.assign(qualifiedName, prefixLength) != kOk) return kOutOfMemory;
    const int32_t warns =
        code == kUnknownElementPrefix ? kUnknownElementPrefixWarns : kUnknownAttributePrefixWarns;
    // Without the warning flag the whole parse fails. With it, the receiver's error gets text plus
    // prefix, and the name stays unresolved: empty URI, qualified name as local name.
    if (!(toleranceFlags_ & warns)) return fail(code, text, prefix.data());
    if (!receiver_) return kOk;
    StringBuffer message;
    if (message.assignString(text) != kOk || message.appendBuffer(prefix) != kOk) return kOutOfMemory;
    return receiver_->error(code, message.data());
}

int32_t MarkupTokenizer::storeAttribute() noexcept {
    // In XML, "xmlns" and "xmlns:p" attributes become declarations rather than attributes. The
    // prefix is what follows "xmlns:", or empty for the default namespace.
    if (xmlMode_ && (attributeName_.equals("xmlns") || attributeName_.startsWith("xmlns:"))) {
        // A namespace declaration: in scope from this element on, until its end tag.
        const char* prefix = attributeName_.length() > 5 ? attributeName_.data() + 6 : "";
        if (nsPrefixes_.count() >= kMaxOpen) return fail(kOutOfMemory);
        if (nsPrefixes_.addString(prefix) != kOk ||
            nsUris_.addBytes(attributeValue_.data(), attributeValue_.length()) != kOk)
            return fail(kOutOfMemory);
        // The element is pushed only in finishStartTag, after its attributes, so its depth is the
        // current count plus one; endTag pops declarations whose depth equals the count before its
        // pop.
        nsDepth_[nsPrefixes_.count() - 1] = elements_.count() + 1;
        return receiver_ ? receiver_->startPrefixMapping(prefix, attributeValue_.data()) : kOk;
    }
    if (attributeNames_.count() >= kMaxOpen) return fail(kOutOfMemory);
    // Names and values are added in pairs, so index i of both lists describes the same attribute.
    if (attributeNames_.addBytes(attributeName_.data(), attributeName_.length()) != kOk ||
        attributeValues_.addBytes(attributeValue_.data(), attributeValue_.length()) != kOk)
        return fail(kOutOfMemory);
    return kOk;
}

int32_t MarkupTokenizer::finishStartTag(bool empty) noexcept {
    // Sets the after-tag state first, so later whitespace is collected whatever the receiver
    // answers.
    state_ = 8;
    const char* qualifiedName = elementName_.data();
    const char* uri = "";
    const char* local = qualifiedName;
    // Open elements are tracked in XML for balance checks and in HTML only when an auto-close list
    // is set.
    if (xmlMode_ || !autoCloseList_.isEmpty()) {
        if (elements_.count() >= kMaxOpen) return fail(kOutOfMemory);
        if (elements_.addBytes(elementName_.data(), elementName_.length()) != kOk) return fail(kOutOfMemory);
    }
    if (xmlMode_) {
        if (int32_t rc = resolveName(qualifiedName, kUnknownElementPrefix, uri, local); rc != kOk) return rc;
        // Prefixed attributes are resolved only to check that their prefixes are declared; the
        // URIs found are not kept.
        for (int32_t i = 0; i < attributeNames_.count(); ++i) {
            const char* attributeUri;
            const char* attributeLocal;
            if (!std::strchr(attributeNames_.at(i), ':')) continue;  // no prefix: no namespace
            if (int32_t rc =
                    resolveName(attributeNames_.at(i), kUnknownAttributePrefix, attributeUri, attributeLocal);
                rc != kOk)
                return rc;
        }
    } else if (elementName_.equalsIgnoreCase("script")) {
        // From here until "</script>", "<" and other end tags count as text in HTML.
        script_ = true;
    }
    if (receiver_) {
        if (int32_t rc = receiver_->startElement(uri, local, qualifiedName, empty); rc != kOk) return rc;
    }
    if (buildDom_ && tree_.open(qualifiedName, uri, tagStart_, attributeNames_, attributeValues_) != kOk)
        return fail(kOutOfMemory);
    // An empty element is closed at once, through the same path as a separate end tag.
    return empty ? endTag(true) : kOk;
}

int32_t MarkupTokenizer::endTag(bool empty) noexcept {
    const char* qualifiedName = elementName_.data();
    if (!xmlMode_) {
        if (!autoCloseList_.isEmpty()) {
            if (empty) {
                // In HTML an empty element only undoes its own push; an end tag may close the
                // inner elements first.
                elements_.resize(elements_.count() - 1);
            } else if (int32_t rc = closeImplied(); rc != kOk) {
                return rc;
            }
        }
        if (script_ && elementName_.equalsIgnoreCase("script")) script_ = false;
        return reportEnd("", qualifiedName, qualifiedName, empty);
    }
    const int32_t depth = elements_.count();
    // In XML the end tag must equal the innermost open element exactly, so "<a><b></a>" fails with
    // 201.
    if (depth == 0 || !elementName_.equals(elements_.at(depth - 1), elements_.lengthAt(depth - 1)))
        return fail(kUnbalancedTag, "Unbalanced element tag: ", qualifiedName);
    const char* uri;
    const char* local;
    resolveName(qualifiedName, 0, uri, local);
    // Popping the declarations can remove the string that uri points into, so the URI is copied
    // first.
    StringBuffer uriCopy;  // the declarations that give it are popped before the report
    if (uriCopy.assignString(uri) != kOk) return fail(kOutOfMemory);
    // Declarations made on this element go out of scope innermost first, each with its own
    // endPrefixMapping.
    while (nsPrefixes_.count() > 0 && nsDepth_[nsPrefixes_.count() - 1] == depth) {
        const int32_t last = nsPrefixes_.count() - 1;
        if (receiver_) {
            if (int32_t rc = receiver_->endPrefixMapping(nsPrefixes_.at(last)); rc != kOk) return rc;
        }
        nsPrefixes_.resize(last);
        nsUris_.resize(last);
    }
    elements_.resize(depth - 1);
    return reportEnd(uriCopy.data(), local, qualifiedName, empty);
}

int32_t MarkupTokenizer::reportEnd(const char* uri, const char* local, const char* qualifiedName,
                                   bool empty) noexcept {
    if (receiver_) {
        if (int32_t rc = receiver_->endElement(uri, local, qualifiedName, empty); rc != kOk) return rc;
    }
    // The DOM node ends one past the current character, the ">" of the end tag or of the empty
    // start tag.
    if (buildDom_) tree_.close(qualifiedName, position() + 1, !xmlMode_);
    return kOk;
}

// HTML mode with an auto-close list: an end tag first closes the elements opened inside its own element,
// from the innermost, as long as they are not in the list; the original text gets their end tags.
int32_t MarkupTokenizer::closeImplied() noexcept {
    // Finds the innermost open element with the end tag's name, compared case-insensitively.
    int32_t own = elements_.count() - 1;
    while (own >= 0 &&
           compareNoCase(elements_.at(own), elementName_.data(), elements_.lengthAt(own) + 1) != 0)
        --own;
    // An end tag for an element that is not open closes nothing here; endTag still reports it.
    if (own < 0) return kOk;  // not open: nothing to close
    while (elements_.count() - 1 > own) {
        const int32_t top = elements_.count() - 1;
        StringBuffer name, needle;
        if (name.assign(elements_.at(top), elements_.lengthAt(top)) != kOk || needle.assign(" ", 1) != kOk ||
            needle.appendBuffer(name) != kOk || needle.append(" ", 1) != kOk)
            return fail(kOutOfMemory);
        // The list is searched for the name with a blank on each side, case-insensitively. A
        // listed element stops the loop and returns at once, so it and the end tag's own element
        // stay open.
        if (findSubstringNoCase(autoCloseList_.data(), needle.data())) return kOk;  // may not be closed
        if (keepOriginalText_) {
            StringBuffer tail;
            // "</name>" is inserted into the original text where the current end tag starts. For
            // "b" this adds 4 bytes ("</", the name, ">"), so tagStart_ and inserted_ move by 4.
            const int32_t from = tagStart_ < originalText_.length() ? tagStart_ : originalText_.length();
            if (tail.assign(originalText_.data() + from, originalText_.length() - from) != kOk ||
                originalText_.setLength(from) != kOk || originalText_.append("</", 2) != kOk ||
                originalText_.appendBuffer(name) != kOk || originalText_.append(">", 1) != kOk ||
                originalText_.appendBuffer(tail) != kOk)
                return fail(kOutOfMemory);
            const int32_t added = name.length() + 3;
            tagStart_ += added;
            inserted_ += added;
        }
        elements_.resize(top);
        if (receiver_) {
            if (int32_t rc = receiver_->endElement("", name.data(), name.data(), false); rc != kOk) return rc;
        }
        // The implied end lies where the actual end tag begins.
        if (buildDom_) tree_.close(name.data(), tagStart_, true);
    }
    // The end tag's own element is popped here; endTag reports its end after this returns.
    elements_.resize(own);
    return kOk;
}

// Resolves the five predefined names and numeric references such as "#65" or "#x41". 4*16+1 gives
// 65, "A" after conversion to codePage_. Only a lowercase "x" marks hex. A value above 0xFFFF
// stops the loop, so it cannot overflow; 0 and surrogates are refused. False means the reference
// stays as written.
bool MarkupTokenizer::resolveBuiltIn() noexcept {
    static constexpr struct {
        const char* name;
        char value;
    } kBuiltIn[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& entity : kBuiltIn) {
        if (entityName_.equals(entity.name)) return entityValue_.assign(&entity.value, 1) == kOk;
    }
    const char* digits = entityName_.data();
    if (*digits++ != '#') return false;
    const bool hex = *digits == 'x';
    if (hex) ++digits;
    if (!*digits) return false;
    uint32_t value = 0;
    for (; *digits; ++digits) {
        const char d = *digits;
        uint32_t v;
        if (d >= '0' && d <= '9') {
            v = uint32_t(d - '0');
        } else if (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))) {
            v = uint32_t((d | 0x20) - 'a' + 10);
        } else {
            return false;
        }
        value = value * (hex ? 16 : 10) + v;
        if (value > 0xFFFF) return false;  // one UTF-16 unit only
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
    const char16_t unit = char16_t(value);
    return entityValue_.fromWideN(&unit, 1, codePage_) == kOk;
}

int32_t MarkupTokenizer::resolveEntity(bool semicolon) noexcept {
    if (entityReturn_ == 0) {
        // A reference in text first reports the pending text whole, trailing whitespace included,
        // so what was read before the "&" is reported before the reference's value.
        if (int32_t rc = flushText(Flush::kAll); rc != kOk) return rc;
    }
    if (entityName_.isEmpty()) {  // a lone "&" is text, no reference
        // "& " gives "&", and "&;" gives "&;"; no name means nothing for the receiver.
        entityValue_.assign("&;", semicolon ? 2 : 1);
    } else {
        // Built-in and numeric references are resolved only when a DOM is built; otherwise the
        // value is rebuilt as "&name" with the ";" only if one was read.
        if (!(buildDom_ && resolveBuiltIn())) {
            if (entityValue_.assign("&", 1) != kOk || entityValue_.appendBuffer(entityName_) != kOk ||
                (semicolon && entityValue_.append(";", 1) != kOk))
                return fail(kOutOfMemory);
        }
        if (receiver_) {
            if (int32_t rc = receiver_->entity(entityName_.data(), entityValue_); rc != kOk) return rc;
        }
    }
    // The value, possibly replaced by the receiver, goes to the text or to the attribute value, by
    // where the reference started.
    return (entityReturn_ == 0 ? text_ : attributeValue_).appendBuffer(entityValue_);
}

}  // namespace dorvane::components
