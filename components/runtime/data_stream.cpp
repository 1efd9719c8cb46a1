/*
 * Counts stream progress in percent steps and implements the file-backed and memory-backed streams
 * on top of it. Reads and writes call advance, which compares processed bytes with the total and
 * invokes the callback once for each step reached; the destructor can report the remaining steps
 * at the end. FileStream keeps one buffer for both directions: refill loads input, and put and
 * writeText fill output that writeOut sends to the file when the buffer is full or on flush.
 * setBufferSize resets both counts, so it belongs before the first transfer. BufferStream reads
 * and writes caller memory at one position bounded by the total.
 */
#include "components/runtime/data_stream.h"

#include <cstring>

#include "components/runtime/heap_block.h"
#include "platform/win32/file.h"

namespace dorvane::components {

// With null user data the report is dropped.
void forwardProgress(void* userData, int32_t percent) noexcept {
    if (userData != nullptr) static_cast<ProgressSink*>(userData)->onProgress(percent);
}

DataStream::DataStream(ProgressCallback callback, void* userData, uint16_t percentStep) noexcept
    : percentStep_(percentStep), callback_(callback), userData_(userData) {}

// All five conditions must hold, so a stream that was never used or never marked by its owner says
// nothing when it is destroyed.
DataStream::~DataStream() {
    if (!reportAtEnd_ || percentStep_ == 0 || processed_ == 0 || ownerMark_ == 0 || callback_ == nullptr)
        return;
    // 32 bits: a step near 65535 must not wrap the counter back below 100.
    uint32_t next = nextPercent_;
    // Continues from the next unreported step. For example, with step 30 and nextPercent_ at 60
    // this reports 60 and 90, and the line below then adds 100.
    for (; next <= 100; next += percentStep_) callback_(userData_, static_cast<int32_t>(next));
    if (100 % percentStep_ != 0) callback_(userData_, 100);
}

// For example, with total 200, step 10 and nothing reported yet, advance(50) gives percent 25 and
// reports 0, 10 and 20, leaving nextPercent_ at 30.
void DataStream::advance(uint32_t n) noexcept {
    processed_ += n;
    // Step 0 turns reporting off, but bytes are still counted so processed() stays right.
    if (percentStep_ == 0) return;
    // 64-bit: processed * 100 overflows 32 bits from about 43 MB on.
    const uint64_t percent = total_ == 0 ? 0 : uint64_t{processed_} * 100 / total_;
    while (nextPercent_ <= percent) {
        if (callback_ != nullptr) callback_(userData_, nextPercent_);
        const uint32_t next = uint32_t{nextPercent_} + percentStep_;
        // Capping at 0xFFFF keeps the 16-bit field from wrapping to a small value, which would
        // report low steps again.
        if (next > 0xFFFF) {  // past every percentage a stream can reach
            nextPercent_ = 0xFFFF;
            break;
        }
        nextPercent_ = static_cast<uint16_t>(next);
    }
}

int32_t DataStream::writeText(const char* text, int32_t n) noexcept {
    if (text == nullptr) return 0;
    // A negative n writes nothing and returns 0.
    const size_t length = n == 0 ? std::strlen(text) : static_cast<size_t>(n < 0 ? 0 : n);
    for (size_t i = 0; i < length; ++i) {
        const int32_t result = put(static_cast<uint8_t>(text[i]));
        if (result != 0) return result;
    }
    return 0;
}

// ---- FileStream ----

FileStream::FileStream(ProgressCallback callback, void* userData, uint16_t percentStep) noexcept
    : DataStream(callback, userData, percentStep) {}

// Pending output is written only if no error is recorded. A failure here sets the error, but the
// object is then gone.
FileStream::~FileStream() {
    if (outCount_ > 0 && error_ == 0) writeOut();
    // Only a heap block is freed; the inline array belongs to the object.
    if (buffer_ != inline_) freeBlock(buffer_);
}

int32_t FileStream::setBufferSize(uint64_t hint) noexcept {
    // For example, hint 500 becomes 1024, which fits the inline array, so nothing is allocated.
    int32_t size = hint < uint64_t{kMinBufferSize}   ? kMinBufferSize
                   : hint > uint64_t{kMaxBufferSize} ? kMaxBufferSize
                                                     : static_cast<int32_t>(hint);
    char* block = nullptr;
    // The halving loop ends when an allocation succeeds or the size falls to kBufferSize or below.
    // For example, 100000 becomes 50000, 25000, 12500 and then 6250, and 6250 uses the inline
    // array.
    while (size > kBufferSize) {
        block = static_cast<char*>(allocateBlock(static_cast<size_t>(size)));
        if (block != nullptr || size / 2 < 2048) break;
        size /= 2;
    }
    if (size > kBufferSize && block == nullptr) return 200;
    // Any earlier heap block is freed before it is replaced, including when the new size fits
    // inline.
    if (buffer_ != inline_) freeBlock(buffer_);
    buffer_ = block != nullptr ? block : inline_;
    bufferSize_ = size;
    // Any buffered input or unwritten output is discarded, so a call after I/O loses data.
    outCount_ = inCount_ = inPosition_ = 0;
    return 0;
}

int32_t FileStream::open(const char* name, bool create) noexcept {
    create_ = create;
    // The error code is not reset here, so a recorded error outlives a reopen.
    outCount_ = inCount_ = inPosition_ = 0;
    return create ? file_.openWrite(name) : file_.openRead(name);
}

int32_t FileStream::refill() noexcept {
    // The counts are cleared first, so after a failure the buffer holds nothing and the next read
    // tries again.
    inPosition_ = inCount_ = 0;
    if (error_ != 0) return -1;
    uint32_t got = 0;
    if (!file_.isOpen() ||
        !win32::ReadFile(file_.handle(), buffer_, static_cast<uint32_t>(bufferSize_), &got, nullptr)) {
        setError(5);
        return -1;
    }
    // got is 0 at the end of the file, which callers treat as end of data.
    inCount_ = static_cast<int32_t>(got);
    return inCount_;
}

int32_t FileStream::read(char* buffer, int32_t n) noexcept {
    int32_t copied = 0;
    while (copied < n) {
        // A refill that gives 0 or -1 ends the copy early. The count returned is then smaller than
        // n.
        if (inPosition_ == inCount_ && refill() <= 0) break;
        const int32_t take = n - copied < inCount_ - inPosition_ ? n - copied : inCount_ - inPosition_;
        std::memcpy(buffer + copied, buffer_ + inPosition_, static_cast<size_t>(take));
        inPosition_ += take;
        copied += take;
    }
    // Progress counts only the bytes actually delivered.
    advance(static_cast<uint32_t>(copied));
    return copied;
}

int32_t FileStream::readLine(char* buffer, int32_t n) noexcept {
    if (buffer == nullptr || n <= 0) return 0;
    int32_t copied = 0;
    bool askedHook = false;
    // n - 1 bytes at most: the NUL always fits in the caller's n.
    while (copied < n - 1) {
        // With the buffer drained, a refill of 0 asks endOfData once. A 0 answer allows one more
        // refill, and only a second empty refill ends the line.
        if (inPosition_ == inCount_) {
            const int32_t got = refill();
            if (got < 0) break;  // error 5 kept
            if (got == 0) {
                if (askedHook) break;  // the hook brought nothing more: the input is exhausted
                const int32_t hook = endOfData();
                if (hook != 0) {
                    // 17: no more parts follow. Anything else is an error that asking again would not
                    // clear: keep it and stop.
                    if (hook != 17) setError(hook);
                    break;
                }
                askedHook = true;
                continue;
            }
            // Fresh data re-arms the hook for the next time the input runs dry.
            askedHook = false;
        }
        // Up to and including the first LF of what the buffer holds.
        const char* from = buffer_ + inPosition_;
        // take is the smaller of the bytes buffered and the room left before the NUL.
        int32_t take = inCount_ - inPosition_ < n - 1 - copied ? inCount_ - inPosition_ : n - 1 - copied;
        const void* lf = std::memchr(from, '\n', static_cast<size_t>(take));
        if (lf != nullptr) take = static_cast<int32_t>(static_cast<const char*>(lf) - from) + 1;
        std::memcpy(buffer + copied, from, static_cast<size_t>(take));
        inPosition_ += take;
        copied += take;
        if (lf != nullptr) break;
    }
    // Progress counts bytes as read, before the CR LF collapse below shortens the line.
    advance(static_cast<uint32_t>(copied));
    // For example, "ab\r\n" with copied 4 becomes "ab\n" with copied 3.
    if (!raw_ && copied >= 2 && buffer[copied - 1] == '\n' && buffer[copied - 2] == '\r') {
        buffer[copied - 2] = '\n';
        --copied;
    }
    buffer[copied] = '\0';
    // In text mode a trailing 0x1A byte is removed from the line and from the count.
    if (!raw_ && copied > 0 && buffer[copied - 1] == 0x1A) buffer[--copied] = '\0';
    return copied;
}

bool FileStream::writeOut() noexcept {
    const int32_t count = outCount_;
    // The count is cleared before writing, so after a failed write the buffered bytes are dropped,
    // not retried.
    outCount_ = 0;
    if (count == 0) return true;
    uint32_t written = 0;
    if (!file_.isOpen() ||
        !win32::WriteFile(file_.handle(), buffer_, static_cast<uint32_t>(count), &written, nullptr) ||
        written != static_cast<uint32_t>(count)) {
        setError(6);
        return false;
    }
    return true;
}

int32_t FileStream::put(uint8_t byte) noexcept {
    if (error_ != 0) return -1;
    // Progress counts one byte even when an LF also gets a CR.
    advance(1);
    if (!raw_ && byte == '\n') {
        // The CR can fill the buffer by itself. For example, with size 1024 and 1023 bytes held,
        // the CR is written out and the LF starts the next buffer.
        buffer_[outCount_++] = '\r';
        if (outCount_ == bufferSize_ && !writeOut()) return -1;
    }
    buffer_[outCount_++] = static_cast<char>(byte);
    if (outCount_ == bufferSize_ && !writeOut()) return -1;
    return 0;
}

int32_t FileStream::writeText(const char* text, int32_t n) noexcept {
    // Text mode and null text go byte by byte through put, which inserts the CR before each LF.
    if (!raw_ || text == nullptr) return DataStream::writeText(text, n);
    if (n < 0) return 0;
    if (n == 0) n = static_cast<int32_t>(std::strlen(text));
    if (n == 0) return 0;
    if (error_ != 0) return -1;
    // All n bytes are counted before copying, so progress includes bytes that a later failed write
    // never stores.
    advance(static_cast<uint32_t>(n));
    while (n > 0) {
        const int32_t take = n < bufferSize_ - outCount_ ? n : bufferSize_ - outCount_;
        std::memcpy(buffer_ + outCount_, text, static_cast<size_t>(take));
        outCount_ += take;
        text += take;
        n -= take;
        if (outCount_ == bufferSize_ && !writeOut()) return -1;
    }
    return 0;
}

int32_t FileStream::flush() noexcept {
    // Pending output is written, and unread input is discarded too; the result is the first error,
    // which may be older than this call.
    if (error_ == 0) writeOut();
    outCount_ = inCount_ = inPosition_ = 0;
    return error_;
}

// ---- BufferStream ----

BufferStream::BufferStream(char* data, uint32_t length, ProgressCallback callback, void* userData,
                           uint16_t percentStep) noexcept
    : DataStream(callback, userData, percentStep), data_(data) {
    // The total is the buffer length, so percentages run from the start of the memory to its end.
    total_ = length;
    raw_ = true;
    // Reports 0% at once when a callback is set.
    if (callback != nullptr) advance(0);
}

int32_t BufferStream::read(char* buffer, int32_t n) noexcept {
    if (n <= 0 || data_ == nullptr) return 0;
    // position_ never passes total_, so left cannot wrap.
    const uint32_t left = total_ - position_;
    const uint32_t take = static_cast<uint32_t>(n) < left ? static_cast<uint32_t>(n) : left;
    std::memcpy(buffer, data_ + position_, take);
    position_ += take;
    advance(take);
    return static_cast<int32_t>(take);
}

int32_t BufferStream::readLine(char* buffer, int32_t n) noexcept {
    if (buffer == nullptr || n <= 0) return 0;
    int32_t copied = 0;
    if (data_ != nullptr && position_ < total_ && n > 1) {
        // Up to and including the first LF or NUL.
        const uint32_t left = total_ - position_;
        const char* from = data_ + position_;
        uint32_t take = static_cast<uint32_t>(n - 1) < left ? static_cast<uint32_t>(n - 1) : left;
        // The NUL search is limited to the part before the LF. For example, "ab\0cd\n" with n 10
        // copies "ab\0" and returns 3, counting the embedded NUL.
        if (const void* lf = std::memchr(from, '\n', take))
            take = static_cast<uint32_t>(static_cast<const char*>(lf) - from) + 1;
        if (const void* nul = std::memchr(from, '\0', take))
            take = static_cast<uint32_t>(static_cast<const char*>(nul) - from) + 1;
        std::memcpy(buffer, from, take);
        position_ += take;
        copied = static_cast<int32_t>(take);
    }
    advance(static_cast<uint32_t>(copied));
    // BufferStream starts raw, so this collapse applies only after setRaw(false).
    if (!raw_ && copied >= 2 && buffer[copied - 1] == '\n' && buffer[copied - 2] == '\r') {
        buffer[copied - 2] = '\n';
        --copied;
    }
    // Callers read the line as a C string, in raw mode too.
    buffer[copied] = '\0';
    return copied;
}

int32_t BufferStream::put(uint8_t byte) noexcept {
    // In text mode an LF needs room for two bytes.
    const uint32_t need = !raw_ && byte == '\n' ? 2 : 1;
    // The check is all or nothing, so no CR is ever left without its LF. Later puts keep failing
    // with 9.
    if (data_ == nullptr || total_ - position_ < need) {
        setError(9);
        return 9;
    }
    if (need == 2) data_[position_++] = '\r';
    data_[position_++] = static_cast<char>(byte);
    // One byte of progress even when two are stored.
    advance(1);
    return 0;
}

}  // namespace dorvane::components
