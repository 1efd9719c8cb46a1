#pragma once
// Writes a file that holds a secret (a PFX with its private key): the bytes go to a new file of mode 0600 in
// the target's folder, are flushed, and the file is renamed over the target. So the target never shows a
// wider mode kept from an older file, and a failed write leaves an older target whole (the partial file is
// removed). Codes of the file layer: 0, 4 (the file could not be made or renamed into place), 7 (the write
// failed). `writer` stands for write(2) (tests make it fail); null uses write(2). Never throws.

#include <sys/types.h>

#include <cstdint>

namespace dorvane::components {

using SecretFileWriter = ssize_t (*)(int fd, const void* data, size_t size);

int32_t writeSecretFile(const char* path, const void* bytes, int32_t length,
                        SecretFileWriter writer) noexcept;

}  // namespace dorvane::components
