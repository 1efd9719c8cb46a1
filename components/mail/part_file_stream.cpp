/*
 * Output is split over files and input read from a series by stepping a counter shared with the
 * owner. partName builds each file name from the prefix and "?" run kept by setName. Writing
 * resets the counter to 0 and counts bytes per file. Reading first sums all file sizes, then
 * carries reads across file ends through endOfData.
 */
#include "components/mail/part_file_stream.h"

#include <cstdio>
#include <cstring>

namespace dorvane::components {

namespace {

const char* extensionFor(int32_t format) noexcept {
    return format == 0 ? ".UUE" : format == 1 ? ".B64" : ".Q_P";
}

}  // namespace

PartFileStream::PartFileStream(int32_t& partCounter, int32_t format, ProgressCallback callback,
                               void* userData, uint16_t percentStep) noexcept
    : FileStream(callback, userData, percentStep), counter_(partCounter), format_(format) {}

int32_t PartFileStream::setName(const char* name) noexcept {
    if (name == nullptr) name = "";
    const size_t length = std::strlen(name);
    // 16 for names longer than kMaxNameLength, so name_ always holds the whole name.
    if (length > size_t{kMaxNameLength}) return 16;
    const char* run = std::strchr(name, '?');
    runLength_ = 0;
    if (run == nullptr) {
        std::memcpy(name_, name, length + 1);
        return 0;
    }
    const size_t cut = static_cast<size_t>(run - name);
    std::memcpy(name_, name, cut);
    name_[cut] = '\0';
    while (run[runLength_] == '?') ++runLength_;
    return 0;
}

bool PartFileStream::partName(int32_t counter, char* out, int32_t size) const noexcept {
    if (out == nullptr || size <= 0) return false;
    const int written = runLength_ == 0 ? std::snprintf(out, static_cast<size_t>(size), "%s", name_)
                                        : std::snprintf(out, static_cast<size_t>(size), "%s%0*d%s", name_,
                                                        runLength_, counter, extensionFor(format_));
    // False on a formatting error or when the name was cut short by size.
    return written >= 0 && written < size;
}

int32_t PartFileStream::createCurrent() noexcept {
    char name[kMaxNameLength + 32];
    if (!partName(counter_, name, sizeof name)) return 16;
    const int32_t code = overwrite_ ? file().openWrite(name) : file().createNew(name);
    partBytes_ = 0;
    // A failed create gives 3 with overwrite on and 8 with it off.
    if (code != 0) return overwrite_ ? 3 : 8;
    return 0;
}

int32_t PartFileStream::openForWrite(const char* name, bool overwrite) noexcept {
    const int32_t code = setName(name);
    if (code != 0) return code;
    overwrite_ = overwrite;
    // counter_ refers to the owner's counter, so the owner sees this reset.
    counter_ = 0;
    return createCurrent();
}

int32_t PartFileStream::openForRead(const char* name) noexcept {
    int32_t code = setName(name);
    if (code != 0) return code;
    char part[kMaxNameLength + 32];
    uint64_t sum = 0;
    // Files 0, 1, 2 and so on are opened until one fails, adding each positive size; a name
    // without "?" stops after its one file.
    for (int32_t k = 0;; ++k) {
        if (!partName(k, part, sizeof part) || file().openRead(part) != 0) break;
        const int64_t size = file().size();
        if (size > 0) sum += static_cast<uint64_t>(size);
        if (runLength_ == 0) break;
    }
    counter_ = 0;
    if (!partName(0, part, sizeof part)) return 16;
    code = setBufferSize(sum);
    if (code != 0) return code;
    // The first file is opened again through open, so reading starts at file 0.
    if (open(part, false) != 0) return 4;
    setTotal(sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum));
    return 0;
}

int32_t PartFileStream::nextPart() noexcept {
    if (runLength_ == 0) {
        setError(17);
        return 17;
    }
    const int32_t code = flush();
    if (code != 0) return code;
    file().close();
    ++counter_;
    const int32_t created = createCurrent();
    if (created != 0) setError(created);
    return created;
}

int32_t PartFileStream::endOfData() noexcept {
    if (runLength_ == 0) return 17;
    char part[kMaxNameLength + 32];
    // Probe first: a failed open would close the current file, whose end the caller may still read.
    FileHandle probe;
    if (!partName(counter_ + 1, part, sizeof part) || probe.openRead(part) != 0) return 17;
    probe.close();
    if (file().openRead(part) != 0) return 17;
    ++counter_;
    return 0;
}

int32_t PartFileStream::read(char* buffer, int32_t n) noexcept {
    int32_t got = FileStream::read(buffer, n);
    while (got < n && error() == 0) {
        if (endOfData() != 0) break;
        got += FileStream::read(buffer + got, n - got);
    }
    return got;
}

int32_t PartFileStream::put(uint8_t byte) noexcept {
    // In text mode an LF counts 2, for the CR LF it becomes.
    partBytes_ += !isRaw() && byte == '\n' ? 2 : 1;
    return FileStream::put(byte);
}

int32_t PartFileStream::writeText(const char* text, int32_t n) noexcept {
    // Text mode goes through put, which counts each byte.
    if (!isRaw() || text == nullptr) return FileStream::writeText(text, n);
    if (n < 0) return 0;
    if (n == 0) n = static_cast<int32_t>(std::strlen(text));
    // Raw mode counts the n bytes given; n of 0 means the whole terminated text.
    partBytes_ += static_cast<uint32_t>(n);
    return FileStream::writeText(text, n);
}

}  // namespace dorvane::components
