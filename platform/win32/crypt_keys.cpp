// The advapi32 key functions: containers, handles and their calls; see crypt.h for the contract. The key
// material lives in crypt_key_material.cpp, the key sets on disk in crypt_key_sets.cpp.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/crypt_key_material.h"
#include "platform/win32/crypt_key_sets.h"
#include "platform/win32/errors.h"

namespace win32 {

using namespace keys;

class VolatileKeyContainer;

namespace {

// Message texts for the NTE codes this file sets; ensureTexts hands them to registerMessageTexts
// the first time an entry point runs.
constexpr MessageText kTexts[] = {
    {NTE_BAD_KEY, "Bad Key."},
    {NTE_BAD_DATA, "Bad Data."},
    {NTE_BAD_ALGID, "Invalid algorithm specified."},
    {NTE_BAD_FLAGS, "Invalid flags specified."},
    {NTE_BAD_TYPE, "Invalid type specified."},
    {NTE_BAD_KEY_STATE, "Key not valid for use in specified state."},
    {NTE_NO_KEY, "Key does not exist."},
    {NTE_NO_MEMORY, "Insufficient memory available for the operation."},
    {NTE_EXISTS, "Object already exists."},
    {NTE_BAD_KEYSET, "Keyset does not exist"},
    {NTE_PROV_TYPE_NOT_DEF, "Provider type not defined."},
    {NTE_KEYSET_NOT_DEF, "The keyset is not defined."},
    {NTE_KEYSET_ENTRY_BAD, "Keyset as registered is invalid."},
    {NTE_PROV_TYPE_NO_MATCH, "Provider type does not match registered value."},
    {NTE_BAD_KEYSET_PARAM, "The Keyset parameter is invalid."},
    {NTE_FAIL, "An internal error occurred."},
};

// std::call_once registers the table exactly once even when several threads make their first call
// together; most public functions here call this before anything else.
void ensureTexts() {
    static std::once_flag once;
    std::call_once(once, [] { registerMessageTexts(kTexts, std::size(kTexts)); });
}

// Sets the thread's last error and returns false, so a failing path can end with `return
// fail(code);`.
bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// Longest container name accepted; far beyond any the callers make, it only bounds the work per call.
constexpr size_t kMaxNameLength = 1024;

// ---- Providers ------------------------------------------------------------------------------------------

enum class Family { rsa, dss };

// A provider name that resolveProvider accepts, tied to the family that decides which key
// algorithm its containers generate and import.
struct KnownProvider {
    const char* name;
    Family family;
};
// Names are matched without regard to ASCII case, so a caller may pass any capitalisation of
// these.
constexpr KnownProvider kProviders[] = {
    {MS_DEF_PROV_A, Family::rsa},
    {MS_ENHANCED_PROV_A, Family::rsa},
    {MS_STRONG_PROV_A, Family::rsa},
    {MS_ENH_RSA_AES_PROV_A, Family::rsa},
    {MS_DEF_RSA_SCHANNEL_PROV_A, Family::rsa},
    {MS_DEF_DSS_PROV_A, Family::dss},
    {MS_ENH_DSS_DH_PROV_A, Family::dss},
};

// Unknown types give nullopt, which resolveProvider reports as NTE_PROV_TYPE_NOT_DEF for an
// unnamed provider and as NTE_PROV_TYPE_NO_MATCH for a named one.
std::optional<Family> familyOfType(uint32_t type) {
    switch (type) {
        case PROV_RSA_FULL:
        case PROV_RSA_SCHANNEL:
        case PROV_RSA_AES:
            return Family::rsa;
        case PROV_DSS:
        case PROV_DSS_DH:
            return Family::dss;
        default:
            return std::nullopt;
    }
}

// Only reached after familyOfType accepted the type, so the default branch stands for PROV_DSS_DH
// alone.
const char* defaultProviderName(uint32_t type) {
    switch (type) {
        case PROV_RSA_FULL:
            return MS_STRONG_PROV_A;
        case PROV_RSA_SCHANNEL:
            return MS_DEF_RSA_SCHANNEL_PROV_A;
        case PROV_RSA_AES:
            return MS_ENH_RSA_AES_PROV_A;
        case PROV_DSS:
            return MS_DEF_DSS_PROV_A;
        default:
            return MS_ENH_DSS_DH_PROV_A;
    }
}

// The provider name and family that a handle or a volatile container keeps once resolveProvider
// succeeds.
struct ResolvedProvider {
    std::string name;
    Family family;
};

// 0, NTE_KEYSET_NOT_DEF, NTE_PROV_TYPE_NO_MATCH or NTE_PROV_TYPE_NOT_DEF.
uint32_t resolveProvider(const char* name, uint32_t type, ResolvedProvider& out) {
    // Looked up before the name is examined, because both branches need the family.
    std::optional<Family> family = familyOfType(type);
    // A null or empty name picks the type's default provider, so any known type succeeds here.
    if (name == nullptr || *name == '\0') {
        if (!family) return NTE_PROV_TYPE_NOT_DEF;
        out = {defaultProviderName(type), *family};
        return 0;
    }
    // Both sides are lower-cased; for example "microsoft strong cryptographic provider" and the
    // constant it matches compare equal.
    const std::string wanted = lowerAscii(name);
    for (const KnownProvider& known : kProviders) {
        if (lowerAscii(known.name) != wanted) continue;
        // A known name with an unknown type, or with a type of the other family (a DSS provider
        // name with PROV_RSA_FULL, say), is a mismatch rather than an unknown provider.
        if (!family || *family != known.family) return NTE_PROV_TYPE_NO_MATCH;
        out = {known.name, known.family};
        return 0;
    }
    // An unrecognised name gives NTE_KEYSET_NOT_DEF even when the type is also invalid.
    return NTE_KEYSET_NOT_DEF;
}

// ---- Containers, handles ---------------------------------------------------------------------------------

enum class ContainerKind { stored, volatileKind, handlePrivate };

// The keys of one container. A volatile container's state is shared by every handle that opens it,
// while each acquire of a stored container reads its own copy from disk. Key slots are indexed by
// spec minus one: AT_KEYEXCHANGE uses slot 0 and AT_SIGNATURE uses slot 1.
struct ContainerState {
    // handlePrivate is what an acquire without a container name gets: keys that live only as long
    // as that one handle's state.
    ContainerKind kind = ContainerKind::handlePrivate;
    bool machine = false;
    // Kept in the caller's case; only the registry key is lower-cased.
    std::string name;  // as given
    std::string providerName;
    uint32_t providerType = 0;
    std::mutex mutex;  // guards keys
    KeyPair keys;
};

}  // namespace

// Owned through the shared_ptr that createVolatileKeyContainer returns. The registry holds only a
// weak_ptr, and each provider handle that opens the container holds a strong one, so the name
// stays findable while the caller or any such handle keeps a reference.
class VolatileKeyContainer {
  public:
    std::shared_ptr<ContainerState> state;
    // The registryKeyOf value, kept so the destructor and persistKeyContainer can find this
    // container's entry.
    std::string registryKey;
    ~VolatileKeyContainer();
};

namespace {

// Volatile containers by key set and lower-cased name; an entry is found while a reference is held.
struct VolatileRegistry {
    // Guards entries; it is taken by findVolatile, removeVolatile, the container destructor and
    // createVolatileKeyContainer.
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<VolatileKeyContainer>> entries;
};
// Allocated once and never deleted, so it is still usable by VolatileKeyContainer destructors that
// run during static destruction.
VolatileRegistry& volatileRegistry() {
    static auto* registry = new VolatileRegistry;
    return *registry;
}

// User and machine names live apart; for example machine true with "MyKeys" gives "m:mykeys".
std::string registryKeyOf(bool machine, std::string_view name) {
    return (machine ? "m:" : "u:") + lowerAscii(name);
}

// Returns a strong reference or null. An entry whose container is already gone is erased on the
// way.
std::shared_ptr<VolatileKeyContainer> findVolatile(const std::string& key) {
    VolatileRegistry& registry = volatileRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it == registry.entries.end()) return nullptr;
    auto found = it->second.lock();
    if (!found) registry.entries.erase(it);
    return found;
}

// With `only` set, the entry is erased only if it still belongs to that container. The result is
// true only when a live container lost its entry; an expired entry is erased without `only` but
// still reports false.
bool removeVolatile(const std::string& key, const VolatileKeyContainer* only) {
    VolatileRegistry& registry = volatileRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(key);
    if (it == registry.entries.end()) return false;
    auto found = it->second.lock();
    if (only != nullptr && found.get() != only) return false;
    registry.entries.erase(it);
    return found != nullptr;
}

// What a provider handle refers to. The container pointer is shared with other handles only for
// volatile containers.
struct ProviderObject {
    std::string providerName;
    uint32_t providerType = 0;
    Family family = Family::rsa;
    // Which key set this handle enumerates and was opened in, taken from CRYPT_MACHINE_KEYSET.
    bool machine = false;
    std::shared_ptr<ContainerState> container;
    std::shared_ptr<VolatileKeyContainer> volatileOwner;  // keeps a volatile container findable
    // The entry's file name inside the key set folder; it is empty for volatile and handle-private
    // containers.
    std::string entryFile;                                // stored containers

    // Guards enumeration and enumerationNext, so concurrent PP_ENUMCONTAINERS calls on one handle
    // step through the list one at a time.
    std::mutex enumerationMutex;
    // A snapshot of the key set's names, taken by CRYPT_FIRST or by the first enumeration call.
    std::optional<std::vector<std::string>> enumeration;
    size_t enumerationNext = 0;
};

// What a key handle refers to; spec is the AT_ value that algorithmOf uses to name the key's
// algorithm.
struct KeyObject {
    EvpKey key;
    bool exportable = false;
    uint32_t spec = 0;
};

// Handle values come from one counter and are never reused, so a stale value (or a key handle passed as a
// provider) finds nothing.
struct HandleTable {
    std::mutex mutex;
    // It is stepped by 8 before each use, so the first handle is 0x10008 and 0, which outputs hold
    // on failure, is never a live handle.
    uintptr_t next = 0x10000;
    // The two maps share one counter, so a value found in one can never be found in the other.
    std::unordered_map<uintptr_t, std::shared_ptr<ProviderObject>> providers;
    std::unordered_map<uintptr_t, std::shared_ptr<KeyObject>> keys;
};
// Allocated once and never deleted, for the same reason as the volatile registry.
HandleTable& handles() {
    static auto* table = new HandleTable;
    return *table;
}

HCRYPTPROV addProvider(std::shared_ptr<ProviderObject> provider) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.next += 8;
    table.providers.emplace(table.next, std::move(provider));
    return table.next;
}

HCRYPTKEY addKey(std::shared_ptr<KeyObject> key) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.next += 8;
    table.keys.emplace(table.next, std::move(key));
    return table.next;
}

// The returned shared_ptr keeps the object alive for the caller's whole call, even if another
// thread releases the handle meanwhile.
std::shared_ptr<ProviderObject> findProvider(HCRYPTPROV value) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.providers.find(value);
    return it == table.providers.end() ? nullptr : it->second;
}

std::shared_ptr<KeyObject> findKey(HCRYPTKEY value) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.keys.find(value);
    return it == table.keys.end() ? nullptr : it->second;
}

// Every call makes a new handle, so two CryptGetUserKey calls for the same spec give two handles,
// and each needs CryptDestroyKey.
HCRYPTKEY keyHandleFor(const StoredKey& stored, uint32_t spec) {
    auto object = std::make_shared<KeyObject>();
    object->key = stored.key;
    object->exportable = stored.exportable;
    object->spec = spec;
    return addKey(std::move(object));
}

// Puts a key into the provider's container: for a stored one the entry is read again and rewritten under
// the key set's lock, so a key another handle or process wrote under the other spec is kept.
uint32_t storeKey(ProviderObject& provider, uint32_t spec, const StoredKey& key) {
    ContainerState& container = *provider.container;
    // Volatile and handle-private keys are only in memory: writing the slot under the container
    // mutex makes the key visible to every handle that shares this state.
    if (container.kind != ContainerKind::stored) {
        std::lock_guard<std::mutex> lock(container.mutex);
        container.keys[spec - 1] = key;
        return 0;
    }
    const std::string folder = keySetFolder(container.machine);
    FolderLock folderLock;
    // A missing folder means the key set itself is gone, which is reported as NTE_BAD_KEYSET.
    if (uint32_t error = folderLock.lock(folder)) {
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NTE_BAD_KEYSET : error;
    }
    Entry entry;
    // Re-read under the folder lock, so the slot for the other spec keeps whatever is on disk now
    // rather than this handle's older copy.
    if (uint32_t error = readEntry(folder + "/" + provider.entryFile, entry)) return error;
    entry.keys[spec - 1] = key;
    if (uint32_t error = writeEntry(folder, provider.entryFile, entry)) return error;
    // The in-memory keys are refreshed from what was written, so this handle also sees a key that
    // another writer stored under the other spec.
    std::lock_guard<std::mutex> lock(container.mutex);
    container.keys = entry.keys;
    return 0;
}

}  // namespace

// When this runs the last strong reference is gone, so an entry still pointing at this container
// reads as expired; a live entry belongs to a newer container and is left.
VolatileKeyContainer::~VolatileKeyContainer() {
    // Forget the name unless another container took it since.
    VolatileRegistry& registry = volatileRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.entries.find(registryKey);
    if (it != registry.entries.end() && it->second.expired()) registry.entries.erase(it);
}

// Opens, creates or deletes a container and returns a provider handle. The flags are checked
// first, then the provider, then the name. An unnamed call gets handle-private keys. A named call
// looks for a volatile container before the stored entry file, so a live volatile name shadows a
// stored one.
bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags) {
    ensureTexts();
    // Cleared first so that every failure leaves 0 in the output.
    if (provider != nullptr) *provider = 0;
    // A flags value carrying only some of CRYPT_VERIFYCONTEXT's bits is rejected below rather than
    // read as verify.
    const uint32_t verifyBits = flags & CRYPT_VERIFYCONTEXT;
    if ((flags & ~(CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT |
                   CRYPT_VERIFYCONTEXT)) ||
        (verifyBits != 0 && verifyBits != CRYPT_VERIFYCONTEXT)) {
        return fail(NTE_BAD_FLAGS);
    }
    const bool verify = verifyBits != 0, create = flags & CRYPT_NEWKEYSET,
               remove = flags & CRYPT_DELETEKEYSET;
    const bool machine = flags & CRYPT_MACHINE_KEYSET;
    const bool named = container != nullptr && *container != '\0';
    // Create and delete exclude each other, and a verify context takes neither those flags nor a
    // container name.
    if ((create && remove) || (verify && (create || remove || named))) return fail(NTE_BAD_FLAGS);
    // Only a delete may pass a null output, since it returns no handle.
    if (provider == nullptr && !remove) return fail(ERROR_INVALID_PARAMETER);
    ResolvedProvider resolved;
    if (uint32_t error = resolveProvider(providerName, providerType, resolved)) return fail(error);
    // The provider is resolved before the length check, so a bad provider is reported ahead of an
    // over-long name.
    if (named && std::strlen(container) > kMaxNameLength) return fail(NTE_BAD_KEYSET_PARAM);

    auto object = std::make_shared<ProviderObject>();
    object->providerName = resolved.name;
    object->providerType = providerType;
    object->family = resolved.family;
    object->machine = machine;

    // Without a name, even without CRYPT_VERIFYCONTEXT, the handle gets keys of its own that no
    // other handle can open; a delete must name its container.
    if (!named) {
        if (remove) return fail(NTE_BAD_KEYSET_PARAM);
        auto state = std::make_shared<ContainerState>();
        state->kind = ContainerKind::handlePrivate;
        state->machine = machine;
        state->providerName = resolved.name;
        state->providerType = providerType;
        object->container = std::move(state);
        *provider = addProvider(std::move(object));
        return true;
    }

    const std::string volatileKey = registryKeyOf(machine, container);
    const std::string folder = keySetFolder(machine);
    const std::string file = entryFileName(container);
    // A delete removes the volatile name from the registry and the stored file. It succeeds if
    // either existed; for example, with only a volatile container and no key set folder at all, it
    // still returns true.
    if (remove) {
        const bool hadVolatile = removeVolatile(volatileKey, nullptr);
        FolderLock lock;
        uint32_t error = lock.lock(folder);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return hadVolatile ? true : fail(NTE_BAD_KEYSET);
        }
        if (error) return fail(error);
        // ENOENT is an error only when there was no volatile container either; any other errno is
        // mapped and returned.
        if (::unlink((folder + "/" + file).c_str()) != 0) {
            if (errno != ENOENT) return fail(errnoToWin32(errno));
            if (!hadVolatile) return fail(NTE_BAD_KEYSET);
        }
        return true;
    }

    std::shared_ptr<VolatileKeyContainer> found = findVolatile(volatileKey);
    if (found) {
        // An existing volatile container counts as an existing key set for CRYPT_NEWKEYSET.
        if (create) return fail(NTE_EXISTS);
        object->container = found->state;
        // Holding the container keeps its name findable for as long as this handle lives.
        object->volatileOwner = std::move(found);
        *provider = addProvider(std::move(object));
        return true;
    }
    Entry entry;
    // The existence test and the write both run under the folder lock, so two creators of the same
    // name cannot both succeed.
    if (create) {
        if (uint32_t error = ensureKeySetFolder(machine)) return fail(error);
        FolderLock lock;
        if (uint32_t error = lock.lock(folder)) return fail(error);
        struct stat info {};
        // lstat does not follow links, so even a dangling symbolic link at the entry's path counts
        // as existing.
        if (::lstat((folder + "/" + file).c_str(), &info) == 0) return fail(NTE_EXISTS);
        if (errno != ENOENT) return fail(errnoToWin32(errno));
        // A new entry starts with both key slots empty.
        entry.name = container;
        entry.providerName = resolved.name;
        entry.providerType = providerType;
        if (uint32_t error = writeEntry(folder, file, entry)) return fail(error);
    } else if (uint32_t error = readEntry(folder + "/" + file, entry)) {
        return fail(error);
    }
    // The state takes its name and provider from the entry as stored, not from this call's
    // arguments.
    auto state = std::make_shared<ContainerState>();
    state->kind = ContainerKind::stored;
    state->machine = machine;
    state->name = std::move(entry.name);
    state->providerName = std::move(entry.providerName);
    state->providerType = entry.providerType;
    state->keys = std::move(entry.keys);
    object->container = std::move(state);
    object->entryFile = file;
    *provider = addProvider(std::move(object));
    return true;
}

// Drops a provider handle. The container and any volatile container it held stay alive while other
// references remain.
bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags) {
    ensureTexts();
    HandleTable& table = handles();
    std::shared_ptr<ProviderObject> released;  // dropped outside the table's lock
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.providers.find(provider);
        // An unknown handle is reported before the flags are checked, and nonzero flags leave the
        // handle open.
        if (it == table.providers.end()) return fail(ERROR_INVALID_HANDLE);
        if (flags != 0) return fail(NTE_BAD_FLAGS);
        // Moving the object out of the map means its destruction, which for the last volatileOwner
        // runs ~VolatileKeyContainer and takes the registry mutex, happens after the table mutex
        // is released.
        released = std::move(it->second);
        table.providers.erase(it);
    }
    return true;
}

// Makes an RSA or DSA key, by the provider's family, and stores it in the container's slot for
// keySpec before any key handle is returned.
bool CryptGenKey(HCRYPTPROV provider, ALG_ID keySpec, uint32_t flags, HCRYPTKEY* key) {
    ensureTexts();
    if (key != nullptr) *key = 0;
    std::shared_ptr<ProviderObject> object = findProvider(provider);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return fail(NTE_BAD_ALGID);
    // The low 16 bits may hold only CRYPT_EXPORTABLE, while the high 16 carry the key size; for
    // example, (2048 << 16) | CRYPT_EXPORTABLE asks for an exportable 2048-bit key.
    if ((flags & 0xFFFF) & ~CRYPT_EXPORTABLE) return fail(NTE_BAD_FLAGS);
    uint32_t bits = flags >> 16;
    // A size of 0 means 1024 bits.
    if (bits == 0) bits = 1024;
    StoredKey stored;
    stored.exportable = flags & CRYPT_EXPORTABLE;
    if (object->family == Family::rsa) {
        // RSA sizes run from 512 to 16384 in steps of 8, so 1000 is accepted and 1001 is refused.
        if (bits < 512 || bits > 16384 || bits % 8 != 0) return fail(NTE_BAD_FLAGS);
        stored.key = generateRsa(bits);
    } else {
        // DSA sizes run from 512 to 1024 in steps of 64, so 768 is accepted and 800 (800 % 64 =
        // 32) is refused.
        if (bits < 512 || bits > 1024 || bits % 64 != 0) return fail(NTE_BAD_FLAGS);
        stored.key = generateDsa(bits);
    }
    if (!stored.key) return fail(NTE_FAIL);
    // The key is stored before any handle is made, so a storage failure leaves no handle.
    if (uint32_t error = storeKey(*object, keySpec, stored)) return fail(error);
    // A null output still generates and stores the key; the caller just gets no handle.
    if (key != nullptr) *key = keyHandleFor(stored, keySpec);
    return true;
}

bool CryptGetUserKey(HCRYPTPROV provider, uint32_t keySpec, HCRYPTKEY* key) {
    ensureTexts();
    if (key != nullptr) *key = 0;
    std::shared_ptr<ProviderObject> object = findProvider(provider);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    // The provider handle is checked before the output pointer, so a bad handle wins over a null
    // output.
    if (key == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // A spec that is not one of the two known ones reads as "no such key", not as a bad algorithm.
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return fail(NTE_NO_KEY);
    StoredKey stored;
    {
        // The slot is copied under the container mutex, because other handles sharing a volatile
        // container may write it.
        std::lock_guard<std::mutex> lock(object->container->mutex);
        stored = object->container->keys[keySpec - 1];
    }
    if (!stored.key) return fail(NTE_NO_KEY);
    *key = keyHandleFor(stored, keySpec);
    return true;
}

// Removes a key handle; the key stays alive in the container and in any other handle that holds
// it.
bool CryptDestroyKey(HCRYPTKEY key) {
    ensureTexts();
    HandleTable& table = handles();
    // Declared before the lock, so the KeyObject is destroyed after the table mutex is released.
    std::shared_ptr<KeyObject> released;
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.keys.find(key);
    if (it == table.keys.end()) return fail(ERROR_INVALID_HANDLE);
    released = std::move(it->second);
    table.keys.erase(it);
    return true;
}

namespace {

// Hands `size` bytes to a caller's buffer the CryptoAPI way: a null buffer asks for the size, a short one
// gives ERROR_MORE_DATA with the size.
bool giveBytes(const uint8_t* bytes, uint32_t size, uint8_t* data, uint32_t* dataLength) {
    // The caller must pass a non-null dataLength; each caller checks this before calling.
    if (data == nullptr) {
        *dataLength = size;
        return true;
    }
    // For example, with size 4 and *dataLength 2, the length becomes 4 and the call fails with
    // ERROR_MORE_DATA, copying nothing.
    if (*dataLength < size) {
        *dataLength = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(data, bytes, size);
    *dataLength = size;
    return true;
}

}  // namespace

// Answers KP_ALGID or KP_KEYLEN as a 4-byte value; any other parameter is NTE_BAD_TYPE.
bool CryptGetKeyParam(HCRYPTKEY key, uint32_t param, uint8_t* data, uint32_t* dataLength, uint32_t flags) {
    ensureTexts();
    std::shared_ptr<KeyObject> object = findKey(key);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (dataLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    uint32_t value = 0;
    if (param == KP_ALGID) {
        value = algorithmOf(object->key.get(), object->spec);
    } else if (param == KP_KEYLEN) {
        value = keyBits(object->key.get());
    } else {
        return fail(NTE_BAD_TYPE);
    }
    uint8_t bytes[4];
    // The value is copied in host byte order into a 4-byte buffer, so a size query always answers
    // 4.
    std::memcpy(bytes, &value, sizeof(value));
    return giveBytes(bytes, sizeof(bytes), data, dataLength);
}

// Lists the key set's container names, one per call, for PP_ENUMCONTAINERS only.
bool CryptGetProvParam(HCRYPTPROV provider, uint32_t param, uint8_t* data, uint32_t* dataLength,
                       uint32_t flags) {
    ensureTexts();
    std::shared_ptr<ProviderObject> object = findProvider(provider);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (dataLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (param != PP_ENUMCONTAINERS) return fail(NTE_BAD_TYPE);
    if (flags & ~CRYPT_FIRST) return fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> lock(object->enumerationMutex);
    // Containers made after the snapshot is taken are not seen until a call passes CRYPT_FIRST.
    if ((flags & CRYPT_FIRST) || !object->enumeration) {
        object->enumeration = listKeySet(object->machine);
        object->enumerationNext = 0;
    }
    // Past the end, every call fails with ERROR_NO_MORE_ITEMS until CRYPT_FIRST starts over.
    if (object->enumerationNext >= object->enumeration->size()) return fail(ERROR_NO_MORE_ITEMS);
    const std::string& name = (*object->enumeration)[object->enumerationNext];
    // The size counts the terminating NUL, so "abc" needs 4 bytes.
    const bool ok = giveBytes(reinterpret_cast<const uint8_t*>(name.c_str()),
                              static_cast<uint32_t>(name.size() + 1), data, dataLength);
    // The position moves only when a name was actually copied, so a size query or a short buffer
    // gets the same name again next time.
    if (ok && data != nullptr) ++object->enumerationNext;
    return ok;
}

// Exports an exportable key as a plain PRIVATEKEYBLOB; wrapping the blob with another key is
// refused.
bool CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, uint32_t blobType, uint32_t flags, uint8_t* data,
                    uint32_t* dataLength) {
    ensureTexts();
    std::shared_ptr<KeyObject> object = findKey(key);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (dataLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (exportKey != 0) return fail(NTE_BAD_KEY);
    if (blobType != PRIVATEKEYBLOB) return fail(NTE_BAD_TYPE);
    if (flags != 0 && flags != CRYPT_BLOB_VER3) return fail(NTE_BAD_FLAGS);
    // Refused after the other checks, so bad arguments are reported ahead of NTE_BAD_KEY_STATE.
    if (!object->exportable) return fail(NTE_BAD_KEY_STATE);
    Secret blob;
    EVP_PKEY* material = object->key.get();
    // The blob's algorithm comes from the handle's spec, so the same RSA key exports as
    // key-exchange or as signature depending on how the handle was obtained.
    if (uint32_t error = exportPrivateKeyBlob(material, algorithmOf(material, object->spec), flags, blob)) {
        return fail(error);
    }
    return giveBytes(blob.bytes.data(), static_cast<uint32_t>(blob.bytes.size()), data, dataLength);
}

// Imports a plain private key blob into the container slot that the blob's algorithm implies.
bool CryptImportKey(HCRYPTPROV provider, const uint8_t* data, uint32_t dataLength, HCRYPTKEY publicKey,
                    uint32_t flags, HCRYPTKEY* key) {
    ensureTexts();
    if (key != nullptr) *key = 0;
    std::shared_ptr<ProviderObject> object = findProvider(provider);
    if (!object) return fail(ERROR_INVALID_HANDLE);
    if (flags & ~CRYPT_EXPORTABLE) return fail(NTE_BAD_FLAGS);
    if (publicKey != 0) return fail(NTE_BAD_KEY);  // encrypted blobs are not supported
    ALG_ID algorithm = 0;
    StoredKey stored;
    // importPrivateKeyBlob reports the blob's algorithm through `algorithm`, which decides both
    // slot and family below.
    stored.key = importPrivateKeyBlob(data, dataLength, algorithm);
    stored.exportable = flags & CRYPT_EXPORTABLE;
    if (!stored.key) return fail(NTE_BAD_DATA);
    // Only CALG_RSA_KEYX goes to the key-exchange slot; any other algorithm, CALG_RSA_SIGN
    // included, goes to the signature slot.
    const uint32_t spec = algorithm == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
    const Family family = algorithm == CALG_DSS_SIGN ? Family::dss : Family::rsa;
    // An RSA blob imported into a DSS provider, or the reverse, is refused before anything is
    // stored.
    if (family != object->family) return fail(NTE_BAD_ALGID);
    if (uint32_t error = storeKey(*object, spec, stored)) return fail(error);
    if (key != nullptr) *key = keyHandleFor(stored, spec);
    return true;
}

// Answers only ALGID lookups for the public-key group, or for groupId 0. It returns pointers to
// static entries that the caller does not free; both RSA algorithm ids map to one entry whose
// algorithm is CALG_RSA_KEYX.
const CRYPT_OID_INFO* CryptFindOIDInfo(uint32_t keyType, const void* key, uint32_t groupId) {
    static const CRYPT_OID_INFO kRsa{sizeof(CRYPT_OID_INFO),        "1.2.840.113549.1.1.1", u"RSA",
                                     CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX,          {0, nullptr}};
    static const CRYPT_OID_INFO kDsa{sizeof(CRYPT_OID_INFO),        "1.2.840.10040.4.1", u"DSA",
                                     CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_DSS_SIGN,       {0, nullptr}};
    if (keyType != CRYPT_OID_INFO_ALGID_KEY || key == nullptr ||
        (groupId != 0 && groupId != CRYPT_PUBKEY_ALG_OID_GROUP_ID)) {
        return nullptr;
    }
    ALG_ID algorithm = 0;
    // memcpy reads the ALG_ID without depending on the alignment of `key`.
    std::memcpy(&algorithm, key, sizeof(algorithm));
    if (algorithm == CALG_RSA_KEYX || algorithm == CALG_RSA_SIGN) return &kRsa;
    if (algorithm == CALG_DSS_SIGN) return &kDsa;
    return nullptr;
}

// Wraps a caller's RSA or DSA key in a new volatile container under a random name and registers
// it. Checks run in order: provider, spec, key type, then family match. Each failure returns null
// with the last error set.
std::shared_ptr<VolatileKeyContainer> createVolatileKeyContainer(const char* providerName,
                                                                 uint32_t providerType, bool machine,
                                                                 uint32_t keySpec, evp_pkey_st* key,
                                                                 bool exportable) {
    ensureTexts();
    ResolvedProvider resolved;
    if (uint32_t error = resolveProvider(providerName, providerType, resolved)) {
        SetLastError(error);
        return nullptr;
    }
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
        SetLastError(NTE_BAD_ALGID);
        return nullptr;
    }
    if (key == nullptr || (!isRsa(key) && !isDsa(key))) {
        SetLastError(NTE_BAD_KEY);
        return nullptr;
    }
    if ((resolved.family == Family::dss) != isDsa(key)) {
        SetLastError(NTE_BAD_ALGID);
        return nullptr;
    }
    // 16 random bytes give a name of 32 hex digits in braces, 34 characters in all.
    uint8_t random[16];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        SetLastError(NTE_FAIL);
        return nullptr;
    }
    std::string name = "{";
    for (uint8_t byte : random) {
        // High nibble first, so the byte 0xA5 becomes "a5".
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0xF];
    }
    name += "}";

    auto state = std::make_shared<ContainerState>();
    state->kind = ContainerKind::volatileKind;
    state->machine = machine;
    state->name = name;
    state->providerName = resolved.name;
    state->providerType = providerType;
    // The container takes its own reference, so the caller keeps and must still free the one it
    // passed in.
    EVP_PKEY_up_ref(key);
    state->keys[keySpec - 1] = {adoptKey(key), exportable};

    auto container = std::make_shared<VolatileKeyContainer>();
    container->state = std::move(state);
    container->registryKey = registryKeyOf(machine, name);
    VolatileRegistry& registry = volatileRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The registry keeps only a weak_ptr; the returned shared_ptr is what keeps the name findable.
    registry.entries[container->registryKey] = container;
    return container;
}

std::string volatileKeyContainerName(const VolatileKeyContainer& container) { return container.state->name; }

// Writes the volatile container's name, provider and current keys as a stored entry in the chosen
// key set.
bool persistKeyContainer(const VolatileKeyContainer& container, bool machine) {
    ensureTexts();
    const ContainerState& state = *container.state;
    Entry entry;
    entry.name = state.name;
    entry.providerName = state.providerName;
    entry.providerType = state.providerType;
    {
        // The keys are copied under the container mutex, since provider handles sharing the state
        // may be writing them.
        std::lock_guard<std::mutex> lock(container.state->mutex);
        entry.keys = state.keys;
    }
    // The folder is created if needed before it is locked.
    if (uint32_t error = ensureKeySetFolder(machine)) return fail(error);
    const std::string folder = keySetFolder(machine);
    FolderLock lock;
    if (uint32_t error = lock.lock(folder)) return fail(error);
    if (uint32_t error = writeEntry(folder, entryFileName(entry.name), entry)) return fail(error);
    // On its own side the stored entry now answers for the name.
    if (machine == state.machine) removeVolatile(container.registryKey, &container);
    return true;
}

// The returned key carries an extra reference that the caller owns and must free; the handle keeps
// its own.
evp_pkey_st* cryptKeyPrivateKey(HCRYPTKEY key) {
    std::shared_ptr<KeyObject> object = findKey(key);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    EVP_PKEY_up_ref(object->key.get());
    return object->key.get();
}

HCRYPTKEY keys::publicKeyHandle(HCRYPTPROV provider, EVP_PKEY* key) {
    std::shared_ptr<ProviderObject> object = findProvider(provider);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const bool rsa = isRsa(key);
    // An RSA key needs an RSA-family provider; any other key must be DSA and the provider must be
    // of the DSS family.
    if (rsa ? object->family != Family::rsa : !(isDsa(key) && object->family == Family::dss)) {
        SetLastError(NTE_BAD_ALGID);
        return 0;
    }
    // The extra reference is what adoptKey takes over, so the caller's reference is left
    // untouched.
    EVP_PKEY_up_ref(key);
    auto handle = std::make_shared<KeyObject>();
    handle->key = adoptKey(key);
    // The spec follows the key type: RSA gets AT_KEYEXCHANGE and DSA gets AT_SIGNATURE. The handle
    // is never exportable.
    handle->spec = rsa ? AT_KEYEXCHANGE : AT_SIGNATURE;
    return addKey(std::move(handle));
}

}  // namespace win32
