// The tree keeps one heap block per element behind a growing array of pointers, so growing moves pointers
// only and an element never moves while the tokenizer appends to its text.
#include "components/mail/markup_tree.h"

#include <cstring>
#include <new>

#include "components/runtime/result_codes.h"

namespace dorvane::components {

// Deleting through clear frees every element and the pointer array.
MarkupTree::~MarkupTree() { clear(); }

// Deletes each element before its pointer array; current_ of -1 marks that no element is open, and
// the namespace URIs go too, so their indexes start over.
void MarkupTree::clear() noexcept {
    for (int32_t i = 0; i < count_; ++i) delete elements_[i];
    delete[] elements_;
    elements_ = nullptr;
    count_ = capacity_ = roots_ = 0;
    current_ = -1;
    uris_.clear();
}

// Appends a new element as the last one opened under the current element and makes it current;
// indexes follow start-tag order, so a parent's index is always below its children's.
int32_t MarkupTree::open(const char* name, const char* namespaceUri, int32_t start,
                         const StringList& attributeNames, const StringList& attributeValues) noexcept {
    if (count_ == capacity_) {
        // Capacity doubles from 16 (16, 32, 64...); only pointers are copied, so elements keep
        // their addresses.
        const int32_t grown = capacity_ ? capacity_ * 2 : 16;
        Element** larger = new (std::nothrow) Element*[size_t(grown)];
        if (!larger) return kOutOfMemory;
        if (count_) std::memcpy(larger, elements_, sizeof(Element*) * size_t(count_));
        delete[] elements_;
        elements_ = larger;
        capacity_ = grown;
    }
    Element* element = new (std::nothrow) Element;
    if (!element) return kOutOfMemory;
    // Each distinct namespace URI is stored once and elements keep its index.
    int32_t uri = uris_.indexOf(namespaceUri ? namespaceUri : "", 0);
    if (uri < 0) {
        if (uris_.addString(namespaceUri) != kOk) {
            delete element;
            return kOutOfMemory;
        }
        uri = uris_.count() - 1;
    }
    if (element->name.assignString(name) != kOk) {
        delete element;
        return kOutOfMemory;
    }
    // Nothing is linked into the tree until every copy succeeds, so an out-of-memory answer leaves
    // no half-built element.
    for (int32_t a = 0; a < attributeNames.count(); ++a) {
        if (element->attributeNames.addBytes(attributeNames.at(a), attributeNames.lengthAt(a)) != kOk ||
            element->attributeValues.addBytes(attributeValues.at(a), attributeValues.lengthAt(a)) != kOk) {
            delete element;
            return kOutOfMemory;
        }
    }
    element->parent = current_;
    element->namespaceIndex = uri;
    element->start = start;
    // An element opened while none is current counts as another root.
    if (current_ < 0) ++roots_;
    elements_[count_] = element;
    current_ = count_++;
    return kOk;
}

// Closes the nearest open element with this name and every element opened inside it; with no match
// nothing changes. Example: html(0) > body(1) > p(2), close body at 50: p and body get end 50 and
// html becomes current.
void MarkupTree::close(const char* name, int32_t end, bool ignoreCase) noexcept {
    for (int32_t i = current_; i >= 0; i = elements_[i]->parent) {
        const StringBuffer& own = elements_[i]->name;
        if (ignoreCase ? own.equalsIgnoreCase(name) : own.equals(name)) {
            for (int32_t inner = current_; inner != elements_[i]->parent; inner = elements_[inner]->parent)
                elements_[inner]->end = end;
            current_ = elements_[i]->parent;
            return;
        }
    }
}

int32_t MarkupTree::appendText(const char* text, int32_t n) noexcept {
    // Text goes to the innermost open element only; text with none open is dropped and answers 0.
    return current_ >= 0 ? elements_[current_]->text.append(text, n) : kOk;
}

// These accessors answer empty, -1 or 0 when at finds no element for the index.
const char* MarkupTree::name(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->name.data() : "";
}

int32_t MarkupTree::parent(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->parent : -1;
}

int32_t MarkupTree::namespaceIndex(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->namespaceIndex : -1;
}

const char* MarkupTree::namespaceUri(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? uris_.at(e->namespaceIndex) : "";
}

const char* MarkupTree::text(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->text.data() : "";
}

int32_t MarkupTree::textLength(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->text.length() : 0;
}

int32_t MarkupTree::start(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->start : -1;
}

int32_t MarkupTree::end(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->end : -1;
}

int32_t MarkupTree::attributeCount(int32_t i) const noexcept {
    const Element* e = at(i);
    return e ? e->attributeNames.count() : 0;
}

const char* MarkupTree::attributeName(int32_t i, int32_t a) const noexcept {
    const Element* e = at(i);
    return e ? e->attributeNames.at(a) : "";
}

const char* MarkupTree::attributeValue(int32_t i, int32_t a) const noexcept {
    const Element* e = at(i);
    return e ? e->attributeValues.at(a) : "";
}

}  // namespace dorvane::components
