#pragma once
// The key sets on disk: one entry file per container in %VELMORA_HOME%/secure/crypto/machine/keys/ or
// .../users/<uid>/keys/, named by entryFileName; folders 0700 and files 0600 whatever the umask. Writers of a
// key set hold its FolderLock (threads and processes alike); an entry is written to a temporary file and
// renamed, so readers never need the lock and never see half an entry. Internal to the Windows layer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/crypt_key_material.h"

namespace win32::keys {

// ASCII letters lower-cased; other bytes unchanged.
std::string lowerAscii(std::string_view text);

struct Entry {
    std::string name;  // as given
    std::string providerName;
    uint32_t providerType = 0;
    KeyPair keys;
};

std::string keySetFolder(bool machine);
// The lower-cased name with every byte outside [a-z0-9_-] as %XX; long names are shortened with a hash.
std::string entryFileName(std::string_view name);
// Makes the key set's folder and those above it (private from secure/ down).
uint32_t ensureKeySetFolder(bool machine);

class FolderLock {
  public:
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();
    // Takes the folder's lock (its ".lock" file); 0 or a Win32 code (2 or 3 when the folder is missing).
    uint32_t lock(const std::string& folder);

  private:
    int fd_ = -1;
};

// 0, NTE_BAD_KEYSET when there is no entry, NTE_KEYSET_ENTRY_BAD when it cannot be read back (damaged,
// not a regular file, a symbolic link).
uint32_t readEntry(const std::string& path, Entry& entry);
// Replaces `fileName` in `folder` with the entry; the caller holds the folder's lock.
uint32_t writeEntry(const std::string& folder, const std::string& fileName, const Entry& entry);
// The names (as given) of a key set's readable entries, in the order of their file names.
std::vector<std::string> listKeySet(bool machine);

}  // namespace win32::keys
