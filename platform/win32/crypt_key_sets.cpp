// The key sets on disk; see crypt_key_sets.h.
//
// An entry is a short text file:
//   VLKC 1
//   name <hex of the name as given>
//   provider <hex of the provider name>
//   type <decimal provider type>
//   key <spec> <exportable 0|1> <hex of the PKCS #8 DER>      (one line per key spec held)
// Hex keeps names with any byte (line breaks included) safe inside a line-based file.
#include "platform/win32/crypt_key_sets.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/private_file.h"

namespace win32::keys {

using private_files::makePrivateFolder;
using private_files::readAll;
using private_files::replacePrivateFile;
using private_files::ScopedFd;

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// Longest entry read back; an entry holds at most two keys of at most 16384 bits.
constexpr off_t kMaxEntrySize = 1 << 20;

// ---- Entries --------------------------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0xF];
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool decodeHex(std::string_view hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int high = hexValue(hex[2 * i]);
        int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool encodeEntry(const Entry& entry, SecretText& out) {
    out.text = "VLKC 1\nname ";
    appendHex(out.text, reinterpret_cast<const uint8_t*>(entry.name.data()), entry.name.size());
    out.text += "\nprovider ";
    appendHex(out.text, reinterpret_cast<const uint8_t*>(entry.providerName.data()),
              entry.providerName.size());
    out.text += "\ntype " + std::to_string(entry.providerType) + "\n";
    for (uint32_t spec = 1; spec <= 2; ++spec) {
        const StoredKey& key = entry.keys[spec - 1];
        if (!key.key) continue;
        Secret der;
        if (!toPkcs8(key.key.get(), der)) return false;
        out.text += "key " + std::to_string(spec) + (key.exportable ? " 1 " : " 0 ");
        appendHex(out.text, der.bytes.data(), der.bytes.size());
        out.text += "\n";
    }
    return true;
}

bool decodeEntry(std::string_view text, Entry& entry) {
    bool sawHeader = false, sawName = false, sawProvider = false, sawType = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;  // every line ends: a cut file is refused
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!sawHeader) {
            if (line != "VLKC 1") return false;
            sawHeader = true;
            continue;
        }
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return false;
        std::string_view field = line.substr(0, space);
        std::string_view value = line.substr(space + 1);
        std::vector<uint8_t> bytes;
        if (field == "name" || field == "provider") {
            if (!decodeHex(value, bytes)) return false;
            std::string& target = field == "name" ? entry.name : entry.providerName;
            target.assign(bytes.begin(), bytes.end());
            (field == "name" ? sawName : sawProvider) = true;
        } else if (field == "type") {
            if (value.empty() || value.size() > 9 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return false;
            }
            entry.providerType = static_cast<uint32_t>(std::stoul(std::string(value)));
            sawType = true;
        } else if (field == "key") {
            if (value.size() < 4 || (value[0] != '1' && value[0] != '2') || value[1] != ' ' ||
                (value[2] != '0' && value[2] != '1') || value[3] != ' ') {
                return false;
            }
            Secret der;
            if (!decodeHex(value.substr(4), der.bytes)) return false;
            StoredKey& key = entry.keys[value[0] - '1'];
            key.key = fromPkcs8(der.bytes.data(), der.bytes.size());
            key.exportable = value[2] == '1';
            if (!key.key) return false;
        } else {
            return false;
        }
    }
    return sawHeader && sawName && sawProvider && sawType && !entry.name.empty();
}

// ---- Key sets on disk -----------------------------------------------------------------------------------

std::string cryptoFolder() { return velmoraHome() + "/secure/crypto"; }

}  // namespace

std::string keySetFolder(bool machine) {
    if (machine) return cryptoFolder() + "/machine/keys";
    return cryptoFolder() + "/users/" + std::to_string(::geteuid()) + "/keys";
}

// The lower-cased name with every byte outside [a-z0-9_-] as %XX: no ".", "/" or leading dot survives, and
// two names that differ only in (ASCII) case share one entry. Names whose escaped form would come near the
// file system's name limit keep a prefix and a "~" (never produced by the escaping) with the SHA-256 of the
// whole lower-cased name.
std::string entryFileName(std::string_view name) {
    const std::string lower = lowerAscii(name);
    std::string out;
    for (unsigned char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kUpperHexDigits[c >> 4];
            out += kUpperHexDigits[c & 0xF];
        }
    }
    if (out.size() > 160) {
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const uint8_t*>(lower.data()), lower.size(), digest);
        out.resize(90);
        out += '~';
        appendHex(out, digest, sizeof(digest));
    }
    return out;
}

uint32_t ensureKeySetFolder(bool machine) {
    const std::string crypto = cryptoFolder();
    std::vector<std::pair<std::string, mode_t>> chain = {
        {velmoraHome(), 0755}, {velmoraHome() + "/secure", 0700}, {crypto, 0700}};
    if (machine) {
        chain.push_back({crypto + "/machine", 0700});
    } else {
        chain.push_back({crypto + "/users", 0700});
        chain.push_back({crypto + "/users/" + std::to_string(::geteuid()), 0700});
    }
    chain.push_back({keySetFolder(machine), 0700});
    for (const auto& [path, mode] : chain) {
        if (uint32_t error = makePrivateFolder(path, mode)) return error;
    }
    return 0;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Each taker opens its own descriptor, so flock serialises threads as well as processes.
uint32_t FolderLock::lock(const std::string& folder) {
    fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return errnoToWin32(errno);
    if (::fchmod(fd_, 0600) != 0) return errnoToWin32(errno);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return errnoToWin32(errno);
    }
    return 0;
}

// 0, NTE_BAD_KEYSET when there is no entry, NTE_KEYSET_ENTRY_BAD when it cannot be read back.
uint32_t readEntry(const std::string& path, Entry& entry) {
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return NTE_BAD_KEYSET;
        return errno == ELOOP ? NTE_KEYSET_ENTRY_BAD : errnoToWin32(errno);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return errnoToWin32(errno);
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxEntrySize) return NTE_KEYSET_ENTRY_BAD;
    SecretText content;
    content.text.resize(static_cast<size_t>(info.st_size));
    const long got = readAll(file.fd, content.text.data(), content.text.size());
    if (got < 0) return errnoToWin32(errno);
    content.text.resize(static_cast<size_t>(got));
    return decodeEntry(content.text, entry) ? 0 : NTE_KEYSET_ENTRY_BAD;
}

// Replaces `fileName` in the folder with the entry, all or nothing.
uint32_t writeEntry(const std::string& folder, const std::string& fileName, const Entry& entry) {
    SecretText content;
    if (!encodeEntry(entry, content)) return NTE_FAIL;
    return replacePrivateFile(folder, fileName, content.text.data(), content.text.size());
}

// The names of a key set's entries, in the order of their file names.
std::vector<std::string> listKeySet(bool machine) {
    const std::string folder = keySetFolder(machine);
    std::vector<std::string> files;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (dirent* item = ::readdir(directory)) {
            if (item->d_name[0] != '.') files.emplace_back(item->d_name);
        }
        ::closedir(directory);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (const std::string& file : files) {
        Entry entry;
        if (readEntry(folder + "/" + file, entry) == 0) names.push_back(entry.name);
    }
    return names;
}

}  // namespace win32::keys
