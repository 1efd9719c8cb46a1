// AES-256-GCM under a machine key file; see crypt.h for the contract and the blob layout.
#include "platform/win32/crypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/private_file.h"
#include "platform/win32/sysinfo.h"
#include "platform/win32/system_random.h"

namespace win32 {
namespace {

using private_files::readAll;
using private_files::ScopedFd;
using private_files::writeAll;

// The magic and version make up the 5-byte header at the front of every blob. Both directions feed
// the header to GCM as authenticated data, so a changed magic or version byte fails
// authentication.
constexpr uint8_t kMagic[4] = {'V', 'L', 'D', 'P'};
constexpr uint8_t kVersion = 1;
// The overhead is 5 + 12 + 16 = 33 bytes. For example, 100 bytes of data give a 133-byte blob laid
// out as header, nonce at offset 5, ciphertext at 17, and tag at 117.
constexpr size_t kHeaderSize = sizeof(kMagic) + 1;
// Both directions set this IV length with EVP_CTRL_GCM_SET_IVLEN before the key and nonce are
// installed.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
// AES-256 takes a 32-byte key; readKey refuses any key file of another size.
constexpr size_t kKeySize = 32;

// Memory handed to callers: a small header in front records the size (so LocalFree can wipe it) and a marker
// that tells our allocations from foreign pointers.
constexpr uint64_t kAllocationMarker = 0x564c44504c4f4341ull;
// The header takes 16 bytes in front of the caller's data. LocalFree finds it by stepping back one
// header from the pointer it is given.
struct alignas(16) AllocationHeader {
    uint64_t marker;
    uint64_t size;
};

// A zero-size request still mallocs one byte, so an empty payload gets a non-null pointer instead
// of looking like out of memory. The header still records size 0, so LocalFree wipes nothing.
uint8_t* allocateForCaller(size_t size) {
    auto* header = static_cast<AllocationHeader*>(std::malloc(sizeof(AllocationHeader) + (size ? size : 1)));
    if (header == nullptr) return nullptr;
    header->marker = kAllocationMarker;
    header->size = size;
    return reinterpret_cast<uint8_t*>(header + 1);
}

// The key is wiped when it goes out of scope.
struct MachineKey {
    // The key starts zeroed. The destructor wipes it on every return path of the callers,
    // including failures after a partial read.
    std::array<uint8_t, kKeySize> bytes{};
    ~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Both paths are rebuilt from velmoraHome() on each call.
std::string secureDirectory() { return velmoraHome() + "/secure"; }
std::string keyFilePath() { return secureDirectory() + "/machine.key"; }

// Reads the key file; 0, or a Win32 code (ERROR_FILE_NOT_FOUND when there is none).
uint32_t readKey(const std::string& path, MachineKey& key) {
    // O_CLOEXEC keeps the key file's descriptor from being inherited across exec.
    ScopedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return errnoToWin32(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return errnoToWin32(errno);
    // Only a regular file of exactly 32 bytes passes. A directory, a device or a file of any other
    // length gives ERROR_INVALID_DATA before anything is read.
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeySize)) return ERROR_INVALID_DATA;
    const long got = readAll(file.fd, key.bytes.data(), kKeySize);
    if (got < 0) return errnoToWin32(errno);
    // A read that returns fewer than 32 bytes, for example because the file shrank after fstat,
    // also gives ERROR_INVALID_DATA.
    return got == static_cast<long>(kKeySize) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

uint32_t makeDirectory(const std::string& path, mode_t mode) {
    // EEXIST counts as success, so repeated calls are harmless. An existing directory keeps
    // whatever mode it already has.
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return ERROR_SUCCESS;
    return errnoToWin32(errno);
}

// Makes a new key in a private temporary file and links it to the key's name, which fails when another
// process got there first; the loser then reads the winner's key. So a key file is never seen half written.
uint32_t createKey(const std::string& path) {
    const std::string home = velmoraHome();
    // The home directory must exist before the secure directory, because mkdir does not create
    // parents.
    if (uint32_t error = makeDirectory(home, 0755)) return error;
    if (uint32_t error = makeDirectory(secureDirectory(), 0700)) return error;

    MachineKey key;
    // The key is drawn before any file exists, so a random-source failure leaves nothing on disk.
    if (!fillSystemRandom(key.bytes.data(), key.bytes.size())) return ERROR_GEN_FAILURE;
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the six X's with a unique suffix and creates the file exclusively.
    // std::string::data() is writable since C++17.
    ScopedFd file{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (file.fd < 0) return errnoToWin32(errno);
    uint32_t error = ERROR_SUCCESS;
    // The mode is set and the bytes are synced before the file gets its final name. A reader
    // therefore finds the full 32 bytes under that name.
    if (::fchmod(file.fd, 0600) != 0 || !writeAll(file.fd, key.bytes.data(), key.bytes.size()) ||
        ::fsync(file.fd) != 0) {
        error = errnoToWin32(errno);
    } else if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        error = errnoToWin32(errno);
    }
    ::unlink(temporary.c_str());
    return error;
}

// Only a missing file or folder leads to creation. Any other error, such as a wrong size or a
// permission failure, is returned as is, so an existing key file is never replaced.
uint32_t loadKey(bool createWhenMissing, MachineKey& key) {
    const std::string path = keyFilePath();
    uint32_t error = readKey(path, key);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        // Unprotect passes false: with no key, no blob could have been made, so the missing key is
        // reported as invalid data.
        if (!createWhenMissing) return ERROR_INVALID_DATA;
        if ((error = createKey(path)) != ERROR_SUCCESS) return error;
        // The key is read back from disk instead of kept from createKey. Racing processes thus all
        // end up with the key that won the link.
        error = readKey(path, key);
    }
    return error;
}

// The deleter frees the cipher context on every exit from both calls.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// EVP takes int lengths: feed long data in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// Additional authenticated data goes in through update calls with a null output, before any data
// bytes, as GCM requires. First come the 5 header bytes, then the entropy in 1 GiB pieces. A null
// entropy and an empty one both add nothing, so they are interchangeable between protect and
// unprotect.
bool addAad(EVP_CIPHER_CTX* context, bool encrypt, const uint8_t* header, const DATA_BLOB* entropy) {
    int length = 0;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (update(context, nullptr, &length, header, static_cast<int>(kHeaderSize)) != 1) return false;
    if (entropy != nullptr && entropy->cbData > 0) {
        // cbData is a uint32_t, so this loop makes at most four pieces. For example, 3 GiB of
        // entropy goes in as three 1 GiB pieces.
        for (size_t done = 0; done < entropy->cbData; done += kPiece) {
            size_t n = std::min(kPiece, entropy->cbData - done);
            if (update(context, nullptr, &length, entropy->pbData + done, static_cast<int>(n)) != 1)
                return false;
        }
    }
    return true;
}

bool transform(EVP_CIPHER_CTX* context, bool encrypt, const uint8_t* in, size_t size, uint8_t* out) {
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    for (size_t done = 0; done < size; done += kPiece) {
        size_t n = std::min(kPiece, size - done);
        int length = 0;
        if (update(context, out + done, &length, in + done, static_cast<int>(n)) != 1) return false;
        if (static_cast<size_t>(length) != n) return false;
    }
    return true;
}

// A null or empty blob passes, but a non-empty blob with a null pointer does not. Callers reject a
// null dataIn separately.
bool validBlob(const DATA_BLOB* blob) {
    return blob == nullptr || blob->cbData == 0 || blob->pbData != nullptr;
}

// Sets the thread's last error and returns false, so a caller can write return fail(code).
bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace

bool CryptProtectData(const DATA_BLOB* dataIn, const char16_t* /*description*/,
                      const DATA_BLOB* optionalEntropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* /*promptStruct*/, uint32_t /*flags*/, DATA_BLOB* dataOut) {
    // The limit keeps 33 + cbData within uint32_t for dataOut->cbData. The largest accepted input
    // is UINT32_MAX - 33 bytes.
    if (dataIn == nullptr || dataOut == nullptr || reserved != nullptr || !validBlob(dataIn) ||
        !validBlob(optionalEntropy) || dataIn->cbData > UINT32_MAX - kOverhead) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    MachineKey key;
    // Passing true creates the machine key on the first protect.
    if (uint32_t error = loadKey(true, key)) return fail(error);

    const size_t total = kOverhead + dataIn->cbData;
    uint8_t* blob = allocateForCaller(total);
    if (blob == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    // The header is written into the blob before encryption, because addAad reads the
    // authenticated header from the blob itself.
    std::memcpy(blob, kMagic, sizeof(kMagic));
    blob[sizeof(kMagic)] = kVersion;
    uint8_t* nonce = blob + kHeaderSize;
    uint8_t* cipherText = nonce + kNonceSize;
    uint8_t* tag = cipherText + dataIn->cbData;

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The && chain stops at the first failing step. A fresh random nonce per call makes two
    // protections of the same data differ. The first init selects the cipher so the IV length can
    // be set before the key and nonce go in. For GCM, the final call writes no bytes at tag, and
    // GET_TAG then fills those 16 bytes.
    bool ok = context && RAND_bytes(nonce, kNonceSize) == 1 &&
              EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              addAad(context.get(), true, blob, optionalEntropy) &&
              transform(context.get(), true, dataIn->pbData, dataIn->cbData, cipherText) &&
              EVP_EncryptFinal_ex(context.get(), tag, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) {
        // The partial blob came from allocateForCaller, so LocalFree wipes and frees it.
        LocalFree(blob);
        return fail(ERROR_GEN_FAILURE);
    }
    dataOut->cbData = static_cast<uint32_t>(total);
    dataOut->pbData = blob;
    return true;
}

bool CryptUnprotectData(const DATA_BLOB* dataIn, char16_t** description, const DATA_BLOB* optionalEntropy,
                        void* reserved, CRYPTPROTECT_PROMPTSTRUCT* /*promptStruct*/, uint32_t /*flags*/,
                        DATA_BLOB* dataOut) {
    // The description is cleared first, so it is null even when the call fails.
    if (description != nullptr) *description = nullptr;
    if (dataIn == nullptr || dataOut == nullptr || reserved != nullptr || !validBlob(dataIn) ||
        !validBlob(optionalEntropy)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const uint8_t* blob = dataIn->pbData;
    // The length is checked before the header is read, keeping memcmp in bounds. A foreign or
    // truncated blob fails here, before any key file is opened.
    if (dataIn->cbData < kOverhead || std::memcmp(blob, kMagic, sizeof(kMagic)) != 0 ||
        blob[sizeof(kMagic)] != kVersion) {
        return fail(ERROR_INVALID_DATA);
    }
    MachineKey key;
    if (uint32_t error = loadKey(false, key)) return fail(error);

    // This is the ciphertext length: a 133-byte blob gives 100.
    const size_t size = dataIn->cbData - kOverhead;
    const uint8_t* nonce = blob + kHeaderSize;
    const uint8_t* cipherText = nonce + kNonceSize;
    uint8_t tag[kTagSize];
    // The tag sits right after the ciphertext. It is copied out of the const input for the SET_TAG
    // call.
    std::memcpy(tag, cipherText + size, kTagSize);

    uint8_t* plain = allocateForCaller(size);
    if (plain == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The expected tag is set after the data and before DecryptFinal, which compares it and
    // returns non-1 on a mismatch. For GCM, nothing is written at plain + size.
    bool ok = context &&
              EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              addAad(context.get(), false, blob, optionalEntropy) &&
              transform(context.get(), false, cipherText, size, plain) &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(context.get(), plain + size, &length) == 1;
    if (!ok) {
        // Nothing of unauthenticated data leaves this function.
        LocalFree(plain);
        return fail(ERROR_INVALID_DATA);
    }
    // size is less than the input's cbData, so it fits the uint32_t field.
    dataOut->cbData = static_cast<uint32_t>(size);
    dataOut->pbData = plain;
    return true;
}

void registerCrypt32Module() {
    static std::once_flag once;
    // call_once registers the module a single time, even when several threads call at once.
    std::call_once(once, [] {
        // The typed locals fix each function's pointer type before the cast to FARPROC.
        const CryptProtectDataFn protect = &CryptProtectData;
        const CryptUnprotectDataFn unprotect = &CryptUnprotectData;
        const CertNameToStrAFn nameToStr = &CertNameToStrA;
        const CertStrToNameAFn strToName = &CertStrToNameA;
        // This generic lambda pairs each export name with its function, cast to FARPROC.
        auto entry = [](const char* name, auto function) {
            return std::pair<std::string, FARPROC>(name, reinterpret_cast<FARPROC>(function));
        };
        registerModule("crypt32.dll",
                       {entry("CryptProtectData", protect),
                        entry("CryptUnprotectData", unprotect),
                        entry("CertNameToStrA", nameToStr),
                        entry("CertStrToNameA", strToName),
                        entry("CryptFindOIDInfo", &CryptFindOIDInfo),
                        entry("CertCreateCertificateContext", &CertCreateCertificateContext),
                        entry("CertDuplicateCertificateContext", &CertDuplicateCertificateContext),
                        entry("CertFreeCertificateContext", &CertFreeCertificateContext),
                        entry("CertGetCertificateContextProperty", &CertGetCertificateContextProperty),
                        entry("CertSetCertificateContextProperty", &CertSetCertificateContextProperty),
                        entry("CertOpenStore", &CertOpenStore),
                        entry("CertCloseStore", &CertCloseStore),
                        entry("CertFindCertificateInStore", &CertFindCertificateInStore),
                        entry("CertAddEncodedCertificateToStore", &CertAddEncodedCertificateToStore),
                        entry("CertAddCertificateContextToStore", &CertAddCertificateContextToStore),
                        entry("CertDeleteCertificateFromStore", &CertDeleteCertificateFromStore),
                        entry("CertEnumSystemStore", &CertEnumSystemStore),
                        entry("PFXImportCertStore", &PFXImportCertStore),
                        entry("PFXExportCertStore", &PFXExportCertStore),
                        entry("CryptEncodeObject", &CryptEncodeObject),
                        entry("CryptDecodeObject", &CryptDecodeObject),
                        entry("CryptExportPublicKeyInfo", &CryptExportPublicKeyInfo),
                        entry("CryptSignAndEncodeCertificate", &CryptSignAndEncodeCertificate),
                        entry("CryptAcquireCertificatePrivateKey", &CryptAcquireCertificatePrivateKey),
                        entry("CertGetPublicKeyLength", &CertGetPublicKeyLength),
                        entry("CertGetIntendedKeyUsage", &CertGetIntendedKeyUsage),
                        entry("CertGetEnhancedKeyUsage", &CertGetEnhancedKeyUsage)});
    });
}

void* LocalFree(void* memory) {
    if (memory == nullptr) return nullptr;
    // The header is found one AllocationHeader before the caller's pointer. Its marker tells this
    // layer's allocations apart from other pointers.
    auto* header = static_cast<AllocationHeader*>(memory) - 1;
    if (header->marker != kAllocationMarker) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    // The recorded size is wiped, which is zero bytes for an empty payload. The marker is then
    // cleared and the whole allocation, header included, is freed.
    OPENSSL_cleanse(memory, header->size);
    header->marker = 0;
    std::free(header);
    return nullptr;
}

}  // namespace win32
