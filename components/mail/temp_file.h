#pragma once
// Private temporary files of the mail code. createTempFile makes a new file exclusively (never through a
// link or a file that is already there), mode 0600, named prefix + 8 random hex digits + ".tmp", and hands
// back its descriptor: whoever writes the file writes through that descriptor and never opens the name
// again. An empty folder means a private folder (mode 0700) made once per system temporary folder and kept
// for the process. Codes: 0, 11 (no temporary folder), 12 (no name could be made or the file not created).
// Thread-safe; never throws.

#include <cstdint>

#include "components/runtime/data_stream.h"
#include "components/security/random_source.h"

namespace dorvane::components {

int32_t createTempFile(char (&name)[260], int& fd, const char* prefix, const char* folder) noexcept;

// The private folder (made when missing): 0 with its path, or 11.
int32_t privateTempFolder(char (&path)[260]) noexcept;

// Writes (raw) into a descriptor it owns and closes: the output side of a file made by createTempFile.
// Error 6 when a write fails.
class DescriptorStream : public DataStream {
  public:
    explicit DescriptorStream(int fd) noexcept : DataStream(nullptr, nullptr, 0), fd_(fd) { raw_ = true; }
    ~DescriptorStream() override { close(); }

    int32_t read(char*, int32_t) noexcept override { return 0; }
    int32_t readLine(char* buffer, int32_t n) noexcept override {
        if (buffer != nullptr && n > 0) buffer[0] = '\0';
        return 0;
    }
    int32_t put(uint8_t byte) noexcept override;
    int32_t writeText(const char* text, int32_t n) noexcept override;
    int32_t flush() noexcept override;
    // Flushes and closes: 0 or the first error.
    int32_t close() noexcept;

  private:
    static constexpr int32_t kBufferSize = 65536;
    bool writeAll(const char* bytes, size_t n) noexcept;

    int fd_;
    int32_t used_ = 0;
    char buffer_[kBufferSize];
};

// Where the names' random part comes from; null restores the system's generator (tests).
void setTempFileRandomSource(RandomSource source) noexcept;

}  // namespace dorvane::components
