/*
 * Turns a name taken from encoded data into an output path, keeping only the part after its last
 * separator.
 */
#include "components/mail/encoder_paths.h"

#include <cstring>

namespace dorvane::components {

const char* dataFileBaseName(const char* name) noexcept {
    if (name == nullptr) return "";
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

int32_t decodedFilePath(const char* decodedFile, const char* name, bool append, StringBuffer& path) noexcept {
    if (decodedFile == nullptr) decodedFile = "";
    const size_t length = std::strlen(decodedFile);
    const bool folder = length > 0 && (decodedFile[length - 1] == '/' || decodedFile[length - 1] == '\\');
    // A trailing separator is dropped and re-added as '/': "out\" with "a/b.txt" gives
    // "out/b.txt".
    int32_t code = path.assign(decodedFile, static_cast<int32_t>(folder ? length - 1 : length));
    if (code != 0) return code;
    if (!folder && !(append && name != nullptr)) return 0;
    const char* base = dataFileBaseName(name);
    if (*base == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) return 3;
    if (folder) code = path.appendString("/");
    // Without a folder the base name is joined directly: "dir/pre" with "x\f.bin" gives
    // "dir/pref.bin".
    if (code == 0) code = path.appendString(base);
    return code;
}

}  // namespace dorvane::components
