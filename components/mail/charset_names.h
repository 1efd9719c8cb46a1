#pragma once
// The charset names of mail (MIME and RFC 2047) and their Windows code page numbers. A name is matched after
// its ASCII letters are upper-cased, exactly otherwise ("utf-8" and "UTF-8" match, "utf8" does not). Whether
// this system can convert a found code page is the code-page layer's matter (win32::IsValidCodePage).

#include <cstdint>

namespace dorvane::components {

// The code page of a charset name; -1 for a null, empty or unknown name.
int32_t codePageByName(const char* name) noexcept;

// The first name of the table for a code page ("UTF-8" for 65001); null when none has it.
const char* charsetNameByCodePage(int32_t codePage) noexcept;

// Table access for tests and diagnostics: the i-th name (0 .. count-1), null outside.
int32_t charsetNameCount() noexcept;
const char* charsetName(int32_t i) noexcept;

}  // namespace dorvane::components
