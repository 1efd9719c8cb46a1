#pragma once
// The exports as the Windows build names them: the decorated name (with "@" and the argument bytes of the
// 32-bit calling convention) and the ordinal, 1 to 60 in alphabetical order of the decorated names. An ELF
// symbol cannot carry the decoration, so libquillnet.so exports the undecorated name of each row.

#include <cstdint>

namespace dorvane::components::api {

struct ExportEntry {
    int32_t ordinal;
    const char* decoratedName;  // "_QuillnetSSL_IPDaemonS_Create@12"
    const char* name;           // "_QuillnetSSL_IPDaemonS_Create", the symbol of libquillnet.so
};

inline constexpr int32_t kExportCount = 60;
extern const ExportEntry kExportTable[kExportCount];

}  // namespace dorvane::components::api
