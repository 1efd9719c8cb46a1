// The HTML and plain-text outputs of HTML mail, written as the tokenizer reports the document.
#include "components/mail/html_markup_writer.h"

#include <strings.h>

#include <cstring>

#include "components/runtime/message_text.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {

namespace {

// Entity markers: the bytes that stand for "&lt;", "&gt;", "&amp;", "&nbsp;" and "&quot;" between the entity
// and characters callbacks.
constexpr char kMarkerLt = 1;
constexpr char kMarkerNbsp = 4;
constexpr char kMarkerQuot = 5;
// Both tables are indexed by marker minus kMarkerLt: marker 1 gives "&lt;" and '<', marker 4 gives
// "&nbsp;" and an ordinary blank, marker 5 gives "&quot;" and '"'.
constexpr const char* kMarkerEntities[] = {"&lt;", "&gt;", "&amp;", "&nbsp;", "&quot;"};
constexpr char kMarkerChars[] = {'<', '>', '&', ' ', '"'};

// Markers are the bytes kMarkerLt to kMarkerQuot, 1 to 5. Every lookup in the two tables relies on
// the marker order matching the table order.
bool isMarker(char c) noexcept { return c >= kMarkerLt && c <= kMarkerQuot; }
bool isWhite(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

enum ElementKind { kOther, kImg, kLink, kBackground, kBase };

bool nameIs(const char* name, const char* wanted) noexcept { return strcasecmp(name, wanted) == 0; }

bool startsWithNoCase(const char* text, const char* prefix) noexcept {
    const int32_t n = static_cast<int32_t>(std::strlen(prefix));
    return compareNoCase(text, prefix, n) == 0;
}

}  // namespace

// Call this before the tokenizer reports a document: startElement asks tokenizer_ for attributes,
// and writeAttribute hands paths to links_. With a null walker the base is empty and no value is
// rewritten.
void HtmlMarkupWriter::start(const MarkupTokenizer* tokenizer, HtmlLinkWalker* links,
                             bool parseHtml) noexcept {
    tokenizer_ = tokenizer;
    links_ = links;
    parseHtml_ = parseHtml;
    clear();
}

// resolved_ is not emptied here; writeAttribute assigns it afresh before each use.
void HtmlMarkupWriter::clear() noexcept {
    html_.clear();
    text_.clear();
    preformatted_ = false;
}

// Only attribute values come here, so nothing reaches the plain text. A failed append answers
// kOutOfMemory with part of the value already written.
int32_t HtmlMarkupWriter::appendEscaped(const char* value) noexcept {
    for (const char* p = value; *p != 0; ++p) {
        const int32_t code =
            isMarker(*p) ? html_.appendString(kMarkerEntities[*p - kMarkerLt]) : html_.append(p, 1);
        if (code != 0) return kOutOfMemory;
    }
    return 0;
}

// The HTML gets every byte, with markers as their entities. The text gets markers as their
// characters and, outside PRE, each run of white space as at most one blank. Example: "a \n\tb"
// gives the text "a b"; marker 4 followed by a blank gives one blank, the one from the marker.
int32_t HtmlMarkupWriter::characters(const char* text, int32_t length) noexcept {
    bool afterSpace = false;  // the previous byte was white space or a marker 4
    for (int32_t i = 0; i < length; ++i) {
        const char c = text[i];
        int32_t code = 0;
        if (isMarker(c)) {
            code = html_.appendString(kMarkerEntities[c - kMarkerLt]);
            if (code == 0) code = text_.append(&kMarkerChars[c - kMarkerLt], 1);
            // Only the no-break space counts as a preceding blank here; the other markers are
            // ordinary characters.
            afterSpace = c == kMarkerNbsp;
        } else if (isWhite(c)) {
            code = html_.append(&c, 1);
            if (code == 0 && preformatted_) {
                code = text_.append(&c, 1);
            } else if (code == 0 && !afterSpace && !text_.endsWith(" ") && !text_.endsWith("\n")) {
                code = text_.append(" ", 1);
            }
            afterSpace = true;
        } else {
            code = html_.append(&c, 1);
            if (code == 0) code = text_.append(&c, 1);
            afterSpace = false;
        }
        // A failed append ends the call, and what was already written to either output stays.
        if (code != 0) return kOutOfMemory;
    }
    return 0;
}

// Outside PRE the whole run becomes at most one blank in the text, by the same rule as characters.
// The HTML keeps the run byte for byte.
int32_t HtmlMarkupWriter::ignorableWhitespace(const char* text) noexcept {
    // Inside PRE the white space before a tag is part of the text ("line\n<b>next</b>"), as in characters.
    if (preformatted_) {
        if (text_.appendString(text) != 0) return kOutOfMemory;
    } else if (!text_.endsWith(" ") && !text_.endsWith("\n") && text_.append(" ", 1) != 0) {
        return kOutOfMemory;
    }
    return html_.appendString(text);
}

// Comments, declarations, processing instructions and marked sections are rebuilt around the
// tokenizer's text in the HTML only; the plain text never sees them.
int32_t HtmlMarkupWriter::comment(const char* text) noexcept {
    const bool ok =
        html_.appendString("<!--") == 0 && html_.appendString(text) == 0 && html_.appendString("-->") == 0;
    return ok ? 0 : kOutOfMemory;
}

int32_t HtmlMarkupWriter::declaration(const char* text) noexcept {
    const bool ok =
        html_.appendString("<!") == 0 && html_.appendString(text) == 0 && html_.appendString(">") == 0;
    return ok ? 0 : kOutOfMemory;
}

int32_t HtmlMarkupWriter::processingInstruction(const char* text) noexcept {
    const bool ok =
        html_.appendString("<?") == 0 && html_.appendString(text) == 0 && html_.appendString(">") == 0;
    return ok ? 0 : kOutOfMemory;
}

int32_t HtmlMarkupWriter::markedSection(const char* name, const char* text) noexcept {
    const bool ok = html_.appendString("<![ ") == 0 && html_.appendString(name) == 0 &&
                    html_.appendString(" [") == 0 && html_.appendString(text) == 0 &&
                    html_.appendString("]]>") == 0;
    return ok ? 0 : kOutOfMemory;
}

// A known entity becomes the single marker byte that characters later expands. When htmlEntityCode
// leaves marker[0] zero, value is left as it was and 0 is answered.
int32_t HtmlMarkupWriter::entity(const char* name, StringBuffer& value) noexcept {
    char marker[2];
    marker[0] = 0;
    htmlEntityCode(name, marker);
    return marker[0] != 0 ? value.assign(marker, 1) : 0;
}

int32_t HtmlMarkupWriter::endElement(const char*, const char*, const char* qualifiedName,
                                     bool empty) noexcept {
    // This is one flag, not a depth: the first PRE end tag ends preformatted text. End tags add no
    // line break to the text.
    if (nameIs(qualifiedName, "pre")) preformatted_ = false;
    // "<br/>" was written as "<br>" already; an end tag of its own would be a second element.
    if (empty) return 0;
    const bool ok =
        html_.appendString("</") == 0 && html_.appendString(qualifiedName) == 0 && html_.append(">", 1) == 0;
    return ok ? 0 : kOutOfMemory;
}

// Writes "<name", each attribute through writeAttribute, then ">", and only then lineBreaks, so
// the text's break comes before the element's content. The kind chosen here decides which
// attribute the walker may rewrite. A null tokenizer means no attributes.
int32_t HtmlMarkupWriter::startElement(const char*, const char*, const char* qualifiedName, bool) noexcept {
    if (html_.append("<", 1) != 0 || html_.appendString(qualifiedName) != 0) return kOutOfMemory;
    int32_t kind = kOther;
    if (nameIs(qualifiedName, "img")) {
        kind = kImg;
    } else if (nameIs(qualifiedName, "link")) {
        kind = kLink;
    } else if (nameIs(qualifiedName, "body") || nameIs(qualifiedName, "table") ||
               nameIs(qualifiedName, "td") || nameIs(qualifiedName, "th")) {
        kind = kBackground;
    } else if (nameIs(qualifiedName, "base")) {
        kind = kBase;
    } else if (nameIs(qualifiedName, "pre")) {
        preformatted_ = true;
    }
    const int32_t count = tokenizer_ != nullptr ? tokenizer_->attributeCount() : 0;
    for (int32_t i = 0; i < count; ++i) {
        // The first failing attribute ends the tag unfinished and its code is passed up.
        if (int32_t code = writeAttribute(i, kind); code != 0) return code;
    }
    if (html_.append(">", 1) != 0) return kOutOfMemory;
    return lineBreaks(qualifiedName);
}

int32_t HtmlMarkupWriter::writeAttribute(int32_t i, int32_t kind) noexcept {
    const char* name = tokenizer_->attributeQualifiedName(i);
    const char* original = tokenizer_->attributeValue(i);
    if (html_.append(" ", 1) != 0 || html_.appendString(name) != 0) return kOutOfMemory;
    const char* value = original;
    // "file:///srv/x" names "/srv/x": the third slash is the root of the path, and stays.
    if (parseHtml_ && startsWithNoCase(value, "file:///")) value += 7;
    if (*value == 0) return 0;

    const char* base = links_ != nullptr ? links_->base().data() : "";
    // A value counts as absolute when it contains "://", or when a base containing "://" is set
    // and the value has no "data:". Absolute values are never handed to the walker.
    const bool absolute =
        findSubstring(value, "://") != nullptr ||
        (*base != 0 && findSubstring(value, "data:") == nullptr && findSubstring(base, "://") != nullptr);
    enum { kCopy, kImage, kLinked, kSetBase } action = kCopy;
    if (parseHtml_ && links_ != nullptr) {
        // "data:" images are excluded, and a LINK href starting with '/' is copied as it stands. A
        // BASE href is passed on whatever its form.
        if (kind == kImg && nameIs(name, "src") && !absolute && !startsWithNoCase(value, "data:")) {
            action = kImage;
        } else if ((kind == kLink && nameIs(name, "href") && !absolute && *value != '/') ||
                   (kind == kBackground && nameIs(name, "background") && !absolute)) {
            action = kLinked;
        } else if (kind == kBase && nameIs(name, "href")) {
            action = kSetBase;
        }
    }

    // Paths and the base location see the markers as the characters they stand for.
    if (action != kCopy) {
        // Example: the value a, marker 3, "b.gif" (from "a&amp;b.gif") reaches the walker as
        // "a&b.gif", while the HTML still gets "&amp;" through appendEscaped.
        if (resolved_.assignString(value) != 0) return kOutOfMemory;
        for (int32_t k = 0; k < resolved_.length(); ++k) {
            const char c = resolved_.charAt(k);
            if (isMarker(c)) resolved_.data()[k] = kMarkerChars[c - kMarkerLt];
        }
    }
    // This stays null unless addImage or addLinkedFile supplies one. setBase never does, so a BASE
    // href is written as its value.
    const char* id = nullptr;
    int32_t code = 0;
    if (action == kImage) {
        code = links_->addImage(resolved_.data(), id);
    } else if (action == kLinked) {
        code = links_->addLinkedFile(resolved_.data(), id);
    } else if (action == kSetBase) {
        code = links_->setBase(resolved_.data());
    }
    if (code == HtmlLinkWalker::kNotEmbedded) {
        value = original;  // not embedded: written as it stood, "file:///" included
        code = 0;
    }
    if (code != 0) return code;

    // A value holding '"' is quoted with '\'' instead: a"b is written ='a"b'. Markers are not '"',
    // so "&quot;" never forces the switch.
    const char quote = findChar(value, '"') != nullptr ? '\'' : '"';
    if (html_.append("=", 1) != 0 || html_.append(&quote, 1) != 0) return kOutOfMemory;
    // An embedded file's value is replaced entirely by "cid:" and the walker's id.
    code = id != nullptr ? (html_.appendString("cid:") == 0 ? html_.appendString(id) : kOutOfMemory)
                         : appendEscaped(value);
    if (code != 0 || html_.append(&quote, 1) != 0) return kOutOfMemory;
    return 0;
}

// Runs for start tags only. Example: "p" adds a blank line, "H3" one line break, "li" a line break
// and two blanks, "td" just two blanks. For the name "h", the heading test stops at name[1] and
// never reads past the name.
int32_t HtmlMarkupWriter::lineBreaks(const char* name) noexcept {
    int32_t code = 0;
    if (nameIs(name, "p")) {
        code = text_.appendString("\r\n\r\n");
    } else if (nameIs(name, "br") || nameIs(name, "li") || nameIs(name, "dt") || nameIs(name, "dd") ||
               nameIs(name, "ul") || nameIs(name, "ol") || nameIs(name, "tr") || nameIs(name, "div") ||
               ((name[0] == 'h' || name[0] == 'H') && name[1] >= '1' && name[1] <= '9' && name[2] == 0)) {
        code = text_.appendString("\r\n");
    }
    if (code == 0 && (nameIs(name, "td") || nameIs(name, "th") || nameIs(name, "li") || nameIs(name, "dt") ||
                      nameIs(name, "dd")))
        code = text_.appendString("  ");
    return code != 0 ? kOutOfMemory : 0;
}

}  // namespace dorvane::components
