/*
 * Keeps a connection's received bytes in one heap block as the window that starts at start_ and is
 * length_ bytes long, inside size_ bytes of capacity. Bytes come in through freeSpace then commit,
 * or through write. They leave through nextPiece or takeAll, which hand out pointers into the
 * block itself, so those pointers are only good until the next change. Compaction and resetting
 * start_ when the window empties keep the free tail as large as possible. In CRLF mode,
 * pendingLineEnd_ carries a half-seen CR/LF pair from one read to the next.
 */
#include "components/net/line_buffer.h"

#include <cstring>

#include "components/runtime/heap_block.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"

namespace dorvane::components {

LineBuffer::~LineBuffer() {
    freeBlock(data_);
    freeBlock(eol_);
}

// The buffer is emptied before anything is allocated, so the result never has pending bytes, even
// on kOutOfMemory. Example: allocate(-5) clamps to a capacity of 0 with a one-byte block.
int32_t LineBuffer::allocate(int32_t n) noexcept {
    if (n < 0) n = 0;
    if (n > kMaxCapacity) n = kMaxCapacity;
    clear();
    if (data_ && size_ == uint32_t(n)) return kOk;
    char* block = static_cast<char*>(allocateBlock(size_t(n) + 1));
    if (!block) return kOutOfMemory;
    // The old block is freed only once the new one exists, so a failed allocation leaves the
    // previous storage and capacity in place.
    freeBlock(data_);
    data_ = block;
    size_ = uint32_t(n);
    return kOk;
}

void LineBuffer::release() noexcept {
    // Pending bytes live in data_, so release does nothing while any are pending.
    if (length_ != 0) return;
    freeBlock(data_);
    data_ = nullptr;
    start_ = 0;
}

bool LineBuffer::acquire() noexcept {
    if (data_) return true;
    // A capacity of 0 means nothing was ever allocated, so there is no storage to take back.
    if (size_ == 0) return false;
    data_ = static_cast<char*>(allocateBlock(size_t(size_) + 1));
    return data_ != nullptr;
}

int32_t LineBuffer::setEol(const void* bytes, int32_t n) noexcept {
    if (!bytes || n <= 0) {
        freeBlock(eol_);
        eol_ = nullptr;
        eolLength_ = 0;
        return kOk;
    }
    char* copy = static_cast<char*>(allocateBlock(size_t(n) + 1));
    if (!copy) return kOutOfMemory;
    std::memcpy(copy, bytes, size_t(n));
    copy[n] = 0;
    // The copy is made before the old EOL is freed, so bytes may point into the current eol_.
    freeBlock(eol_);
    eol_ = copy;
    eolLength_ = n;
    return kOk;
}

int32_t LineBuffer::setCrlfMode(bool on) noexcept {
    crlfMode_ = on;
    // A pair left half-seen by the previous mode must not swallow the first byte read in the new
    // one.
    pendingLineEnd_ = 0;
    return on ? setEol("\r\n", 2) : setEol(nullptr, 0);
}

void LineBuffer::compact() noexcept {
    // memmove, because the pending bytes and their new place can overlap.
    if (start_ != 0 && length_ != 0) std::memmove(data_, data_ + start_, length_);
    start_ = 0;
}

bool LineBuffer::nextPiece(const char** data, int32_t* length) noexcept {
    if (length_ == 0 || !data_) return false;
    char* p = data_ + start_;
    if (eolLength_ == 0) {
        *data = p;
        *length = int32_t(length_);
        start_ = 0;
        length_ = 0;
        return true;
    }
    if (crlfMode_) {
        // Example: a read of "a\r" gives the piece "a" and remembers '\n'; a following read of
        // "\nb\n" drops its leading LF and then gives "b".
        if (pendingLineEnd_ != 0 && p[0] == pendingLineEnd_) {
            ++start_;
            --length_;
            pendingLineEnd_ = 0;  // the pair is complete: nothing more is expected
            if (length_ == 0) {
                start_ = 0;
                return false;
            }
            p = data_ + start_;
        }
        pendingLineEnd_ = 0;
        uint32_t i = 0;
        while (i < length_ && p[i] != '\r' && p[i] != '\n') ++i;
        // With no line end, the partial line waits at the front of the block, so freeSpace can
        // offer the longest tail.
        if (i == length_) {
            compact();
            return false;
        }
        const char end = p[i];
        const char other = end == '\r' ? '\n' : '\r';
        uint32_t consumed = i + 1;
        // A pair inside this read is consumed whole: "a\r\nb" gives "a" and consumes 3 bytes. A
        // line end at the very last byte remembers its partner instead.
        if (i + 1 < length_) {
            if (p[i + 1] == other) consumed = i + 2;
        } else {
            pendingLineEnd_ = other;
        }
        *data = p;
        *length = int32_t(i);
        // This byte is the consumed line end, so overwriting it changes no pending data.
        p[i] = 0;  // readers may treat the piece as a C string
        start_ += consumed;
        length_ -= consumed;
        if (length_ == 0) start_ = 0;
        return true;
    }
    // An EOL split across reads is found once both halves have arrived, because unmatched bytes
    // are kept.
    const int32_t at = findBytes(p, int32_t(length_), eol_, eolLength_);
    if (at < 0) {
        compact();
        return false;
    }
    *data = p;
    *length = at;
    // Skips the piece and its EOL. With EOL "\r\n" and pending "ab\r\n", at is 2 and 4 bytes are
    // consumed.
    start_ += uint32_t(at + eolLength_);
    length_ -= uint32_t(at + eolLength_);
    if (length_ == 0) start_ = 0;
    return true;
}

bool LineBuffer::takeAll(const char** data, int32_t* length) noexcept {
    if (length_ == 0 || !data_) return false;
    *data = data_ + start_;
    *length = int32_t(length_);
    start_ = 0;
    length_ = 0;
    return true;
}

char* LineBuffer::freeSpace(int32_t* n) noexcept {
    if (!acquire()) {
        *n = 0;
        return nullptr;
    }
    // Compaction happens only when no tail is left, so most calls move nothing.
    if (start_ + length_ >= size_) compact();
    *n = int32_t(size_ - start_ - length_);
    return data_ + start_ + length_;
}

void LineBuffer::commit(int32_t n) noexcept {
    // An n larger than the free tail is dropped whole, not clipped.
    if (n > 0 && start_ + length_ + uint32_t(n) <= size_) length_ += uint32_t(n);
}

bool LineBuffer::write(const void* bytes, int32_t n) noexcept {
    if (n <= 0) return true;
    // The fit is checked against the whole capacity; the compaction below then makes the room
    // contiguous.
    if (length_ + uint32_t(n) > size_ || !acquire()) return false;
    if (start_ + length_ + uint32_t(n) > size_) compact();
    std::memcpy(data_ + start_ + length_, bytes, size_t(n));
    length_ += uint32_t(n);
    return true;
}

}  // namespace dorvane::components
