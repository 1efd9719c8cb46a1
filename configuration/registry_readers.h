#pragma once
// The one rule every configuration reader applies to a registry value: a value that is missing, cannot be
// read, or has another type than the one asked for is "missing" (no value), and the caller applies that
// value's own rule (a default, the previous value, or the end of a group of values). These helpers never
// throw; they hold no state and may run on any thread.

#include <QString>
#include <cstdint>
#include <optional>

#include "common/registry_key.h"

namespace dorvane::velmora::configuration {

// A DWORD value as a signed 32-bit number.
std::optional<int32_t> readNumber(DataNode& node, const QString& name);
// A string value (REG_SZ, REG_EXPAND_SZ expanded, REG_MULTI_SZ joined) as text.
std::optional<QString> readText(DataNode& node, const QString& name);
// A path setting as written, REG_SZ and REG_EXPAND_SZ alike (REG_MULTI_SZ joined): the code that uses the
// path expands its %NAME%s, once, so a "%" that a folder's name holds stays part of the name.
std::optional<QString> readPath(DataNode& node, const QString& name);
// A REG_BINARY value's bytes.
std::optional<std::vector<uint8_t>> readBytes(DataNode& node, const QString& name);
// The subkey, or null when it cannot be opened.
std::shared_ptr<DataNode> openSubKeyOrNull(DataNode& node, const QString& path);

}  // namespace dorvane::velmora::configuration
