// CRegistry: the plain registry wrapper of the older code, for the few places that write to the registry (the
// event source's registration, making sure the product keys exist, storing two certificate settings).
//
// One object per task, on HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER; it opens and closes a key per call and
// keeps none open. Calls answer with a boolean and never throw. Each call first clears both error texts; a
// failure leaves the system's text for the failing call's code in errorText() (keyExists, probeWow64Node) or
// errorTextW() (createKey, setStringValue, setCategoryCount). Key arguments are paths relative to the root,
// several levels at once. Belongs to the thread that made it.
#pragma once

#include <cstdint>

#include "platform/win32/registry.h"

class CRegistry {
  public:
    // `root` is HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER. Reads the computer's names and detects a 64-bit
    // system.
    explicit CRegistry(win32::HKEY root);
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Opens the key, or creates it with every missing level; true also when it existed.
    bool createKey(const char16_t* key);
    // Writes `text` (NUL-terminated) as REG_SZ with its terminator to an existing key.
    bool setStringValue(const char16_t* key, const char16_t* name, const char16_t* text);
    // Writes "CategoryCount" as REG_DWORD 0.
    bool setCategoryCount(const char16_t* key);
    // True when the key opens for reading values.
    bool keyExists(const char16_t* key);
    // 1 when the 32-bit view's NtVdm64 key opens, else 0.
    int probeWow64Node();

    const char* errorText() const { return errorText_; }
    const char16_t* errorTextW() const { return errorTextW_; }
    // "\\HOST" (upper case) and "\\host.domain" (as the system spells it).
    const char* computerName() const { return computerName_; }
    const char* fullyQualifiedComputerName() const { return fullyQualifiedName_; }
    bool isReady() const { return ready_ != 0; }
    bool is64Bit() const { return is64Bit_ != 0; }
    bool isNt4() const { return isNt4_ != 0; }

  private:
    static constexpr int kNameSize = 255;
    static constexpr int kErrorSize = 512;

    void clearTexts();
    void readComputerNames();
    void detectSystem();
    uint32_t viewMask(uint32_t access) const { return wow64View_ ? access | win32::KEY_WOW64_32KEY : access; }
    void setErrorText(uint32_t code);
    void setErrorTextW(uint32_t code);

    int32_t ready_ = 0;
    char computerName_[kNameSize];
    char fullyQualifiedName_[kNameSize];
    char thirdName_[kNameSize];  // cleared, never filled
    char errorText_[kErrorSize];
    char16_t errorTextW_[kErrorSize];
    int32_t is64Bit_ = 0;
    win32::HKEY root_;
    bool wow64View_ = false;  // nothing sets it: every open uses the native view
    int32_t isNt4_ = 0;
};
