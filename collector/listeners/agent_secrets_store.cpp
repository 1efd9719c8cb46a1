#include "collector/listeners/agent_secrets_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "collector/listeners/private_folder.h"
#include "common/data_protection.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {
namespace {

void appendEscaped(std::string& out, const std::string& field) {
    for (const char c : field) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ':':
                out += "\\:";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

// Splits one line at the colons that no backslash escapes, undoing the escapes; empty fields are dropped.
std::vector<std::string> splitLine(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            if (next == '\\' || next == ':') {
                field += next;
                ++i;
                continue;
            }
            if (next == 'n') {
                field += '\n';
                ++i;
                continue;
            }
        }
        if (c == ':') {
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
            continue;
        }
        field += c;
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

constexpr const char* kMagicLine = "VLSC2\n";

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void syncFolder(const std::string& folder) {
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// The whole file; false with errno set when it cannot be read.
bool readWhole(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

// Calls visit(line, ended) for every non-empty line of `text` from `start` (ended: a line feed closes it);
// answers the number of lines.
template <typename Visit>
size_t forEachLine(const std::string& text, size_t start, Visit&& visit) {
    size_t lines = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool ended = end != std::string::npos;
        if (!ended) end = text.size();
        if (end > start) {
            ++lines;
            visit(start, end, ended);
        }
        start = end + 1;
    }
    return lines;
}

// The entry "uuid:secret\n", escaped.
std::string entryLine(const std::string& uuid, const std::string& secret) {
    std::string line;
    appendEscaped(line, uuid);
    line += ':';
    appendEscaped(line, secret);
    line += '\n';
    return line;
}

// Applies change lines ("+uuid:secret", "-uuid", "!") to `secrets`; answers the number of lines.
size_t applyChanges(const std::string& text, SharedSecrets& secrets) {
    return forEachLine(text, 0, [&](size_t start, size_t end, bool) {
        std::string line = text.substr(start + 1, end - start - 1);
        const char kind = text[start];
        if (kind == '!') {
            for (auto& entry : secrets) wipeString(entry.second);
            secrets.clear();
        } else {
            std::vector<std::string> fields = splitLine(line);
            if (kind == '+' && fields.size() >= 2) {
                std::string& slot = secrets[fields[0]];
                wipeString(slot);
                slot = fields[1];
            } else if (kind == '-' && !fields.empty()) {
                if (const auto it = secrets.find(fields[0]); it != secrets.end()) {
                    wipeString(it->second);
                    secrets.erase(it);
                }
            }
            for (auto& field : fields) wipeString(field);
        }
        wipeString(line);
    });
}

std::string putLine(const std::string& uuid, const std::string& secret) {
    std::string entry = entryLine(uuid, secret);
    std::string line = "+" + entry;
    wipeString(entry);
    return line;
}

// One record line: the base64 of the protected change text; empty when protection fails.
std::string recordLine(const std::string& changes) {
    const std::vector<uint8_t> blob = crypto::protectDataToBytes(changes);
    if (blob.empty()) return {};
    const QByteArray encoded =
        QByteArray::fromRawData(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()))
            .toBase64();
    return std::string(encoded.constData(), size_t(encoded.size())) + "\n";
}

// Reads a file of either format into `secrets`: lines read, records that could not be read (the whole file
// counts as one when it is of the earlier format and does not unprotect).
void readCache(const std::string& bytes, SharedSecrets& secrets, size_t& lines, size_t& unreadable,
               bool& earlierFormat) {
    const std::string magic = kMagicLine;
    if (bytes.compare(0, magic.size(), magic) != 0) {
        earlierFormat = true;
        crypto::UnprotectDataResult result =
            crypto::unprotectDataResult(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (result.success) {
            lines += parseSecretsText(result.text, secrets);
        } else {
            ++unreadable;
        }
        wipeString(result.text);
        return;
    }
    forEachLine(bytes, magic.size(), [&](size_t start, size_t end, bool whole) {
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray(bytes.data() + start, qsizetype(end - start)),
                                           QByteArray::AbortOnBase64DecodingErrors);
        crypto::UnprotectDataResult result;
        if (whole && decoded)
            result =
                crypto::unprotectDataResult(reinterpret_cast<const uint8_t*>(decoded.decoded.constData()),
                                            size_t(decoded.decoded.size()));
        if (result.success) {
            lines += applyChanges(result.text, secrets);
        } else {
            ++unreadable;
        }
        wipeString(result.text);
    });
}

}  // namespace

std::string composeSecretsText(const SharedSecrets& secrets) {
    std::string text;
    for (const auto& [uuid, secret] : secrets) {
        if (secret.empty()) continue;
        std::string line = entryLine(uuid, secret);
        text += line;
        wipeString(line);
    }
    return text;
}

size_t parseSecretsText(const std::string& text, SharedSecrets& secrets) {
    return forEachLine(text, 0, [&](size_t start, size_t end, bool) {
        std::string line = text.substr(start, end - start);
        std::vector<std::string> fields = splitLine(line);
        if (fields.size() >= 2) secrets[fields[0]] = fields[1];
        for (auto& field : fields) wipeString(field);
        wipeString(line);
    });
}

SecretsLoadReport loadSecretsFile(const std::string& path, SharedSecrets& secrets) {
    SecretsLoadReport report;
    const std::string previous = path + ".previous";
    std::string bytes;
    if (!readWhole(path, bytes)) {
        if (errno != ENOENT) {
            report.result = SecretsLoadResult::Unopenable;
            report.error = errno;
            return report;
        }
        // Stopped between the two renames of a new generation: the one before it is whole.
        std::string older;
        if (!readWhole(previous, older)) return report;
        size_t unreadable = 0;
        readCache(older, secrets, report.lines, unreadable, report.earlierFormat);
        wipeString(older);
        report.fromPrevious = true;
        report.result = SecretsLoadResult::Loaded;
        return report;
    }
    SharedSecrets current;
    readCache(bytes, current, report.lines, report.unreadable, report.earlierFormat);
    if (report.unreadable == 0) {
        for (auto& [uuid, secret] : current) {
            std::string& slot = secrets[uuid];
            wipeString(slot);
            slot = std::move(secret);
        }
        wipeString(bytes);
        report.result = SecretsLoadResult::Loaded;
        return report;
    }
    // Damaged: the last good generation, then what can still be read of this one on top of it.
    for (auto& entry : current) wipeString(entry.second);
    current.clear();
    std::string older;
    if (readWhole(previous, older)) {
        size_t lines = 0;
        size_t unreadable = 0;
        bool earlier = false;
        readCache(older, current, lines, unreadable, earlier);
        wipeString(older);
        report.fromPrevious = true;
    }
    size_t lines = 0;
    size_t unreadable = 0;
    bool earlier = false;
    readCache(bytes, current, lines, unreadable, earlier);
    wipeString(bytes);
    for (auto& [uuid, secret] : current) {
        std::string& slot = secrets[uuid];
        wipeString(slot);
        slot = std::move(secret);
    }
    const std::string damaged = path + ".damaged";
    if (::rename(path.c_str(), damaged.c_str()) == 0) report.damagedCopy = damaged;
    report.result = SecretsLoadResult::Damaged;
    return report;
}

bool saveSecretsFile(const std::string& path, const SharedSecrets& secrets, int& error) {
    error = 0;
    const std::string folder = folderOf(path);
    if (!makePrivateFolder(folder)) {
        error = errno ? errno : ENOENT;
        return false;
    }
    std::string text = composeSecretsText(secrets);
    std::vector<uint8_t> blob = crypto::protectDataToBytes(text);
    wipeString(text);
    if (blob.empty()) {
        error = EIO;
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    bool ok = fd >= 0;
    if (ok) ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, blob.data(), blob.size()) && ::fsync(fd) == 0;
    if (!ok) error = errno ? errno : EIO;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (fd >= 0) ::unlink(temporary.c_str());
        return false;
    }
    syncFolder(folder);  // the rename itself reaches the disk with the folder
    return true;
}

// --- SecretsStore

SecretsStore::SecretsStore(std::string path, const SharedSecrets& secrets, bool rewrite)
    : path_(std::move(path)), rewrite_(rewrite), mirror_(secrets) {
    thread_ = std::thread([this] { run(); });
}

SecretsStore::~SecretsStore() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    for (auto& entry : mirror_) wipeString(entry.second);
}

void SecretsStore::put(const std::string& uuid, const std::string& secret) {
    if (secret.empty()) return;  // an empty secret is never kept on disk
    std::string line = putLine(uuid, secret);
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued_ += line;
        ++queuedSerial_;
    }
    wipeString(line);
    wake_.notify_one();
}

void SecretsStore::erase(const std::string& uuid) {
    std::string line = "-";
    appendEscaped(line, uuid);
    line += '\n';
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued_ += line;
        ++queuedSerial_;
        removalQueued_ = true;
    }
    wake_.notify_one();
}

void SecretsStore::clear() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        wipeString(queued_);  // every queued change is forgotten with the rest
        queued_ = "!\n";
        ++queuedSerial_;
        removalQueued_ = true;
    }
    wake_.notify_one();
}

bool SecretsStore::flush(int& error) {
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t target = queuedSerial_;
    if (rewrite_) wake_.notify_one();
    done_.wait(guard, [&] { return writtenSerial_ >= target && !rewrite_; });
    error = flushError_;
    flushError_ = 0;
    return error == 0;
}

bool SecretsStore::pending() {
    std::lock_guard<std::mutex> guard(lock_);
    return writtenSerial_ < queuedSerial_ || rewrite_;
}

int SecretsStore::takeError() {
    std::lock_guard<std::mutex> guard(lock_);
    const int error = error_;
    error_ = 0;
    return error;
}

size_t SecretsStore::generationsWritten() {
    std::lock_guard<std::mutex> guard(lock_);
    return generations_;
}

void SecretsStore::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stop_ || !queued_.empty() || rewrite_; });
        std::string changes = std::move(queued_);
        queued_.clear();
        const uint64_t serial = queuedSerial_;
        const bool rewrite = rewrite_;
        const bool removal = removalQueued_;
        removalQueued_ = false;
        const bool stopping = stop_;
        guard.unlock();

        errno = 0;
        bool ok = true;
        // A removal is never a record of its own, which a damaged file could lose and so bring the secret
        // back: the file is written whole without it. After a failed write the next one is whole too, so that
        // nothing is appended to a file that lacks a change before it.
        bool generation = rewrite || removal || generationOwed_;
        if (!changes.empty()) {
            applyChanges(changes, mirror_);
            if (!generation) {
                ok = appendRecord(changes);
                if (!ok && errno == ENOENT) generation = true;  // no file to append to: write it whole
            }
        }
        if (recordsSinceGeneration_ > std::max(kCompactMinimum, mirror_.size() / kEntriesPerRecord))
            generation = true;
        if (generation) ok = writeGeneration();
        generationOwed_ = !ok;
        const int error = ok ? 0 : (errno ? errno : EIO);
        wipeString(changes);

        guard.lock();
        if (rewrite) rewrite_ = false;
        if (ok && generation) ++generations_;
        writtenSerial_ = serial;
        if (error != 0) error_ = flushError_ = error;
        done_.notify_all();
        if (stopping && queued_.empty() && !rewrite_) return;
    }
}

bool SecretsStore::appendRecord(const std::string& changes) {
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ < 0) return false;
    }
    std::string line = recordLine(changes);
    if (line.empty()) {
        errno = EIO;
        return false;
    }
    if (!writeAll(fd_, reinterpret_cast<const uint8_t*>(line.data()), line.size()) || ::fdatasync(fd_) != 0)
        return false;
    ++recordsSinceGeneration_;
    return true;
}

namespace {

// A new private file beside `path` holding `bytes`, synced; its name, or empty (errno set).
std::string writeTemporary(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return {};
    bool ok = ::fchmod(fd, 0600) == 0 &&
              writeAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok) return temporary;
    ::unlink(temporary.c_str());
    errno = error ? error : EIO;
    return {};
}

}  // namespace

bool SecretsStore::writeGeneration() {
    const std::string folder = folderOf(path_);
    if (!makePrivateFolder(folder)) return false;
    std::string bytes = kMagicLine;
    std::string changes;
    size_t inRecord = 0;
    bool ok = true;
    const auto flushRecord = [&] {
        if (changes.empty()) return;
        const std::string line = recordLine(changes);
        if (line.empty()) {
            errno = EIO;
            ok = false;
        }
        bytes += line;
        wipeString(changes);
        changes.clear();
        inRecord = 0;
    };
    for (auto it = mirror_.begin(); ok && it != mirror_.end(); ++it) {
        if (it->second.empty()) continue;
        std::string line = putLine(it->first, it->second);
        changes += line;
        wipeString(line);
        if (++inRecord == kEntriesPerRecord) flushRecord();
    }
    flushRecord();
    if (!ok) return false;
    const std::string fresh = writeTemporary(path_, bytes);
    if (fresh.empty()) return false;
    // The copy that stands in for a damaged record of the file is this same generation, never an older one:
    // an older one may hold secrets that a reset or a removal took away since. Without a copy (it could not
    // be written) no older one stays either.
    const std::string copy = writeTemporary(path_, bytes);
    const std::string previous = path_ + ".previous";
    const auto abandon = [&] {
        const int error = errno;
        ::unlink(fresh.c_str());
        if (!copy.empty()) ::unlink(copy.c_str());
        errno = error;
        return false;
    };
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return abandon();
    if (::rename(fresh.c_str(), path_.c_str()) != 0) return abandon();
    if (!copy.empty() && ::rename(copy.c_str(), previous.c_str()) != 0) ::unlink(copy.c_str());
    syncFolder(folder);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    recordsSinceGeneration_ = 0;
    return true;
}

}  // namespace dorvane::velmora::collector
