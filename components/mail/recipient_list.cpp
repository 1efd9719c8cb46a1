/*
 * Recipients are kept in four parallel lists of addresses, names, options and types that share one
 * index. resize and add touch all four and, when a step fails, shrink them back to the old count.
 * setFromAddressList replaces one type's entries from header text, and headerText writes them
 * back.
 */
#include "components/mail/recipient_list.h"

#include <cstring>

#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// The text from `start` up to the next zero byte of the parsed piece, or "" when the part was never started.
const char* partAt(const StringBuffer& piece, int32_t start) {
    // A start of -1 means that part was never found.
    return start >= 0 && start <= piece.length() ? piece.data() + start : "";
}

}  // namespace

bool RecipientList::hasType(int32_t type) const noexcept {
    for (int32_t i = 0; i < count(); ++i)
        if (types_.intAt(i) == type) return true;
    return false;
}

int32_t RecipientList::setAddress(int32_t i, const char* text) noexcept {
    // Every setter returns kIndexOutOfRange for an index outside 0 to count() - 1.
    return i < 0 || i >= count() ? kIndexOutOfRange : addresses_.setStringAt(i, text);
}
int32_t RecipientList::setName(int32_t i, const char* text) noexcept {
    return i < 0 || i >= count() ? kIndexOutOfRange : names_.setStringAt(i, text);
}
int32_t RecipientList::setOptions(int32_t i, const char* text) noexcept {
    return i < 0 || i >= count() ? kIndexOutOfRange : options_.setStringAt(i, text);
}
int32_t RecipientList::setType(int32_t i, int32_t type) noexcept {
    return i < 0 || i >= count() ? kIndexOutOfRange : types_.setIntAt(i, type);
}

int32_t RecipientList::resize(int32_t n) noexcept {
    if (n < 0) n = 0;
    const int32_t old = count();
    int32_t code = addresses_.resize(n);
    if (code == kOk) code = names_.resize(n);
    if (code == kOk) code = options_.resize(n);
    if (code == kOk) code = types_.resize(n);
    // New slots get type kTo.
    for (int32_t i = old; code == kOk && i < n; ++i) code = types_.setIntAt(i, kTo);
    if (code != kOk) {
        // Keep the four lists the same length whatever failed.
        addresses_.resize(old);
        names_.resize(old);
        options_.resize(old);
        types_.resize(old);
    }
    return code;
}

int32_t RecipientList::add(const char* address, const char* name, const char* options,
                           int32_t type) noexcept {
    const int32_t old = count();
    int32_t code = addresses_.addString(address);
    if (code == kOk) code = names_.addString(name);
    if (code == kOk) code = options_.addString(options);
    // types_ holds each type as an int in a string list, so an empty slot is added first and then
    // set.
    if (code == kOk) code = types_.addString("");
    if (code == kOk) code = types_.setIntAt(old, type);
    // resize(old) drops whatever this call managed to append.
    if (code != kOk) resize(old);
    return code;
}

int32_t RecipientList::clear() noexcept {
    addresses_.clear();
    names_.clear();
    options_.clear();
    types_.clear();
    return kOk;
}

int32_t RecipientList::addParsed(const char* text, int32_t n, int32_t type) noexcept {
    // The special characters become zero bytes, so each part reads from its start to the next cut.
    StringBuffer piece;
    if (const int32_t code = piece.assign(text, n); code != kOk) return code;
    char* p = piece.data();
    int32_t nameStart = -1, addressStart = -1, freeStart = -1;
    bool quoted = false;
    for (int32_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\r' || c == '\n') {
            p[i] = 0;
        } else if (quoted) {
            if (c == '\\') {
                // The escaped byte is skipped, so an escaped quote does not end the name.
                ++i;  // the backslash and the byte after it both stay in the name
            } else if (c == '"') {
                p[i] = 0;
                quoted = false;
            }
        } else if (c == '"') {
            p[i] = 0;
            quoted = true;
            nameStart = i + 1;
        } else if (c == '<' || c == '(') {
            p[i] = 0;
            addressStart = i + 1;
        } else if (c == '>' || c == ')') {
            p[i] = 0;
        } else if (freeStart < 0 || p[freeStart] == 0) {
            freeStart = i;
        }
    }
    StringBuffer name, address;
    int32_t code = name.assignString(partAt(piece, nameStart));
    if (code == kOk) code = address.assignString(partAt(piece, addressStart));
    const char* free = partAt(piece, freeStart);
    if (code == kOk && *free != 0) {
        if (address.isEmpty() && std::strchr(free, '@') != nullptr)
            code = address.assignString(free);
        else if (name.isEmpty())
            code = name.assignString(free);
    }
    if (code != kOk) return code;
    address.trim();
    name.trim();
    return add(address.data(), name.data(), "", type);
}

int32_t RecipientList::setFromAddressList(int32_t type, const char* text) noexcept {
    if (text == nullptr) text = "";
    // Nothing to remove and nothing to add.
    if (*text == 0 && count() == 0) return kOk;
    // Removing from the back keeps the unvisited indices valid.
    for (int32_t i = count() - 1; i >= 0; --i) {
        if (types_.intAt(i) != type) continue;
        addresses_.removeAt(i);
        names_.removeAt(i);
        options_.removeAt(i);
        types_.removeAt(i);
    }
    const int32_t length = int32_t(std::strlen(text));
    int32_t start = 0;
    bool quoted = false;
    // Commas inside quotes do not split, so "Lee, Ann" <a@x> stays one recipient.
    for (int32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < length)
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',' || c == ';') {
            // On failure the pieces already added stay, and the removed entries of this type are
            // not restored.
            if (const int32_t code = addParsed(text + start, i - start, type); code != kOk) return code;
            start = i + 1;
        }
    }
    // Text after the last separator is added as well; a trailing separator adds nothing.
    if (start < length) return addParsed(text + start, length - start, type);
    return kOk;
}

int32_t RecipientList::headerText(int32_t type, StringBuffer& out) const noexcept {
    out.clear();
    bool first = true;
    for (int32_t i = 0; i < count(); ++i) {
        if (types_.intAt(i) != type) continue;
        int32_t code = first ? kOk : out.appendString(", ");
        first = false;
        // Entries are joined with ", ". An empty name gives the bare address; otherwise the name
        // goes through appendQuoted, followed by " <", the address and ">".
        if (*names_.at(i) == 0) {
            if (code == kOk) code = out.appendString(addresses_.at(i));
        } else {
            if (code == kOk) code = out.appendQuoted(names_.at(i));
            if (code == kOk) code = out.appendString(" <");
            if (code == kOk) code = out.appendString(addresses_.at(i));
            if (code == kOk) code = out.appendString(">");
        }
        if (code != kOk) return code;
    }
    return kOk;
}

}  // namespace dorvane::components
