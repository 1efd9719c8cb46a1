/*
 * Wraps the Win32 data protection calls CryptProtectData and CryptUnprotectData, loaded from
 * crypt32 by name for each call: a scoped loader object frees the library on every return path, a
 * missing library or function becomes an error code, and the system-allocated output blob is
 * copied out and released with LocalFree. The string-level helpers build on the two byte-level
 * functions and wipe their intermediate plaintext copies.
 */
#include "common/data_protection.h"

#include <cstring>

#include "common/string_helpers.h"
#include "platform/win32/crypt.h"
#include "platform/win32/errors.h"
#include "platform/win32/sysinfo.h"

namespace dorvane::crypto {

namespace {

// crypt32 is bound for each call and released before returning; nothing is kept between calls.
class Crypt32 {
  public:
    Crypt32() {
        win32::registerCrypt32Module();
        module_ = win32::LoadLibraryA("crypt32.dll");
        // The loader's error is captured at once, before any other call can change it.
        if (module_ == nullptr) error_ = win32::GetLastError();
    }
    ~Crypt32() {
        if (module_ != nullptr) win32::FreeLibrary(module_);
    }
    Crypt32(const Crypt32&) = delete;
    Crypt32& operator=(const Crypt32&) = delete;

    // The loader's error code when crypt32 could not be loaded, else 0.
    uint32_t loadError() const { return error_; }
    template <typename Fn>
    Fn function(const char* name) const {
        // Null when the function is missing; callers check loadError() first, so the module is
        // loaded by the time this runs.
        return reinterpret_cast<Fn>(win32::GetProcAddress(module_, name));
    }

  private:
    win32::HMODULE module_ = nullptr;
    uint32_t error_ = 0;
};

// A function missing from crypt32.
constexpr uint32_t kFunctionMissing = 1;

}  // namespace

uint32_t protectData(const char* text, uint8_t* output, uint32_t* byteCount) {
    if (text == nullptr || byteCount == nullptr) return win32::ERROR_INVALID_PARAMETER;
    // The +1 takes the terminating NUL into the protected data.
    const size_t length = std::strlen(text) + 1;
    // DATA_BLOB counts its bytes in 32 bits.
    if (length > UINT32_MAX) return win32::ERROR_INVALID_PARAMETER;
    Crypt32 crypt32;
    if (crypt32.loadError() != 0) return crypt32.loadError();
    const auto protect = crypt32.function<win32::CryptProtectDataFn>("CryptProtectData");
    if (protect == nullptr) return kFunctionMissing;

    win32::DATA_BLOB in{static_cast<uint32_t>(length), reinterpret_cast<uint8_t*>(const_cast<char*>(text))};
    win32::DATA_BLOB out{0, nullptr};
    // An empty description, no extra entropy and no flags; the system allocates out.pbData.
    if (!protect(&in, u"", nullptr, nullptr, nullptr, 0, &out)) return win32::GetLastError();
    uint32_t result = 0;
    if (output != nullptr) {
        // With a capacity of 100 and a 178-byte blob, nothing is copied, 122 is returned and
        // *byteCount becomes 178.
        if (*byteCount < out.cbData) {
            result = win32::ERROR_INSUFFICIENT_BUFFER;
        } else {
            std::memcpy(output, out.pbData, out.cbData);
        }
    }
    *byteCount = out.cbData;
    // Freed on success and on a too-small buffer alike.
    win32::LocalFree(out.pbData);
    return result;
}

std::vector<uint8_t> protectDataToBytes(const std::string& text) {
    // The first protection only measures; each protection draws a fresh nonce, so only the second result is
    // kept, and only when that second protection succeeded too.
    uint32_t count = 0;
    if (protectData(text.c_str(), nullptr, &count) != 0 || count == 0) return {};
    std::vector<uint8_t> bytes(count);
    uint32_t written = count;
    if (protectData(text.c_str(), bytes.data(), &written) != 0 || written == 0) return {};
    bytes.resize(written);
    return bytes;
}

uint32_t unprotectData(const uint8_t* bytes, size_t count, std::string& text) {
    // Emptied first, so every early return leaves text empty.
    wipeString(text);
    // A null pointer is accepted only with a count of 0.
    if ((bytes == nullptr && count > 0) || count > UINT32_MAX) return win32::ERROR_INVALID_PARAMETER;
    Crypt32 crypt32;
    if (crypt32.loadError() != 0) return crypt32.loadError();
    const auto unprotect = crypt32.function<win32::CryptUnprotectDataFn>("CryptUnprotectData");
    if (unprotect == nullptr) return kFunctionMissing;

    win32::DATA_BLOB in{static_cast<uint32_t>(count), const_cast<uint8_t*>(bytes)};
    win32::DATA_BLOB out{0, nullptr};
    // UI_FORBIDDEN makes a blob that would need a prompt fail instead of showing a dialog.
    if (!unprotect(&in, nullptr, nullptr, nullptr, nullptr, win32::CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return win32::GetLastError();
    }
    // The text ends at its NUL, looked for only within the data itself.
    const char* data = reinterpret_cast<const char*>(out.pbData);
    const void* nul = std::memchr(data, '\0', out.cbData);
    // For example the four bytes a, b, c, NUL give "abc"; data with no NUL is kept whole.
    const size_t length = nul != nullptr ? static_cast<const char*>(nul) - data : out.cbData;
    text.assign(data, length);
    win32::LocalFree(out.pbData);
    return 0;
}

UnprotectDataResult unprotectDataResult(const uint8_t* bytes, size_t count) {
    UnprotectDataResult result;
    std::string work;
    const uint32_t error = unprotectData(bytes, count, work);
    if (error == 0) {
        // Copied out so that the work string can be wiped below.
        result.text = work;
        result.success = true;
    } else {
        result.errorCode = error;
    }
    wipeString(work);
    return result;
}

std::string unprotectDataToString(const uint8_t* bytes, size_t count) {
    UnprotectDataResult result = unprotectDataResult(bytes, count);
    // The returned copy is not wiped; the result's copy is.
    std::string text = result.text;
    wipeString(result.text);
    return text;
}

}  // namespace dorvane::crypto
