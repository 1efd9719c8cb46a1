// The registry's Win32 calls: handles, access masks, paths and views, the 8-bit forms and the Win32 size
// protocol, over the SQLite store of registry_store.h (which holds every SQL statement).
#include "platform/win32/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry_store.h"

namespace win32 {

// The object behind every handle other than the two predefined roots. newHandle allocates it and
// registers it in handles(); RegCloseKey is where it is unregistered and deleted.
struct HKEY__ {
    // Shared with each KeyRef copied from this handle, so the store outlives a close that races
    // with a call already in progress.
    std::shared_ptr<win32::registry_detail::StoreDatabase> db;
    int64_t id = 0;
    uint32_t access = 0;
    // Whether the key lies in the HKEY_LOCAL_MACHINE store. applyView and endsAtSoftware act only
    // when it is set.
    bool hklm = false;
    bool software64 = false;  // the key is HKEY_LOCAL_MACHINE\Software itself (the 64-bit view)
};

namespace {

using namespace registry_detail;

// Converts only to read the validity flag that utf16ToUtf8 sets; the converted text is thrown
// away.
bool isValidUtf16(std::u16string_view text) {
    bool valid = true;
    utf16ToUtf8(text, &valid);
    return valid;
}

// `out` is filled even when the input is not valid; the return value tells the caller whether to
// use it.
bool toWide(std::string_view text, std::u16string& out) {
    bool valid = true;
    out = utf8ToUtf16(text, &valid);
    return valid;
}

// A mask with any of these bits asks to write. prepareKeyPath refuses such a mask on a read-only
// store, even when it only opens a key.
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | REG_DELETE |
                                  0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

// The mutex and the set below are allocated once and never destroyed, so calls made during static
// destruction still find them.
std::mutex& handlesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Membership is what makes a pointer a live handle. resolveHandle and RegCloseKey look a pointer
// up here under handlesMutex before touching it, so a closed or unknown pointer gives
// ERROR_INVALID_HANDLE.
std::unordered_set<HKEY__*>& handles() {
    static auto* s = new std::unordered_set<HKEY__*>;
    return *s;
}

// Removes the generic bits and adds the key rights they stand for, keeping every other bit. For
// example GENERIC_READ | KEY_WOW64_32KEY becomes KEY_READ | KEY_WOW64_32KEY. MAXIMUM_ALLOWED is
// granted as KEY_ALL_ACCESS.
uint32_t mapGeneric(uint32_t sam) {
    uint32_t access = sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (sam & GENERIC_READ) access |= KEY_READ;
    if (sam & GENERIC_WRITE) access |= KEY_WRITE;
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
    return access;
}

// A copy of what a handle refers to, taken under the handle lock so that a concurrent close cannot pull it
// away.
struct KeyRef {
    std::shared_ptr<StoreDatabase> db;
    int64_t id = 0;
    // The mapped mask the handle was opened with; a predefined root always resolves with
    // KEY_ALL_ACCESS.
    uint32_t access = 0;
    bool hklm = false;
    bool software64 = false;
};

// `create`: a predefined root's store is made when it does not exist (calls that write).
LSTATUS resolveHandle(HKEY key, KeyRef& ref, bool create = false) {
    // The predefined roots are never in handles(). They resolve to the root node of their store,
    // which storeFor finds or, when `create` is set, makes.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        if (LSTATUS rc = storeFor(key, ref.db, create)) return rc;
        ref.id = kRootId;
        ref.access = KEY_ALL_ACCESS;
        ref.hklm = key == HKEY_LOCAL_MACHINE;
        return ERROR_SUCCESS;
    }
    // The lock is held while the fields are copied, so RegCloseKey cannot delete the object
    // between the membership check and the reads.
    std::lock_guard<std::mutex> lock(handlesMutex());
    if (key == nullptr || !handles().count(key)) return ERROR_INVALID_HANDLE;
    ref.db = key->db;
    ref.id = key->id;
    ref.access = key->access;
    ref.hklm = key->hklm;
    ref.software64 = key->software64;
    return ERROR_SUCCESS;
}

// `hklm` is inherited from the starting key, since a subkey always lives in the same store. The
// handle is registered only after it is fully built.
HKEY newHandle(const KeyRef& ref, int64_t id, uint32_t access, bool software64) {
    auto* h = new HKEY__;
    h->db = ref.db;
    h->id = id;
    h->access = access;
    h->hklm = ref.hklm;
    h->software64 = software64;
    std::lock_guard<std::mutex> lock(handlesMutex());
    handles().insert(h);
    return h;
}

// Splits a backslash path into names. A trailing backslash is allowed; empty names and names over the limit
// are not.
LSTATUS splitPath(const char16_t* path, std::vector<std::u16string>& parts) {
    // A null or empty path gives no names, which means the starting key itself.
    parts.clear();
    if (path == nullptr) return ERROR_SUCCESS;
    std::u16string p(path);
    if (p.empty()) return ERROR_SUCCESS;
    // Only one trailing backslash is dropped. "A\\" gives {"A"}, but "A\\\\" leaves "A\\", whose
    // last piece is empty and is refused.
    if (p.back() == u'\\') p.pop_back();
    size_t start = 0;
    while (true) {
        size_t end = p.find(u'\\', start);
        // For the last piece `end` is npos and the whole rest is taken.
        std::u16string part =
            p.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        // Each level must hold 1 to kMaxKeyNameLength (255) UTF-16 units of valid text. "A\\\\B"
        // fails on its empty middle piece.
        if (part.empty() || part.size() > kMaxKeyNameLength || !isValidUtf16(part))
            return ERROR_INVALID_PARAMETER;
        parts.push_back(std::move(part));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// The 32-bit view puts HKEY_LOCAL_MACHINE\Software\X at HKEY_LOCAL_MACHINE\Software\Wow6432Node\X.
void applyView(const KeyRef& start, uint32_t sam, std::vector<std::u16string>& parts) {
    // Only a 32-bit view request on the machine store is redirected.
    if (!(sam & KEY_WOW64_32KEY) || !start.hklm) return;
    // From the root, "Software\\X" becomes "Software\\Wow6432Node\\X" and "Software" alone becomes
    // "Software\\Wow6432Node". A path that already names Wow6432Node second, in any case, is left
    // alone so the level is not doubled.
    if (start.id == kRootId) {
        if (!parts.empty() && foldName(parts[0]) == "SOFTWARE" &&
            (parts.size() < 2 || foldName(parts[1]) != "WOW6432NODE"))
            parts.insert(parts.begin() + 1, u"Wow6432Node");
    } else if (start.software64) {
        // From a handle on Software itself the redirect goes in front, so an empty path opens
        // Software\\Wow6432Node.
        if (parts.empty() || foldName(parts[0]) != "WOW6432NODE") parts.insert(parts.begin(), u"Wow6432Node");
    }
}

// Tells whether the opened key is Software itself, reached without the redirect. The result
// becomes the new handle's software64. applyView runs first, so a 32-bit open of "Software" has
// two parts here and yields false.
bool endsAtSoftware(const KeyRef& start, const std::vector<std::u16string>& parts) {
    if (!start.hklm) return false;
    if (start.id == kRootId) return parts.size() == 1 && foldName(parts[0]) == "SOFTWARE";
    return start.software64 && parts.empty();
}

// A null name becomes the empty name, the default value. The name may hold up to
// kMaxValueNameLength units of valid UTF-16.
LSTATUS valueNameOf(const char16_t* name, std::u16string& out) {
    out = name ? std::u16string(name) : std::u16string();
    if (out.size() > kMaxValueNameLength || !isValidUtf16(out)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// The only types whose data the 8-bit calls convert between UTF-16LE and UTF-8.
bool isTextType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Hands data to a caller's buffer with the Win32 size protocol.
LSTATUS copyOut(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t* dataSize) {
    // A buffer without a size is refused. With both pointers null the call succeeds and writes
    // nothing.
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    // The size is narrowed to 32 bits, the width of the Win32 size field.
    const uint32_t needed = static_cast<uint32_t>(bytes.size());
    // A null buffer is a size query: only the needed size is stored.
    if (data == nullptr) {
        *dataSize = needed;
        return ERROR_SUCCESS;
    }
    // A value of 10 bytes with *dataSize 8 copies nothing, sets *dataSize to 10 and returns
    // ERROR_MORE_DATA.
    if (*dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, bytes.data(), needed);
    *dataSize = needed;
    return ERROR_SUCCESS;
}

// UTF-16LE registry text to the 8-bit form (UTF-8), NULs kept where they were.
std::vector<uint8_t> textDataToNarrow(const std::vector<uint8_t>& data) {
    // Bytes pair up little-endian, and an odd last byte is dropped. For example 41 00 00 00 gives
    // u"A\\0", then the two bytes 'A' and NUL.
    std::u16string wide(data.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(data[2 * i] | (static_cast<char16_t>(data[2 * i + 1]) << 8));
    std::string narrow = utf16ToUtf8(wide);
    return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

// A null text counts as success and leaves `out` as it was.
bool narrowToWide(const char* text, std::u16string& out) {
    if (text == nullptr) return true;
    return toWide(text, out);
}

// A null name stays null, so the W call still sees the default value or the starting key. Text
// that is not valid UTF-8 sets ERROR_INVALID_PARAMETER and gives null.
std::unique_ptr<char16_t[]> wideOrNull(const char* text, LSTATUS& rc) {
    rc = ERROR_SUCCESS;
    if (text == nullptr) return nullptr;
    std::u16string wide;
    if (!narrowToWide(text, wide)) {
        rc = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // The W calls take terminated strings, so a terminator is added. The buffer lives until the A
    // function returns, which is after the W call that reads it.
    auto buffer = std::make_unique<char16_t[]>(wide.size() + 1);
    std::copy(wide.begin(), wide.end(), buffer.get());
    buffer[wide.size()] = u'\0';
    return buffer;
}

// Gives a name to an enumeration caller: capacity in units including the terminator.
template <typename Char>
LSTATUS nameOut(const std::basic_string<Char>& name, Char* buffer, uint32_t* length) {
    // Both the buffer and its capacity are required.
    if (buffer == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    // The name needs size + 1 units. "Run" with a capacity of 3 gives ERROR_MORE_DATA and leaves
    // *length unchanged; a capacity of 4 copies it and sets *length to 3. In the A forms the units
    // are UTF-8 bytes.
    if (name.size() >= *length) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char(0);
    *length = static_cast<uint32_t>(name.size());
    return ERROR_SUCCESS;
}

// The store lock covers both the liveness check and the lookup, so another thread cannot delete
// the key between them. A deleted key fails through keyAlive.
LSTATUS enumKey(HKEY key, uint32_t index, std::u16string& name) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
    return childNameAt(*ref.db, ref.id, index, name);
}

// Works like enumKey but for values, and needs KEY_QUERY_VALUE instead.
LSTATUS enumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t& type,
                  std::vector<uint8_t>& data) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
    return valueAt(*ref.db, ref.id, index, name, type, data);
}

// What opening and creating share: the starting key, the path below it in the view asked for, and the access
// mask, refused at once when it asks to write to a read-only store.
LSTATUS prepareKeyPath(HKEY key, const char16_t* subKey, uint32_t samDesired, bool create, KeyRef& ref,
                       std::vector<std::u16string>& parts, uint32_t& access) {
    // `create` is passed on, so only RegCreateKeyEx makes a missing root store; opening finds it
    // missing.
    if (LSTATUS rc = resolveHandle(key, ref, create)) return rc;
    // A path that begins with a backslash is refused before it is split.
    if (subKey && subKey[0] == u'\\') return kErrorBadPathname;
    if (LSTATUS rc = splitPath(subKey, parts)) return rc;
    // The view is applied before the mask is mapped. mapGeneric keeps KEY_WOW64_32KEY in the
    // stored access.
    applyView(ref, samDesired, parts);
    access = mapGeneric(samDesired);
    // KEY_ALL_ACCESS on a read-only store is refused here, while KEY_READ still opens the key.
    if (ref.db->readOnly && (access & kWriteRights)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

// *result is cleared first, so every failure leaves null. The new handle gets the mapped
// samDesired; the parent handle's own rights are not consulted for an open.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t /*options*/, uint32_t samDesired,
                      HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    std::vector<std::u16string> parts;
    uint32_t access = 0;
    if (LSTATUS rc = prepareKeyPath(key, subKey, samDesired, false, ref, parts, access)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    int64_t id = 0;
    if (LSTATUS rc = walk(*ref.db, ref.id, parts, id)) return rc;
    *result = newHandle(ref, id, access, endsAtSoftware(ref, parts));
    return ERROR_SUCCESS;
}

// Each A form converts its 8-bit name and hands it to the W form. A conversion failure returns
// before the W call.
LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, uint32_t options, uint32_t samDesired, HKEY* result) {
    LSTATUS rc;
    auto wide = wideOrNull(subKey, rc);
    if (rc) return rc;
    return RegOpenKeyExW(key, wide.get(), options, samDesired, result);
}

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t /*reserved*/, const char16_t* /*keyClass*/,
                        uint32_t /*options*/, uint32_t samDesired, const void* /*security*/, HKEY* result,
                        uint32_t* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef ref;
    std::vector<std::u16string> parts;
    uint32_t access = 0;
    if (LSTATUS rc = prepareKeyPath(key, subKey, samDesired, true, ref, parts, access)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);

    int64_t id = 0;
    bool created = false;
    // A walk that finds every level opens the key without writing. Any error other than
    // ERROR_FILE_NOT_FOUND is returned as it is.
    LSTATUS rc = walk(*ref.db, ref.id, parts, id);
    if (rc == ERROR_FILE_NOT_FOUND) {
        // Creating needs the right on the parent handle; opening what exists does not.
        if (!(ref.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        // The inner loop walks again from the start inside one write. Levels that exist are reused
        // and each missing one is added below the previous level.
        rc = writeOp(*ref.db, [&]() -> LSTATUS {
            id = ref.id;
            for (const auto& part : parts) {
                int64_t child = 0;
                LSTATUS found = findChild(*ref.db, id, part, child);
                if (found == ERROR_FILE_NOT_FOUND) {
                    if (LSTATUS rc = addChild(*ref.db, id, part, child)) return rc;
                    // Set when any level is made. With A existing and B missing, "A\\B" reports
                    // REG_CREATED_NEW_KEY.
                    created = true;
                } else if (found) {
                    return found;
                }
                id = child;
            }
            return ERROR_SUCCESS;
        });
    }
    if (rc) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = newHandle(ref, id, access, endsAtSoftware(ref, parts));
    return ERROR_SUCCESS;
}

// The class is replaced by null, since the W form ignores it.
LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, uint32_t reserved, const char* /*keyClass*/,
                        uint32_t options, uint32_t samDesired, const void* security, HKEY* result,
                        uint32_t* disposition) {
    LSTATUS rc;
    auto wide = wideOrNull(subKey, rc);
    if (rc) return rc;
    return RegCreateKeyExW(key, wide.get(), reserved, nullptr, options, samDesired, security, result,
                           disposition);
}

namespace {
// Shared by both query forms. The name is checked before the store lock is taken, and the key's
// liveness under the lock.
LSTATUS queryValue(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t& type,
                   std::vector<uint8_t>& bytes) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name;
    if (LSTATUS rc = valueNameOf(valueName, name)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
    return loadValue(*ref.db, ref.id, name, type, bytes);
}
}  // namespace

LSTATUS RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* dataSize) {
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (LSTATUS rc = queryValue(key, valueName, reserved, t, bytes)) return rc;
    // The type is stored even when copyOut then reports a buffer that is too small.
    if (type) *type = t;
    return copyOut(bytes, data, dataSize);
}

LSTATUS RegQueryValueExA(HKEY key, const char* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataSize) {
    LSTATUS rc;
    auto wide = wideOrNull(valueName, rc);
    if (rc) return rc;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if ((rc = queryValue(key, wide.get(), reserved, t, bytes))) return rc;
    if (type) *type = t;
    // Sizes here are those of the UTF-8 form. REG_SZ "Hi" is stored as 6 bytes and reported as 3
    // ('H', 'i', NUL).
    return copyOut(isTextType(t) ? textDataToNarrow(bytes) : bytes, data, dataSize);
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t /*reserved*/, uint32_t type,
                       const uint8_t* data, uint32_t dataSize) {
    // Null data is accepted only with a size of 0, which stores an empty value.
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    // `create` is set, so a write on a predefined root makes its store file.
    if (LSTATUS rc = resolveHandle(key, ref, true)) return rc;
    if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name;
    if (LSTATUS rc = valueNameOf(valueName, name)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    // The liveness check runs inside the write, so the write fails on a key deleted before it.
    return writeOp(*ref.db, [&]() -> LSTATUS {
        if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
        return saveValue(*ref.db, ref.id, name, type, data, dataSize);
    });
}

LSTATUS RegSetValueExA(HKEY key, const char* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t dataSize) {
    LSTATUS rc;
    auto wide = wideOrNull(valueName, rc);
    if (rc) return rc;
    // Other types, and null data, pass through unchanged.
    if (!isTextType(type) || data == nullptr)
        return RegSetValueExW(key, wide.get(), reserved, type, data, dataSize);
    std::u16string text;
    // Converts exactly dataSize bytes, NULs included, so a counted terminator becomes a UTF-16
    // terminator. "Hi\\0" with dataSize 3 becomes 48 00 69 00 00 00.
    if (!toWide(std::string_view(reinterpret_cast<const char*>(data), dataSize), text))
        return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xff));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return RegSetValueExW(key, wide.get(), reserved, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      char16_t* keyClass, uint32_t* classLength, void* /*lastWriteTime*/) {
    std::u16string found;
    if (LSTATUS rc = enumKey(key, index, found)) return rc;
    if (LSTATUS rc = nameOut(found, name, nameLength)) return rc;
    // No class is kept: the first unit is cleared only when there is room, and the length becomes
    // 0.
    if (keyClass && classLength && *classLength) keyClass[0] = u'\0';
    if (classLength) *classLength = 0;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      char* keyClass, uint32_t* classLength, void* /*lastWriteTime*/) {
    std::u16string found;
    if (LSTATUS rc = enumKey(key, index, found)) return rc;
    // The name is converted before it is fitted, so the capacity counts UTF-8 bytes.
    if (LSTATUS rc = nameOut(utf16ToUtf8(found), name, nameLength)) return rc;
    if (keyClass && classLength && *classLength) keyClass[0] = '\0';
    if (classLength) *classLength = 0;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    std::u16string found;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (LSTATUS rc = enumValue(key, index, found, t, bytes)) return rc;
    if (LSTATUS rc = nameOut(found, name, nameLength)) return rc;
    if (type) *type = t;
    return copyOut(bytes, data, dataSize);
}

LSTATUS RegEnumValueA(HKEY key, uint32_t index, char* name, uint32_t* nameLength, uint32_t* /*reserved*/,
                      uint32_t* type, uint8_t* data, uint32_t* dataSize) {
    std::u16string found;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (LSTATUS rc = enumValue(key, index, found, t, bytes)) return rc;
    if (LSTATUS rc = nameOut(utf16ToUtf8(found), name, nameLength)) return rc;
    if (type) *type = t;
    return copyOut(isTextType(t) ? textDataToNarrow(bytes) : bytes, data, dataSize);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* valueName) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    // Deleting a value needs the same right as setting one.
    if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string name;
    if (LSTATUS rc = valueNameOf(valueName, name)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    return writeOp(*ref.db, [&]() -> LSTATUS {
        if (LSTATUS rc = keyAlive(*ref.db, ref.id)) return rc;
        return eraseValue(*ref.db, ref.id, name);
    });
}

LSTATUS RegDeleteValueA(HKEY key, const char* valueName) {
    LSTATUS rc;
    auto wide = wideOrNull(valueName, rc);
    if (rc) return rc;
    return RegDeleteValueW(key, wide.get());
}

LSTATUS RegDeleteKeyW(HKEY key, const char16_t* subKey) {
    // A null or empty subkey is refused, so this call never deletes the key the handle names.
    if (subKey == nullptr || subKey[0] == u'\0') return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    std::vector<std::u16string> parts;
    if (subKey[0] == u'\\') return kErrorBadPathname;
    if (LSTATUS rc = splitPath(subKey, parts)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    // The walk, the child check and the delete are one write under the store lock.
    return writeOp(*ref.db, [&]() -> LSTATUS {
        int64_t id = 0;
        if (LSTATUS rc = walk(*ref.db, ref.id, parts, id)) return rc;
        bool any = false;
        if (LSTATUS rc = hasChildren(*ref.db, id, any)) return rc;
        if (any) return ERROR_ACCESS_DENIED;
        // false: the key itself goes with its values, unlike in RegDeleteTreeW with an empty path.
        return deleteSubtree(*ref.db, id, false);
    });
}

LSTATUS RegDeleteKeyA(HKEY key, const char* subKey) {
    LSTATUS rc;
    auto wide = wideOrNull(subKey, rc);
    if (rc) return rc;
    return RegDeleteKeyW(key, wide.get());
}

// A null or empty subKey gives no parts, so the walk stays on `key` and only its contents are
// removed.
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* subKey) {
    KeyRef ref;
    if (LSTATUS rc = resolveHandle(key, ref)) return rc;
    std::vector<std::u16string> parts;
    if (subKey && subKey[0] == u'\\') return kErrorBadPathname;
    if (LSTATUS rc = splitPath(subKey, parts)) return rc;
    std::lock_guard<std::recursive_mutex> lock(ref.db->mutex);
    return writeOp(*ref.db, [&]() -> LSTATUS {
        int64_t id = 0;
        if (LSTATUS rc = walk(*ref.db, ref.id, parts, id)) return rc;
        // Without a subkey the key itself stays (and so does a root).
        return deleteSubtree(*ref.db, id, parts.empty());
    });
}

// The directory is read at call time, so this follows the current setting, not a store already
// open.
std::string registryStorePath(HKEY root) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return std::string();
    return storePath(storeDirectory(), root);
}

// Predefined roots are never registered. A second close of the same handle finds nothing to erase
// and gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(handlesMutex());
        if (key == nullptr || handles().erase(key) == 0) return ERROR_INVALID_HANDLE;
    }
    // Deleted outside the lock once it is unregistered: no later resolveHandle can reach it, and
    // calls already running hold their own KeyRef.
    delete key;
    return ERROR_SUCCESS;
}

// The store's recursive mutex stays locked from a successful begin until commit or destruction.
// Other threads wait on it, while this thread's registry calls re-enter it.
struct RegistryTransaction::State {
    std::shared_ptr<StoreDatabase> db;
    std::unique_lock<std::recursive_mutex> lock;
    bool open = false;
};

// Creates the store if it is missing; a storeFor failure returns before any lock is taken.
RegistryTransaction::RegistryTransaction(HKEY root) : state_(std::make_unique<State>()) {
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) {
        status_ = ERROR_INVALID_HANDLE;
        return;
    }
    if ((status_ = storeFor(root, state_->db, true))) return;
    // The lock is taken before the checks, so reading inTransaction and beginning the transaction
    // happen as one step.
    state_->lock = std::unique_lock<std::recursive_mutex>(state_->db->mutex);
    if (state_->db->readOnly) {
        status_ = ERROR_ACCESS_DENIED;
    } else if (state_->db->inTransaction) {
        // A second transaction on the same store from the same thread gets past the recursive lock
        // and is refused here.
        status_ = ERROR_INVALID_PARAMETER;
    } else if ((status_ = beginTransaction(*state_->db))) {
    } else {
        state_->open = true;
        state_->db->inTransaction = true;
        return;
    }
    // Every path that failed after locking releases the lock, so a failed transaction blocks no
    // one.
    state_->lock.unlock();
}

// Rolls back only an open transaction. The lock is released afterwards, when State and its
// unique_lock are destroyed.
RegistryTransaction::~RegistryTransaction() {
    if (state_->open) {
        rollbackTransaction(*state_->db);
        state_->db->inTransaction = false;
    }
}

LSTATUS RegistryTransaction::commit() {
    // Commit without an open transaction returns the error from the begin, or
    // ERROR_INVALID_PARAMETER after an earlier successful commit.
    if (!state_->open) return status_ ? status_ : ERROR_INVALID_PARAMETER;
    status_ = commitTransaction(*state_->db);
    // `open` is cleared whatever commitTransaction returns, so the destructor never rolls back
    // after a commit attempt.
    state_->open = false;
    state_->db->inTransaction = false;
    state_->lock.unlock();
    return status_;
}

}  // namespace win32
