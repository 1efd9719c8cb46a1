#pragma once
// The markup receiver of HTML mail: as the tokenizer reports a document, it writes the HTML to send (H) and
// the plain-text alternative (T) at once. H repeats the markup with entities written back; start tags go
// through the link walker, which turns embeddable IMG SRC, LINK HREF and BACKGROUND values into "cid:"
// references. T gets the characters with "&lt;", "&gt;", "&amp;", "&quot;" as their characters and "&nbsp;"
// as a blank, runs of white space as one blank outside PRE, and line breaks and blanks for the block
// elements (P, BR, LI, DT, DD, UL, OL, TR, H1 to H9, TD, TH, DIV). A value starting "file:///" loses its
// "file://" (the path keeps its root). Never throws.

#include <cstdint>

#include "components/mail/html_link_walker.h"
#include "components/mail/markup_receiver.h"
#include "components/mail/markup_tokenizer.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

class HtmlMarkupWriter : public MarkupReceiver {
  public:
    // Empties both outputs and the preformatted flag and wires the writer for one document. With `parseHtml`
    // off, attribute values are copied as they stand and the walker is not asked.
    void start(const MarkupTokenizer* tokenizer, HtmlLinkWalker* links, bool parseHtml) noexcept;

    const StringBuffer& html() const noexcept { return html_; }
    const StringBuffer& text() const noexcept { return text_; }
    StringBuffer& text() noexcept { return text_; }
    void clear() noexcept;

    int32_t characters(const char* text, int32_t length) noexcept override;
    int32_t comment(const char* text) noexcept override;
    int32_t endElement(const char* namespaceUri, const char* localName, const char* qualifiedName,
                       bool empty) noexcept override;
    int32_t entity(const char* name, StringBuffer& value) noexcept override;
    int32_t ignorableWhitespace(const char* text) noexcept override;
    int32_t declaration(const char* text) noexcept override;
    int32_t processingInstruction(const char* text) noexcept override;
    int32_t markedSection(const char* name, const char* text) noexcept override;
    int32_t startElement(const char* namespaceUri, const char* localName, const char* qualifiedName,
                         bool empty) noexcept override;

  private:
    int32_t writeAttribute(int32_t i, int32_t elementKind) noexcept;
    int32_t appendEscaped(const char* value) noexcept;  // markers 1 to 5 as their entities
    int32_t lineBreaks(const char* name) noexcept;

    const MarkupTokenizer* tokenizer_ = nullptr;
    HtmlLinkWalker* links_ = nullptr;
    bool parseHtml_ = true;
    bool preformatted_ = false;
    StringBuffer html_;
    StringBuffer text_;
    StringBuffer resolved_;
};

}  // namespace dorvane::components
