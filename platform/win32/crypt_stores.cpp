// Certificate stores: memory and PKCS #7 stores in the process, system stores as folders below
// secure/crypto. A system store handle caches nothing: every search lists the folder again, so additions by
// another handle or process show at once, and entries are numbered in the order they were added.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/win32/codepage.h"
#include "platform/win32/crypt_certs.h"
#include "platform/win32/crypt_key_sets.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/private_file.h"

namespace win32 {
namespace certs {

using private_files::makePrivateFolder;
using private_files::readAll;
using private_files::replacePrivateFile;
using private_files::ScopedFd;

// The state of one store, shared by its handles and by contexts made from it. System stores keep
// entries as files in folder. Memory and PKCS #7 stores keep them in entries under mutex, numbered
// from nextId.
class StoreState {
  public:
    // id orders the entries within the store. properties are shared with every context made from
    // this entry.
    struct Entry {
        uint64_t id = 0;
        Bytes encoded;
        std::shared_ptr<Properties> properties;
    };

    // Set for stores opened with CERT_STORE_PROV_SYSTEM_A; entries then live in folder.
    bool system = false;
    // Makes adds fail with E_ACCESSDENIED, deletes fail the same way, and stops property
    // write-backs.
    bool readOnly = false;
    // Chooses the machine side of the crypto folder instead of the current user's side.
    bool machine = false;
    std::string folder;  // system stores

    std::mutex mutex;  // memory stores
    std::vector<Entry> entries;
    // Starts at 1 so that 0 can mean "from the start" in entriesAfter. Ids are never reused inside
    // one memory store.
    uint64_t nextId = 1;
};

namespace {

// A cap of 1 MiB on every file read here: .cer, .prop, .seq and .name.
constexpr size_t kMaxFileSize = 1 << 20;
// These names are always listed by CertEnumSystemStore, and they open even when their folder does
// not yet exist.
constexpr const char* kPredefined[] = {"MY", "ROOT", "CA"};

// alive lets a raw handle be checked without dereferencing it. open holds a strong reference plus
// the count of opens, which CertCloseStore counts down.
struct Registry {
    std::mutex mutex;
    // Every store still alive (a handle or a context refers to it), and the open handles' references.
    std::unordered_map<StoreState*, std::weak_ptr<StoreState>> alive;
    std::unordered_map<StoreState*, std::pair<std::shared_ptr<StoreState>, int>> open;
};
Registry& registry() {
    // Allocated once and never deleted, so it stays usable while other statics are being
    // destroyed.
    static auto* instance = new Registry;
    return *instance;
}

std::shared_ptr<StoreState> storeOf(HCERTSTORE handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The handle is only used as a map key. An unknown handle, or one whose store has gone, gives
    // null with ERROR_INVALID_HANDLE.
    auto found = r.alive.find(static_cast<StoreState*>(handle));
    std::shared_ptr<StoreState> state = found == r.alive.end() ? nullptr : found->second.lock();
    if (!state) SetLastError(ERROR_INVALID_HANDLE);
    return state;
}

HCERTSTORE openHandle(std::shared_ptr<StoreState> state) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    StoreState* key = state.get();
    // Forget entries of stores that have gone (their address may come back).
    for (auto it = r.alive.begin(); it != r.alive.end();)
        it = it->second.expired() ? r.alive.erase(it) : ++it;
    r.alive[key] = state;
    auto& slot = r.open[key];
    slot.first = std::move(state);
    // The handle is the state's address. Opening the same state twice gives the same handle with a
    // count of 2, which needs two closes.
    ++slot.second;
    return key;
}

bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// The layout is <home>/secure/crypto, then machine/stores/<name> or users/<euid>/stores/<name>.
std::string cryptoFolder() { return velmoraHome() + "/secure/crypto"; }
std::string sideFolder(bool machine) {
    return machine ? cryptoFolder() + "/machine" : cryptoFolder() + "/users/" + std::to_string(::geteuid());
}
std::string storesFolder(bool machine) { return sideFolder(machine) + "/stores"; }

uint32_t ensureStoreFolder(bool machine, const std::string& folder) {
    // Each folder from home down to the store is created parents first. Home gets 0755 and the
    // others 0700, and the first error stops the chain.
    std::vector<std::pair<std::string, mode_t>> chain = {
        {velmoraHome(), 0755}, {velmoraHome() + "/secure", 0700}, {cryptoFolder(), 0700}};
    if (machine) {
        chain.push_back({cryptoFolder() + "/machine", 0700});
    } else {
        chain.push_back({cryptoFolder() + "/users", 0700});
        chain.push_back({sideFolder(false), 0700});
    }
    chain.push_back({storesFolder(machine), 0700});
    chain.push_back({folder, 0700});
    for (const auto& [path, mode] : chain) {
        if (uint32_t error = makePrivateFolder(path, mode)) return error;
    }
    return 0;
}

// A regular file of at most kMaxFileSize bytes, never through a symbolic link; ERROR_FILE_NOT_FOUND when
// missing.
uint32_t readFile(const std::string& path, std::string& out) {
    // O_NOFOLLOW refuses a final symbolic link. fstat on the open descriptor checks the very file
    // that is then read.
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin32(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return errnoToWin32(errno);
    // Anything that is not a regular file, or is over 1 MiB, gives ERROR_INVALID_DATA.
    if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kMaxFileSize) return ERROR_INVALID_DATA;
    out.resize(static_cast<size_t>(info.st_size));
    const long got = readAll(file.fd, out.data(), out.size());
    if (got < 0) return errnoToWin32(errno);
    // If fewer bytes were read than the size reported, the text is trimmed to what was read.
    out.resize(static_cast<size_t>(got));
    return 0;
}

std::string idText(uint64_t id) {
    char text[24];
    // Zero-padded to 16 digits, so id 42 gives "0000000000000042". Names then sort in id order,
    // and listIds can read back exactly 16 digits.
    std::snprintf(text, sizeof(text), "%016llu", static_cast<unsigned long long>(id));
    return text;
}

// The entry numbers of a system store's folder, in order.
std::vector<uint64_t> listIds(const std::string& folder) {
    std::vector<uint64_t> ids;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (dirent* item = ::readdir(directory)) {
            const size_t length = std::strlen(item->d_name);
            // Only names of 16 characters plus ".cer" count; .prop, .seq, .name and folders are
            // skipped. For example, "0000000000000042.cer" gives 42.
            if (length != 20 || std::strcmp(item->d_name + 16, ".cer") != 0) continue;
            uint64_t id = 0;
            bool digits = true;
            for (size_t i = 0; i < 16; ++i) {
                if (item->d_name[i] < '0' || item->d_name[i] > '9') digits = false;
                id = id * 10 + static_cast<uint64_t>(item->d_name[i] - '0');
            }
            // Names with a non-digit, and id 0, are left out; 0 is kept free to mean "none".
            if (digits && id > 0) ids.push_back(id);
        }
        ::closedir(directory);
    }
    // readdir returns names in no set order, so sorting is what gives the order in which entries
    // were added.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Reads one entry of a system store; false when it is gone or damaged (skipped like a missing one).
bool readEntry(const std::string& folder, uint64_t id, StoreState::Entry& entry) {
    std::string der, text;
    // A missing, unreadable or empty .cer returns false, and callers skip that id.
    if (readFile(folder + "/" + idText(id) + ".cer", der) != 0 || der.empty()) return false;
    entry.id = id;
    entry.encoded.assign(der.begin(), der.end());
    entry.properties = std::make_shared<Properties>();
    uint32_t error = readFile(folder + "/" + idText(id) + ".prop", text);
    // A missing .prop leaves no properties. One that fails to decode is emptied, so the
    // certificate is still returned.
    if (error == 0 && !decodePropertyText(text, entry.properties->values)) entry.properties->values.clear();
    return true;
}

uint32_t writeEntry(const std::string& folder, uint64_t id, const Bytes& encoded,
                    const std::map<uint32_t, Bytes>& values) {
    // .prop is written before .cer. Only a .cer makes an entry show in listIds, so a new entry
    // shows up with its properties already in place.
    const std::string text = encodePropertyText(values);
    if (uint32_t error = replacePrivateFile(folder, idText(id) + ".prop", text.data(), text.size()))
        return error;
    return replacePrivateFile(folder, idText(id) + ".cer", encoded.data(), encoded.size());
}

// The next entry number: above every entry and every number handed out before (kept in ".seq"), so a
// context of a deleted entry never names a newer one.
uint64_t nextId(const std::string& folder) {
    // Example: .seq holds "5" and the files are 3 and 7. next becomes 8 and "9" is stored. Callers
    // in this file call it only while holding the folder lock.
    uint64_t next = 1;
    std::string text;
    if (readFile(folder + "/.seq", text) == 0) {
        uint64_t stored = std::strtoull(text.c_str(), nullptr, 10);
        if (stored > 0) next = stored;
    }
    std::vector<uint64_t> ids = listIds(folder);
    if (!ids.empty()) next = std::max(next, ids.back() + 1);
    const std::string after = std::to_string(next + 1);
    // The result of writing .seq is not checked; the id is returned either way.
    replacePrivateFile(folder, ".seq", after.data(), after.size());
    return next;
}

// The store's entries after `afterId` (all of them for a memory store's snapshot).
std::vector<StoreState::Entry> entriesAfter(StoreState& state, uint64_t afterId) {
    std::vector<StoreState::Entry> out;
    // A system store reads its folder again on every call. A memory store copies its entries under
    // the lock, and the copies keep the shared properties pointers.
    if (state.system) {
        for (uint64_t id : listIds(state.folder)) {
            StoreState::Entry entry;
            if (id > afterId && readEntry(state.folder, id, entry)) out.push_back(std::move(entry));
        }
    } else {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto& entry : state.entries) {
            if (entry.id > afterId) out.push_back(entry);
        }
    }
    return out;
}

// A context for one entry of the store.
Context* contextFor(const std::shared_ptr<StoreState>& state, const StoreState::Entry& entry) {
    // Each call parses a new context. Its entryId lets a later search continue after it. For
    // memory stores, properties are shared with the stored entry.
    Context* context =
        parseCertificate(entry.encoded.data(), entry.encoded.size(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
    if (context == nullptr) return nullptr;
    context->properties = entry.properties;
    context->store = state;
    context->entryId = entry.id;
    context->context.hCertStore = state.get();
    return context;
}

bool icontains(const std::string& text, const std::string& part) {
    // Both texts are lowered to ASCII, so the match ignores ASCII case only.
    auto lower = [](std::string s) { return keys::lowerAscii(s); };
    return lower(text).find(lower(part)) != std::string::npos;
}

// Gives a volatile key container linked from `values` to the store's side for good and points the link there.
uint32_t persistKeyLink(const StoreState& state, PropertySnapshot& properties) {
    // With no volatile key there is nothing to do, and the snapshot is left as it is.
    if (!properties.volatileKey) return 0;
    if (!persistKeyContainer(*properties.volatileKey, state.machine)) return GetLastError();
    auto found = properties.values.find(CERT_KEY_PROV_INFO_PROP_ID);
    KeyLink link;
    if (found != properties.values.end() && decodeKeyLink(found->second, link)) {
        // The link's CRYPT_MACHINE_KEYSET flag is made to match the side the container now lives
        // on. CryptAcquireCertificatePrivateKey passes this flag when it opens the container.
        link.flags =
            state.machine ? (link.flags | CRYPT_MACHINE_KEYSET) : (link.flags & ~CRYPT_MACHINE_KEYSET);
        found->second = encodeKeyLink(link);
    }
    properties.volatileKey.reset();
    return 0;
}

// The shared body of both add calls. It parses the certificate, finds a duplicate by SHA-1 of its
// encoding, applies the disposition, and can return a context for the stored entry.
bool addToStore(HCERTSTORE handle, const uint8_t* encoded, uint32_t size, PropertySnapshot properties,
                uint32_t disposition, PCCERT_CONTEXT* added) {
    registerCertificateTexts();
    if (added != nullptr) *added = nullptr;
    std::shared_ptr<StoreState> state = storeOf(handle);
    if (!state) return false;
    // Dispositions below CERT_STORE_ADD_NEW or above CERT_STORE_ADD_ALWAYS are refused before
    // anything is read.
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) return fail(E_INVALIDARG);
    if (state->readOnly) return fail(E_ACCESSDENIED);
    // The bytes must be a certificate before anything is stored.
    Context* probe = parseCertificate(encoded, size, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
    if (probe == nullptr) return false;
    // The digest and the stored bytes both come from the parsed context, not from the caller's
    // input.
    const Bytes digest = sha1Of(probe->encoded);
    const Bytes bytes = probe->encoded;
    CertFreeCertificateContext(&probe->context);

    StoreState::Entry result;
    if (state->system) {
        // The folder is created on the first add, because predefined stores can be opened before
        // their folder exists.
        if (uint32_t error = ensureStoreFolder(state->machine, state->folder)) return fail(error);
        keys::FolderLock lock;
        // The folder lock is held for the rest of this branch, around the duplicate search, id
        // choice and writes. storePropertiesChanged and CertDeleteCertificateFromStore take the
        // same lock.
        if (uint32_t error = lock.lock(state->folder)) return fail(error);
        StoreState::Entry existing;
        for (StoreState::Entry& entry : entriesAfter(*state, 0)) {
            if (sha1Of(entry.encoded) == digest) {
                existing = std::move(entry);
                break;
            }
        }
        const bool present = existing.id != 0;
        // CERT_STORE_ADD_NEW refuses a certificate whose bytes are already stored.
        if (present && disposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
        if (present && disposition == CERT_STORE_ADD_USE_EXISTING) {
            PropertySnapshot merged = properties;
            // The existing entry's values overwrite the new ones, so old properties win. If the
            // entry is already linked to a key, the incoming volatile key is dropped.
            for (auto& [id, value] : existing.properties->values) merged.values[id] = value;
            if (existing.properties->values.count(CERT_KEY_PROV_INFO_PROP_ID)) merged.volatileKey.reset();
            if (uint32_t error = persistKeyLink(*state, merged)) return fail(error);
            if (uint32_t error = writeEntry(state->folder, existing.id, existing.encoded, merged.values))
                return fail(error);
            existing.properties->values = merged.values;
            result = std::move(existing);
        } else {
            if (uint32_t error = persistKeyLink(*state, properties)) return fail(error);
            // CERT_STORE_ADD_REPLACE_EXISTING keeps the old id and overwrites its files. A new
            // entry or CERT_STORE_ADD_ALWAYS gets a fresh id, so ALWAYS can store the same bytes
            // twice.
            const uint64_t id = present && disposition == CERT_STORE_ADD_REPLACE_EXISTING
                                    ? existing.id
                                    : nextId(state->folder);
            if (uint32_t error = writeEntry(state->folder, id, bytes, properties.values)) return fail(error);
            result.id = id;
            result.encoded = bytes;
            result.properties = std::make_shared<Properties>();
            result.properties->values = properties.values;
        }
    } else {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto existing =
            std::find_if(state->entries.begin(), state->entries.end(),
                         [&](const StoreState::Entry& entry) { return sha1Of(entry.encoded) == digest; });
        const bool present = existing != state->entries.end();
        if (present && disposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS);
        if (present && disposition == CERT_STORE_ADD_USE_EXISTING) {
            // emplace does not overwrite, so existing values win, as on the system path. The
            // volatile key is taken only if the entry has no link yet.
            std::lock_guard<std::mutex> propertiesLock(existing->properties->mutex);
            const bool linked = existing->properties->values.count(CERT_KEY_PROV_INFO_PROP_ID) > 0;
            for (auto& [id, value] : properties.values) existing->properties->values.emplace(id, value);
            if (!linked && properties.volatileKey) existing->properties->volatileKey = properties.volatileKey;
            result = *existing;
        } else {
            StoreState::Entry entry;
            entry.encoded = bytes;
            entry.properties = std::make_shared<Properties>();
            entry.properties->values = std::move(properties.values);
            entry.properties->volatileKey = std::move(properties.volatileKey);
            // A replacement keeps the id but gets a new properties object. Contexts of the old
            // entry keep the old object.
            if (present && disposition == CERT_STORE_ADD_REPLACE_EXISTING) {
                entry.id = existing->id;
                *existing = entry;
            } else {
                entry.id = state->nextId++;
                state->entries.push_back(entry);
            }
            result = entry;
        }
    }
    if (added != nullptr) {
        // The returned context is built from result, so it carries the entry's id and its
        // properties.
        Context* context = contextFor(state, result);
        if (context == nullptr) return false;
        *added = &context->context;
    }
    return true;
}

}  // namespace

// Writes a context's current properties back to its entry in a system store. Memory stores need no
// write because their entries share the properties object, and read-only stores are skipped.
uint32_t storePropertiesChanged(Context& context) {
    const std::shared_ptr<StoreState>& state = context.store;
    if (!state || !state->system || state->readOnly) return 0;
    keys::FolderLock lock;
    if (uint32_t error = lock.lock(state->folder)) return error;
    StoreState::Entry entry;
    // If the entry has gone, nothing is written and no error is reported, so a deleted entry is
    // not brought back.
    if (!readEntry(state->folder, context.entryId, entry)) return 0;  // deleted meanwhile
    PropertySnapshot properties = snapshot(*context.properties);
    return writeEntry(state->folder, entry.id, entry.encoded, properties.values);
}

std::shared_ptr<StoreState> newMemoryStore() { return std::make_shared<StoreState>(); }

HCERTSTORE openStoreHandle(std::shared_ptr<StoreState> state) { return openHandle(std::move(state)); }

// No duplicate check: CertOpenStore uses this to fill a PKCS #7 store with every certificate in
// the message.
void addToMemoryStore(StoreState& state, Bytes encoded, std::shared_ptr<Properties> properties) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.entries.push_back({state.nextId++, std::move(encoded), std::move(properties)});
}

std::vector<std::pair<Bytes, PropertySnapshot>> storeCertificates(HCERTSTORE handle, bool& ok) {
    std::vector<std::pair<Bytes, PropertySnapshot>> out;
    std::shared_ptr<StoreState> state = storeOf(handle);
    ok = state != nullptr;
    if (!ok) return out;
    // Every entry, each with a snapshot of its properties. ok is false only for a bad handle.
    for (StoreState::Entry& entry : entriesAfter(*state, 0)) {
        out.emplace_back(entry.encoded, snapshot(*entry.properties));
    }
    return out;
}

}  // namespace certs

using certs::Bytes;
using certs::Context;
using certs::StoreState;

// Opens a memory store, a PKCS #7 store filled from a signed-data blob, or a named system store;
// any other provider gives E_INVALIDARG. The third argument is ignored.
HCERTSTORE CertOpenStore(uintptr_t provider, uint32_t encodingType, uintptr_t /*cryptProvider*/,
                         uint32_t flags, const void* para) {
    certs::registerCertificateTexts();
    auto state = std::make_shared<StoreState>();
    if (provider == CERT_STORE_PROV_MEMORY) {
        state->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
        return certs::openHandle(std::move(state));
    }
    if (provider == CERT_STORE_PROV_PKCS7) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(para);
        if (blob == nullptr || (encodingType & PKCS_7_ASN_ENCODING) == 0) {
            SetLastError(E_INVALIDARG);
            return nullptr;
        }
        const unsigned char* cursor = blob->pbData;
        PKCS7* message = blob->pbData == nullptr || blob->cbData == 0 || blob->cbData > INT32_MAX
                             ? nullptr
                             : d2i_PKCS7(nullptr, &cursor, static_cast<long>(blob->cbData));
        // The blob must be consumed to its last byte and must hold signed data.
        const bool signedData = message != nullptr && cursor == blob->pbData + blob->cbData &&
                                PKCS7_type_is_signed(message) && message->d.sign != nullptr;
        if (!signedData) {
            PKCS7_free(message);
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return nullptr;
        }
        STACK_OF(X509)* list = message->d.sign->cert;
        for (int i = 0; i < sk_X509_num(list); ++i) {
            unsigned char* der = nullptr;
            int length = i2d_X509(sk_X509_value(list, i), &der);
            // The certificates are copied in the message's order. Any that fails to encode again
            // is skipped.
            if (length > 0)
                certs::addToMemoryStore(*state, Bytes(der, der + length),
                                        std::make_shared<certs::Properties>());
            OPENSSL_free(der);
        }
        PKCS7_free(message);
        // The flag is set after filling, and it only affects adds and deletes made later through
        // the handle.
        state->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
        return certs::openHandle(std::move(state));
    }
    if (provider != CERT_STORE_PROV_SYSTEM_A) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    const uint32_t location = flags & (CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE);
    const uint32_t known = CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE |
                           CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG;
    const char* name = static_cast<const char*>(para);
    // Exactly one of current user or local machine is required. The name must be non-empty and at
    // most 1024 bytes, and unknown flags are refused.
    if ((flags & ~known) != 0 || location == 0 ||
        location == (CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE) || name == nullptr ||
        name[0] == '\0' || std::strlen(name) > 1024) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    state->system = true;
    state->machine = location == CERT_SYSTEM_STORE_LOCAL_MACHINE;
    state->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    // The folder name comes from keys::entryFileName(name), so names that map to the same file
    // name share a store.
    state->folder = certs::storesFolder(state->machine) + "/" + keys::entryFileName(name);
    struct stat info {};
    const bool exists = ::stat(state->folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!exists) {
        const bool predefined =
            std::any_of(std::begin(certs::kPredefined), std::end(certs::kPredefined),
                        [&](const char* p) { return keys::lowerAscii(p) == keys::lowerAscii(name); });
        // A missing folder that is not predefined fails with ERROR_FILE_NOT_FOUND under
        // open-existing or read-only. Otherwise its folder is created now.
        if (!predefined && (flags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG)) != 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (!predefined) {
            if (uint32_t error = certs::ensureStoreFolder(state->machine, state->folder)) {
                SetLastError(error);
                return nullptr;
            }
            std::string dummy;
            // .name is written only when it is missing, so the first spelling is kept.
            // CertEnumSystemStore reads it to list the store.
            if (certs::readFile(state->folder + "/.name", dummy) != 0) {
                certs::replacePrivateFile(state->folder, ".name", name, std::strlen(name));
            }
        }
    }
    return certs::openHandle(std::move(state));
}

bool CertCloseStore(HCERTSTORE handle, uint32_t /*flags*/) {
    // Closing a null handle succeeds. Closing more times than the handle was opened gives
    // ERROR_INVALID_HANDLE.
    if (handle == nullptr) return true;
    certs::Registry& r = certs::registry();
    std::shared_ptr<StoreState> last;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.open.find(static_cast<StoreState*>(handle));
        if (found == r.open.end()) return certs::fail(ERROR_INVALID_HANDLE);
        // The last close drops the registry's strong reference. The state lives on while contexts
        // still hold it.
        if (--found->second.second == 0) {
            last = std::move(found->second.first);
            r.open.erase(found);
        }
    }
    return true;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, uint32_t /*encodingType*/,
                                          uint32_t /*findFlags*/, uint32_t findType, const void* para,
                                          PCCERT_CONTEXT previous) {
    certs::registerCertificateTexts();
    uint64_t after = 0;
    std::shared_ptr<StoreState> state = certs::storeOf(handle);
    // Whenever previous is given it is freed, even if the handle turns out to be bad. The search
    // continues after previous's entry only if it came from this store; otherwise it starts from
    // the first entry.
    if (previous != nullptr) {
        if (Context* prior = certs::contextOf(previous); prior != nullptr && prior->store == state)
            after = prior->entryId;
        CertFreeCertificateContext(previous);
    }
    if (!state) return nullptr;
    if (findType != CERT_FIND_ANY && findType != CERT_FIND_SUBJECT_NAME &&
        findType != CERT_FIND_SUBJECT_STR_A) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    if (findType != CERT_FIND_ANY && para == nullptr) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    // The scan starts after that entry in id order, and entries that fail to parse are skipped.
    for (const StoreState::Entry& entry : certs::entriesAfter(*state, after)) {
        Context* context = certs::contextFor(state, entry);
        if (context == nullptr) continue;
        bool match = true;
        if (findType == CERT_FIND_SUBJECT_NAME) {
            const auto* name = static_cast<const CERT_NAME_BLOB*>(para);
            // The encoded subject name must match byte for byte, length included.
            match =
                name->cbData == context->subject.size() &&
                (name->cbData == 0 || std::memcmp(name->pbData, context->subject.data(), name->cbData) == 0);
        } else if (findType == CERT_FIND_SUBJECT_STR_A) {
            // A case-insensitive ASCII substring match on the subject text.
            match = certs::icontains(certs::subjectText(*context), static_cast<const char*>(para));
        }
        if (match) return &context->context;
        // A context that does not match is freed before moving on; only the match is returned.
        CertFreeCertificateContext(&context->context);
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

bool CertAddEncodedCertificateToStore(HCERTSTORE store, uint32_t encodingType, const uint8_t* encoded,
                                      uint32_t size, uint32_t disposition, PCCERT_CONTEXT* added) {
    // Only X509_ASN_ENCODING, alone or with PKCS_7_ASN_ENCODING, is accepted.
    if (encodingType != X509_ASN_ENCODING && encodingType != (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING))
        return certs::fail(E_INVALIDARG);
    // An empty snapshot, so the new entry starts with no properties.
    return certs::addToStore(store, encoded, size, {}, disposition, added);
}

bool CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT pointer, uint32_t disposition,
                                      PCCERT_CONTEXT* added) {
    Context* context = certs::contextOf(pointer);
    if (context == nullptr) {
        if (added != nullptr) *added = nullptr;
        return certs::fail(E_INVALIDARG);
    }
    // The source's properties are snapshotted, so the stored entry does not share them with the
    // source context.
    return certs::addToStore(store, context->encoded.data(), static_cast<uint32_t>(context->encoded.size()),
                             certs::snapshot(*context->properties), disposition, added);
}

bool CertDeleteCertificateFromStore(PCCERT_CONTEXT pointer) {
    certs::registerCertificateTexts();
    Context* context = certs::contextOf(pointer);
    if (context == nullptr) return false;
    std::shared_ptr<StoreState> state = context->store;
    const uint64_t id = context->entryId;
    // Once the context is known, it is freed before any check. The local shared pointer keeps the
    // store alive for the rest of the call.
    CertFreeCertificateContext(pointer);
    if (!state) return certs::fail(E_INVALIDARG);
    if (state->readOnly) return certs::fail(E_ACCESSDENIED);
    if (state->system) {
        keys::FolderLock lock;
        if (uint32_t error = lock.lock(state->folder)) return certs::fail(error);
        const std::string base = state->folder + "/" + certs::idText(id);
        // A .cer that is already gone counts as deleted; errors from removing .prop are ignored.
        // Ids handed out by nextId are never reused, so old contexts cannot name a later entry.
        if (::unlink((base + ".cer").c_str()) != 0 && errno != ENOENT)
            return certs::fail(errnoToWin32(errno));
        ::unlink((base + ".prop").c_str());
        return true;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // Removes the memory entry with this id. Contexts made from it keep their own properties.
    state->entries.erase(std::remove_if(state->entries.begin(), state->entries.end(),
                                        [id](const StoreState::Entry& entry) { return entry.id == id; }),
                         state->entries.end());
    return true;
}

// Lists the predefined names first, even when they have no folder, then other stores in
// folder-name order. Each name comes from a folder's .name file.
bool CertEnumSystemStore(uint32_t flags, void* locationPara, void* arg, PFN_CERT_ENUM_SYSTEM_STORE callback) {
    certs::registerCertificateTexts();
    if (callback == nullptr || locationPara != nullptr ||
        (flags != CERT_SYSTEM_STORE_CURRENT_USER && flags != CERT_SYSTEM_STORE_LOCAL_MACHINE)) {
        return certs::fail(E_INVALIDARG);
    }
    const bool machine = flags == CERT_SYSTEM_STORE_LOCAL_MACHINE;
    std::vector<std::string> names(std::begin(certs::kPredefined), std::end(certs::kPredefined));
    std::vector<std::string> folders;
    const std::string root = certs::storesFolder(machine);
    if (DIR* directory = ::opendir(root.c_str())) {
        while (dirent* item = ::readdir(directory)) {
            // Dot-prefixed names, including "." and "..", are skipped.
            if (item->d_name[0] != '.') folders.emplace_back(item->d_name);
        }
        ::closedir(directory);
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
        bool predefined = false;
        for (const char* p : certs::kPredefined) predefined |= keys::entryFileName(p) == folder;
        std::string name;
        // Predefined folders are already listed. A folder is listed only if its .name exists, is
        // non-empty, and maps back to the same folder name.
        if (predefined || certs::readFile(root + "/" + folder + "/.name", name) != 0 || name.empty() ||
            keys::entryFileName(name) != folder) {
            continue;
        }
        names.push_back(name);
    }
    for (const std::string& name : names) {
        const std::u16string wide = utf8ToUtf16(name);
        CERT_SYSTEM_STORE_INFO info{sizeof(CERT_SYSTEM_STORE_INFO)};
        // The callback gets each name as UTF-16. If it returns false, enumeration stops and false
        // is returned without setting a last error here.
        if (!callback(wide.c_str(), flags, &info, nullptr, arg)) return false;
    }
    return true;
}

}  // namespace win32
