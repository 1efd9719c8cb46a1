/*
 * Answers GetModuleFileName for the running program only: programPath reads the /proc/self/exe
 * link into a string, and copyOut writes that path, or its UTF-16 form for the wide call, into the
 * caller's buffer with the Windows cut-off rules.
 */
#include "platform/win32/module.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

// A non-null module fails at once; readlink adds no NUL, so the string is cut to the count it
// returns.
bool programPath(void* module, std::string& path) {
    if (module != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    buffer.resize(static_cast<size_t>(n));
    path = buffer;
    return true;
}

// A 10-character path with size 8 copies 7 characters plus the NUL and returns 8; with size 11 it
// fits and returns 10.
template <typename Char>
uint32_t copyOut(const std::basic_string<Char>& text, Char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() + 1 > size) {
        text.copy(buffer, size - 1);
        buffer[size - 1] = Char{};
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = Char{};
    SetLastError(ERROR_SUCCESS);
    return static_cast<uint32_t>(text.size());
}

}  // namespace

uint32_t GetModuleFileNameA(void* module, char* buffer, uint32_t size) {
    std::string path;
    if (!programPath(module, path)) return 0;
    return copyOut(path, buffer, size);
}

uint32_t GetModuleFileNameW(void* module, char16_t* buffer, uint32_t size) {
    std::string path;
    if (!programPath(module, path)) return 0;
    return copyOut(utf8ToUtf16(path, nullptr), buffer, size);
}

}  // namespace win32
