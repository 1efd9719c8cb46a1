#pragma once
// The document tree a MarkupTokenizer keeps when "BuildDOM" is on: the elements in document order, each with
// its parent, namespace, attributes, the text reported inside it and the range [start, end) it covers in the
// tokenizer's original text (end -1 while the element is open). Element indexes run from 0 in the order the
// start tags came. Building answers 0 or 200; reads outside the tree answer "", 0 or -1. Never throws; one
// object belongs to one thread at a time.

#include <cstdint>

#include "components/runtime/string_buffer.h"
#include "components/runtime/string_list.h"

namespace dorvane::components {

class MarkupTree {
  public:
    MarkupTree() noexcept = default;
    ~MarkupTree();
    MarkupTree(const MarkupTree&) = delete;
    MarkupTree& operator=(const MarkupTree&) = delete;

    void clear() noexcept;

    // --- Building (the tokenizer)
    // --------------------------------------------------------------------------- A new element inside the
    // open one (a root when none is open), which it becomes.
    int32_t open(const char* name, const char* namespaceUri, int32_t start, const StringList& attributeNames,
                 const StringList& attributeValues) noexcept;
    // Closes the innermost open element of that name and everything inside it (names compared without case
    // when asked, as HTML needs); nothing when no open element has the name.
    void close(const char* name, int32_t end, bool ignoreCase) noexcept;
    int32_t appendText(const char* text, int32_t n) noexcept;  // to the open element; 0 when none is open
    bool hasOpenElement() const noexcept { return current_ >= 0; }

    // --- Reading
    // --------------------------------------------------------------------------------------------
    int32_t elementCount() const noexcept { return count_; }
    int32_t rootCount() const noexcept { return roots_; }
    bool hasSingleRoot() const noexcept { return roots_ == 1; }
    const char* name(int32_t i) const noexcept;
    int32_t parent(int32_t i) const noexcept;          // -1 for a root or outside
    int32_t namespaceIndex(int32_t i) const noexcept;  // index into the tree's namespace URIs; -1 outside
    const char* namespaceUri(int32_t i) const noexcept;
    int32_t namespaceCount() const noexcept { return uris_.count(); }
    const char* text(int32_t i) const noexcept;
    int32_t textLength(int32_t i) const noexcept;
    int32_t start(int32_t i) const noexcept;  // -1 outside
    int32_t end(int32_t i) const noexcept;    // -1 while open or outside
    int32_t attributeCount(int32_t i) const noexcept;
    const char* attributeName(int32_t i, int32_t a) const noexcept;  // the qualified name
    const char* attributeValue(int32_t i, int32_t a) const noexcept;

  private:
    struct Element {
        StringBuffer name;
        StringBuffer text;
        StringList attributeNames;
        StringList attributeValues;
        int32_t parent = -1;
        int32_t namespaceIndex = 0;
        int32_t start = 0;
        int32_t end = -1;
    };
    const Element* at(int32_t i) const noexcept { return i >= 0 && i < count_ ? elements_[i] : nullptr; }

    Element** elements_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    int32_t current_ = -1;
    int32_t roots_ = 0;
    StringList uris_;  // each namespace URI once
};

}  // namespace dorvane::components
