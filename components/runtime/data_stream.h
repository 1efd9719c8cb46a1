#pragma once
// The data streams of the mail encoders, the MIME builder and attachments: a base that counts progress in
// percent steps for a callback, a file-backed stream with its own buffer and a memory-backed one. In text
// mode LF is written as CR LF and CR LF read back as LF; raw mode passes bytes unchanged. The first error
// stays in `error()`: 5 read failed, 6 write failed, 9 memory buffer full. Lines read are always
// NUL-terminated within the n bytes given. Progress arithmetic is 64-bit, so totals up to 4 GiB report the
// right percentage. Never throws; a stream belongs to one thread.

#include <cstdint>

#include "components/runtime/data_stream_io.h"
#include "components/runtime/file_handle.h"

namespace dorvane::components {

using ProgressCallback = void (*)(void* userData, int32_t percent);

// What forwardProgress reports to: the object given as user data.
class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual void onProgress(int32_t percent) noexcept = 0;
};
// A progress callback that hands the percentage to the ProgressSink given as user data.
void forwardProgress(void* userData, int32_t percent) noexcept;

class DataStream : public DataStreamIo {
  public:
    DataStream(ProgressCallback callback, void* userData, uint16_t percentStep) noexcept;
    // With report at end on, a step, bytes processed and the owner mark set, reports every remaining step up
    // to 100 (and 100 itself when the step does not divide it).
    ~DataStream() override;
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    virtual void setRaw(bool raw) noexcept { raw_ = raw; }
    int32_t read(char* buffer, int32_t n) noexcept override = 0;
    // Up to n - 1 bytes up to and including the first LF, then a NUL: the characters stored.
    virtual int32_t readLine(char* buffer, int32_t n) noexcept = 0;
    // Asked when the input ends: 0 when more data may follow, 17 when no more parts follow, else an error.
    virtual int32_t endOfData() noexcept { return 0; }
    virtual int32_t put(uint8_t byte) noexcept = 0;
    virtual int32_t flush() noexcept { return error_; }
    // Each byte through put; n = 0 means up to the NUL. The first non-zero result stops and is returned.
    int32_t writeText(const char* text, int32_t n) noexcept override;

    // processed += n, then the callback for every step reached.
    void advance(uint32_t n) noexcept;

    void setTotal(uint32_t total) noexcept { total_ = total; }
    void setOwnerMark(uint32_t mark) noexcept { ownerMark_ = mark; }
    void setReportAtEnd(bool on) noexcept { reportAtEnd_ = on; }
    uint32_t total() const noexcept { return total_; }
    uint32_t processed() const noexcept { return processed_; }
    int32_t error() const noexcept { return error_; }
    bool isRaw() const noexcept { return raw_; }

  protected:
    void setError(int32_t code) noexcept {
        if (error_ == 0) error_ = code;
    }

    uint32_t total_ = 0;
    uint32_t processed_ = 0;
    uint16_t nextPercent_ = 0;
    uint16_t percentStep_ = 0;
    int32_t error_ = 0;
    uint32_t ownerMark_ = 0;
    ProgressCallback callback_ = nullptr;
    void* userData_ = nullptr;
    bool reportAtEnd_ = false;
    bool raw_ = false;
};

// A stream over a file, buffered both ways. Buffered output is written by flush and, should the owner not
// have flushed, at destruction.
class FileStream : public DataStream {
  public:
    static constexpr int32_t kBufferSize = 8192;  // the buffer until setBufferSize chooses another
    static constexpr int32_t kMinBufferSize = 1024;
    static constexpr int32_t kMaxBufferSize = 524288;
    FileStream(ProgressCallback callback, void* userData, uint16_t percentStep) noexcept;
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Sizes the buffer for `hint` bytes (the size to be written or the file's size), clamped to 1024 ...
    // 524288; while memory runs short the size is halved as long as it stays at least 2048 (sizes up to
    // kBufferSize need no memory), else 200 and the buffer stays. Called before the first read or write.
    int32_t setBufferSize(uint64_t hint) noexcept;
    int32_t bufferSize() const noexcept { return bufferSize_; }

    // Opens `name` for reading, or with `create` creates (or truncates) it for writing: the FileHandle codes.
    int32_t open(const char* name, bool create) noexcept;

    int32_t read(char* buffer, int32_t n) noexcept override;
    int32_t readLine(char* buffer, int32_t n) noexcept override;
    int32_t put(uint8_t byte) noexcept override;
    // Raw: copied into the buffer in runs, written out whenever it fills (as put does byte by byte).
    int32_t writeText(const char* text, int32_t n) noexcept override;
    int32_t flush() noexcept override;

    FileHandle& file() noexcept { return file_; }

  private:
    // Refills the input buffer: the bytes now there, 0 at the end, -1 after a failed read (error 5).
    int32_t refill() noexcept;
    bool writeOut() noexcept;  // writes the output buffer; false (error 6) on failure

    FileHandle file_;
    bool create_ = false;
    char inline_[kBufferSize];
    char* buffer_ = inline_;  // inline_ or a heap block of bufferSize_ bytes
    int32_t bufferSize_ = kBufferSize;
    int32_t outCount_ = 0;
    int32_t inCount_ = 0;
    int32_t inPosition_ = 0;
};

// A stream over caller memory of `length` bytes (the total): reads from it or writes into it. Starts raw.
class BufferStream : public DataStream {
  public:
    BufferStream(char* data, uint32_t length, ProgressCallback callback, void* userData,
                 uint16_t percentStep) noexcept;

    int32_t read(char* buffer, int32_t n) noexcept override;
    int32_t readLine(char* buffer, int32_t n) noexcept override;
    // 0, or 9 when the byte (in text mode an LF's CR LF) does not fit.
    int32_t put(uint8_t byte) noexcept override;

    uint32_t position() const noexcept { return position_; }

  private:
    char* data_;
    uint32_t position_ = 0;
};

}  // namespace dorvane::components
