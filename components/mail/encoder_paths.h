#pragma once
// Where a decoder writes a file whose name the encoded data gives ("begin" line, yEnc " name="). Only the
// name's base (after its last "/" or "\") is used, always inside the folder of the decoded-file setting, so
// data can never name a file elsewhere. Never throws.

#include <cstdint>

#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// The text after the last "/" or "\" of `name` (all of it when there is none).
const char* dataFileBaseName(const char* name) noexcept;

// The output path for `decodedFile` and the data's `name`. With `append` (yEnc) the base name follows the
// decoded file whenever the data names one; without (uudecode) only when the decoded file ends in "/" or
// "\" (a folder). A trailing "\" counts as "/". 0, 3 for a base name that is empty, "." or "..", or 200.
int32_t decodedFilePath(const char* decodedFile, const char* name, bool append, StringBuffer& path) noexcept;

}  // namespace dorvane::components
