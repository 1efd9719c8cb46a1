#pragma once
// A file stream that carries a part counter, for output split over several files and input read from such a
// series. A name holding a run of "?" names a series: the text before the first "?", the counter zero-padded
// to as many digits as the run had, and an extension chosen by the encoder's format (".UUE" for 0, ".B64" for
// 1, ".Q_P" for any other); what followed the run is dropped. A name without "?" is one file. The name is
// built as text, never used as a format, so "%" and every other character stay literal.
//
// Writing: overwrite on creates always, off creates only a new file (8 when it exists; 3 when a create with
// overwrite on fails). nextPart flushes, closes and creates the next file (17 for a name without "?").
// Reading: the series' sizes add up to the total; at the end of one file reading goes on in the next, and a
// missing next file ends the input (17). 4 when the first file cannot be opened, 16 for a name longer than
// 1023 characters. The counter lives with the owner (the Encoder's part counter), which sees each step.
// Never throws; one stream belongs to one thread.

#include <cstdint>

#include "components/runtime/data_stream.h"

namespace dorvane::components {

class PartFileStream : public FileStream {
  public:
    static constexpr int32_t kMaxNameLength = 1023;

    PartFileStream(int32_t& partCounter, int32_t format, ProgressCallback callback, void* userData,
                   uint16_t percentStep) noexcept;

    // Creates the first file (counter 0) for writing.
    int32_t openForWrite(const char* name, bool overwrite) noexcept;
    // Opens the series for reading from its first file; the total becomes the sum of the files' sizes, which
    // also sizes the buffer (FileStream::setBufferSize).
    int32_t openForRead(const char* name) noexcept;

    // Write side: the next file of the series.
    int32_t nextPart() noexcept;
    // Read side: the next file of the series, 17 when there is none.
    int32_t endOfData() noexcept override;
    // Reads on through the following files of the series until n bytes or the end of the last one.
    int32_t read(char* buffer, int32_t n) noexcept override;
    int32_t put(uint8_t byte) noexcept override;
    int32_t writeText(const char* text, int32_t n) noexcept override;

    // Bytes written into the current file (an LF written as CR LF counts 2).
    uint32_t partBytes() const noexcept { return partBytes_; }
    bool isSeries() const noexcept { return runLength_ > 0; }
    // The name of part `counter`, as the stream would open it; false when it does not fit `out`.
    bool partName(int32_t counter, char* out, int32_t size) const noexcept;

  private:
    int32_t setName(const char* name) noexcept;  // 0 or 16
    int32_t createCurrent() noexcept;            // 0, 8 or 3

    int32_t& counter_;
    int32_t format_;
    bool overwrite_ = false;
    char name_[kMaxNameLength + 1] = {};  // the name, or the text before the "?" run
    int32_t runLength_ = 0;
    uint32_t partBytes_ = 0;
};

}  // namespace dorvane::components
