#pragma once
// Reads HTML or XML one character at a time and reports what it finds to a MarkupReceiver: text, ignorable
// whitespace, start and end tags with their attributes, comments, declarations, processing instructions,
// marked sections and entity references. Input arrives in pieces of any size (feed), as bytes, UTF-8 or
// UTF-16; characters outside the input's 8-bit or ASCII range go on as numeric references ("&#233;"). HTML
// mode tolerates loose markup; XML mode also resolves namespace prefixes, checks that elements balance and
// may keep a document tree.
//
// Settings survive reset; everything else starts over. Every call answers 0 or an error code with its text
// (errorText). The first error stops the call and sticks: later feeds and endDocument answer it again until
// reset. At most 256 attributes in one tag, 256 open elements and 256 namespace declarations in scope (200).
// Never throws; one object belongs to one thread at a time, and the receiver runs on that thread inside feed.

#include <cstdint>

#include "components/mail/markup_receiver.h"
#include "components/mail/markup_tree.h"
#include "components/runtime/string_buffer.h"
#include "components/runtime/string_list.h"

namespace dorvane::components {

class MarkupTokenizer {
  public:
    enum Encoding : int32_t { kBytes = 0, kUtf8 = 1, kUtf16Le = 2, kUtf16Be = 3 };
    // Tolerance flags: which XML problems are let through.
    static constexpr int32_t kUnknownAttributePrefixWarns = 1;  // error notification, the name used whole
    static constexpr int32_t kUnknownElementPrefixWarns = 2;    // error notification, the name used whole
    static constexpr int32_t kManyRootsAllowed = 4;
    static constexpr int32_t kTextOutsideRootAllowed = 8;
    static constexpr int32_t kMaxOpen = 256;  // attributes in a tag, open elements, namespace declarations

    MarkupTokenizer() noexcept;
    MarkupTokenizer(const MarkupTokenizer&) = delete;
    MarkupTokenizer& operator=(const MarkupTokenizer&) = delete;

    // --- Settings (defaults in brackets)
    // ----------------------------------------------------------------------
    void setReceiver(MarkupReceiver* receiver) noexcept { receiver_ = receiver; }  // [none]
    void setXmlMode(bool on) noexcept { xmlMode_ = on; }                           // [on]
    void setBuildDom(bool on) noexcept { buildDom_ = on; }                         // "BuildDOM" [off]
    void setKeepOriginalText(bool on) noexcept { keepOriginalText_ = on; }         // "KeepOriginalText" [on]
    void setTextAtLineEnd(bool on) noexcept { textAtLineEnd_ = on; }  // report text at every LF [on]
    void setHtmlComments(bool on) noexcept { htmlComments_ = on; }    // comments end at "-->" [off]
    void setToleranceFlags(int32_t flags) noexcept { toleranceFlags_ = flags; }  // [4 | 8]
    // 1: in text a Shift-JIS lead byte (0x81-0x9F, 0xE0-0xEF) takes the next byte with it. [0]
    void setCharsetMode(int32_t mode) noexcept { charsetMode_ = mode; }
    // "UTF-8", "UTF-16LE", "UTF-16BE" (case ignored); any other name selects bytes and turns NUL skipping on.
    // Also restarts the decoder. Returns 0.
    int32_t setEncoding(const char* name) noexcept;
    void setSkipNul(bool on) noexcept { skipNul_ = on; }  // drop NUL bytes, bytes setting only [on]
    void setCodePage(int32_t codePage) noexcept { codePage_ = codePage; }  // of resolved "&#...;" [0]
    int32_t setExtraWhitespace(const char* chars) noexcept { return extraWhitespace_.assignString(chars); }
    int32_t setExtraNameChars(const char* chars) noexcept { return extraNameChars_.assignString(chars); }
    // HTML mode: names (each with a blank on both sides, e.g. " p li ") of elements an end tag may not close
    // implicitly. While it is empty [empty] HTML end tags close nothing but themselves.
    int32_t setAutoCloseList(const char* names) noexcept { return autoCloseList_.assignString(names); }

    bool xmlMode() const noexcept { return xmlMode_; }
    bool buildDom() const noexcept { return buildDom_; }
    bool keepOriginalText() const noexcept { return keepOriginalText_; }
    bool textAtLineEnd() const noexcept { return textAtLineEnd_; }
    bool htmlComments() const noexcept { return htmlComments_; }
    int32_t toleranceFlags() const noexcept { return toleranceFlags_; }
    int32_t charsetMode() const noexcept { return charsetMode_; }
    int32_t encoding() const noexcept { return encoding_; }
    bool skipNul() const noexcept { return skipNul_; }
    int32_t codePage() const noexcept { return codePage_; }

    // --- Parsing ------------------------------------------------------------------------------------------
    void reset() noexcept;
    int32_t feed(const void* data, int32_t length) noexcept;
    // A NUL-terminated text as bytes; 306 while the encoding is UTF-16.
    int32_t feedText(const char* text) noexcept;
    // The end check: text still pending is reported; then 206 (XML, elements open), 210 (tree required but
    // none kept, or it holds no element), 211 (several roots without flag 4), 205 (input ended inside
    // markup).
    int32_t endDocument(bool treeRequired) noexcept;

    // --- During startElement: the tag's attributes (xmlns declarations in XML mode are not among them) ----
    int32_t attributeCount() const noexcept { return attributeNames_.count(); }
    const char* attributeName(int32_t i) const noexcept;  // the part after the prefix
    const char* attributeQualifiedName(int32_t i) const noexcept { return attributeNames_.at(i); }
    const char* attributeValue(int32_t i) const noexcept { return attributeValues_.at(i); }

    // --- Results ------------------------------------------------------------------------------------------
    int32_t lastErrorCode() const noexcept { return errorCode_; }
    const char* lastErrorText() const noexcept { return errorText_.data(); }
    int32_t state() const noexcept { return state_; }
    // The characters the state machine saw (with implied end tags), kept while "KeepOriginalText" is on.
    const StringBuffer& originalText() const noexcept { return originalText_; }
    const MarkupTree& tree() const noexcept { return tree_; }

    // The text of a code: the table of 200 to 214 and 306, "xmlpimpl: unknown error" for any other.
    static const char* errorText(int32_t code) noexcept;

  private:
    enum class Flush { kAll, kKeepTrailingSpace, kTrailingSpaceIgnorable };

    // Input decoding (markup_tokenizer.cpp).
    int32_t decodeByte(uint8_t byte) noexcept;
    int32_t emitCodePoint(uint32_t codePoint) noexcept;
    int32_t emit(uint8_t c) noexcept;
    int32_t fail(int32_t code, const char* text = nullptr, const char* detail = nullptr) noexcept;

    // The state machine (markup_states.cpp); a handler answers 0, an error code, or kAgain to see the same
    // character again in the state it moved to.
    static constexpr int32_t kAgain = -1;
    int32_t step(uint8_t c) noexcept;
    int32_t inText(uint8_t c) noexcept;
    int32_t inTagName(uint8_t c) noexcept;
    int32_t inStartTag(uint8_t c) noexcept;
    int32_t inAttribute(uint8_t c) noexcept;
    int32_t inValue(uint8_t c) noexcept;
    int32_t inEndTag(uint8_t c) noexcept;
    int32_t inEntity(uint8_t c) noexcept;
    int32_t inComment(uint8_t c) noexcept;
    int32_t inMarkup(uint8_t c) noexcept;
    bool isSpace(uint8_t c) const noexcept;
    bool isNameStart(uint8_t c) const noexcept;
    bool isNameChar(uint8_t c) const noexcept;
    int32_t position() const noexcept { return charCount_ - 1 + inserted_; }  // of the current character

    // Text, tags, namespaces and entities (markup_tags.cpp).
    int32_t flushText(Flush how) noexcept;
    int32_t reportCharacters(const char* text, int32_t n) noexcept;
    int32_t reportIgnorable(const char* text, int32_t n) noexcept;
    int32_t storeAttribute() noexcept;
    int32_t finishStartTag(bool empty) noexcept;
    int32_t endTag(bool empty) noexcept;
    int32_t closeImplied() noexcept;
    int32_t reportEnd(const char* uri, const char* local, const char* qualifiedName, bool empty) noexcept;
    int32_t resolveEntity(bool semicolon) noexcept;
    bool resolveBuiltIn() noexcept;
    int32_t lookupNamespace(const char* prefix, int32_t prefixLength) const noexcept;
    int32_t resolveName(const char* qualifiedName, int32_t code, const char*& uri,
                        const char*& local) noexcept;

    // Settings.
    MarkupReceiver* receiver_ = nullptr;
    bool xmlMode_ = true;
    bool buildDom_ = false;
    bool keepOriginalText_ = true;
    bool textAtLineEnd_ = true;
    bool htmlComments_ = false;
    int32_t toleranceFlags_ = kManyRootsAllowed | kTextOutsideRootAllowed;
    int32_t charsetMode_ = 0;
    int32_t encoding_ = kBytes;
    bool skipNul_ = true;
    int32_t codePage_ = 0;
    StringBuffer extraWhitespace_;
    StringBuffer extraNameChars_;
    StringBuffer autoCloseList_;

    // Decoder.
    uint32_t codePoint_ = 0;
    int32_t sequenceLeft_ = 0;    // UTF-8 continuation bytes still to come
    int32_t sequenceLength_ = 0;  // UTF-8 bytes of the open sequence
    int32_t halfUnit_ = -1;       // UTF-16: the first byte of a unit, -1 when none
    uint32_t highSurrogate_ = 0;  // UTF-16: a high surrogate waiting for its low half
    bool firstUnit_ = true;       // UTF-16: FFFE as the first unit swaps the byte order
    bool swapped_ = false;

    // Working state.
    int32_t state_ = 0;
    uint8_t previous_[2] = {0, 0};  // the last character, the one before it
    int32_t entityReturn_ = 0;      // the state an entity reference goes back to
    bool script_ = false;           // inside SCRIPT (HTML mode)
    StringBuffer text_;             // pending text
    StringBuffer name_;             // tag name being read
    StringBuffer markup_;           // comment, declaration, instruction or section content
    StringBuffer sectionName_;
    StringBuffer entityName_;
    StringBuffer entityValue_;
    StringBuffer elementName_;
    StringBuffer attributeName_;
    StringBuffer attributeValue_;
    StringList attributeNames_;
    StringList attributeValues_;
    StringList elements_;    // open element names (XML mode, or HTML mode with an auto-close list)
    StringList nsPrefixes_;  // namespace declarations in scope, innermost last
    StringList nsUris_;
    int32_t nsDepth_[kMaxOpen];  // the element depth that declared each
    int32_t charCount_ = 0;
    int32_t inserted_ = 0;  // implied end tags recorded in the original text
    int32_t tagStart_ = 0;  // position of the "<" of the tag being read
    StringBuffer originalText_;
    MarkupTree tree_;
    int32_t errorCode_ = 0;
    StringBuffer errorText_;
};

}  // namespace dorvane::components
