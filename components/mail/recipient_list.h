#pragma once
// The recipients of one message, in the order they were added: address (without angle brackets; an empty
// address is kept but never sent), display name, RCPT TO options and type (0 To, 1 Cc, 2 BCc). Also the
// address-list texts of the SendTo, Cc and BCc properties: parsing one replaces the recipients of its type,
// joining gives the header form ("\"name\" <address>", or the address alone, separated by ", ").
// Results: 0, 200, or 432 for an index outside 0 .. count-1. One object belongs to one thread.

#include <cstdint>

#include "components/runtime/string_buffer.h"
#include "components/runtime/string_list.h"

namespace dorvane::components {

class RecipientList {
  public:
    enum Type : int32_t { kTo = 0, kCc = 1, kBcc = 2 };

    int32_t count() const noexcept { return addresses_.count(); }
    const char* address(int32_t i) const noexcept { return addresses_.at(i); }
    const char* name(int32_t i) const noexcept { return names_.at(i); }
    const char* options(int32_t i) const noexcept { return options_.at(i); }
    int32_t type(int32_t i) const noexcept { return types_.intAt(i); }  // 0 outside
    bool hasType(int32_t type) const noexcept;

    int32_t setAddress(int32_t i, const char* text) noexcept;
    int32_t setName(int32_t i, const char* text) noexcept;
    int32_t setOptions(int32_t i, const char* text) noexcept;
    int32_t setType(int32_t i, int32_t type) noexcept;

    // Fewer recipients cut the list; more add empty ones of type 0.
    int32_t resize(int32_t n) noexcept;
    int32_t add(const char* address, const char* name, const char* options, int32_t type) noexcept;
    int32_t clear() noexcept;

    // Replaces the recipients of `type` by those of an address-list text: pieces separated by "," or ";"
    // outside double quotes, each read as a quoted name, an address in "<>" or "()", and a free part that
    // becomes the address (when it holds "@" and none was given) or else the name. CR and LF cut the part
    // they stand in. An empty piece adds an empty recipient; nothing after the last separator adds nothing.
    int32_t setFromAddressList(int32_t type, const char* text) noexcept;
    // `out` becomes the recipients of `type` joined in header form.
    int32_t headerText(int32_t type, StringBuffer& out) const noexcept;

  private:
    int32_t addParsed(const char* piece, int32_t n, int32_t type) noexcept;

    StringList addresses_;
    StringList names_;
    StringList options_;
    StringList types_;
};

}  // namespace dorvane::components
