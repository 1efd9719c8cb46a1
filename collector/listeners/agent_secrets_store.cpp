#include "collector/listeners/agent_secrets_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "collector/listeners/private_folder.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {
namespace {

using secrets_file::eraseChangeLine;
using secrets_file::folderOfPath;
using secrets_file::protectedRecordLine;
using secrets_file::putChangeLine;
using secrets_file::syncFolderOf;
using secrets_file::writeAllBytes;

}  // namespace

SecretsStore::SecretsStore(std::string path, const SharedSecrets& secrets, std::mutex& secretsLock,
                           bool rewrite)
    : path_(std::move(path)), rewrite_(rewrite), secrets_(secrets), secretsLock_(secretsLock) {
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
}

void SecretsStore::put(const std::string& uuid, const std::string& secret) {
    if (secret.empty()) return;  // an empty secret is never kept on disk
    std::string line = putChangeLine(uuid, secret);
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued_ += line;
        ++queuedSerial_;
    }
    wipeString(line);
    wake_.notify_one();
}

void SecretsStore::erase(const std::string& uuid) {
    const std::string line = eraseChangeLine(uuid);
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
        // The owner's map already holds these changes (and perhaps later ones, which their own batch writes
        // again: a generation from it is never older than the changes it stands for).
        if (!changes.empty() && !generation) {
            ok = appendRecord(changes);
            if (!ok && errno == ENOENT) generation = true;  // no file to append to: write it whole
        }
        if (!generation && recordsSinceGeneration_ > kCompactMinimum &&
            recordsSinceGeneration_ > entryCount() / kEntriesPerRecord)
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
    std::string line = protectedRecordLine(changes);
    if (line.empty()) {
        errno = EIO;
        return false;
    }
    if (!writeAllBytes(fd_, reinterpret_cast<const uint8_t*>(line.data()), line.size()) ||
        ::fdatasync(fd_) != 0)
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
              writeAllBytes(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
              ::fsync(fd) == 0;
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok) return temporary;
    ::unlink(temporary.c_str());
    errno = error ? error : EIO;
    return {};
}

}  // namespace

size_t SecretsStore::entryCount() {
    std::lock_guard<std::mutex> guard(secretsLock_);
    return secrets_.size();
}

bool SecretsStore::writeGeneration() {
    const std::string folder = folderOfPath(path_);
    if (!makePrivateFolder(folder)) return false;
    // The records' clear text is taken under the owner's lock, and protected (the slow part) after it.
    std::vector<std::string> records;
    {
        std::lock_guard<std::mutex> guard(secretsLock_);
        size_t inRecord = kEntriesPerRecord;
        const auto add = [&](std::string line) {
            if (inRecord == kEntriesPerRecord) {
                records.emplace_back();
                inRecord = 0;
            }
            records.back() += line;
            wipeString(line);
            ++inRecord;
        };
        for (const auto& [uuid, secret] : secrets_)
            if (!secret.empty()) add(putChangeLine(uuid, secret));
    }
    std::string bytes = secrets_file::kLogMagicLine;
    bool ok = true;
    for (std::string& changes : records) {
        const std::string line = ok ? protectedRecordLine(changes) : std::string();
        if (ok && line.empty()) {
            errno = EIO;
            ok = false;
        }
        bytes += line;
        wipeString(changes);
    }
    if (!ok) return false;
    const std::string fresh = writeTemporary(path_, bytes);
    if (fresh.empty()) return false;
    // The copy that stands in for a damaged record of the file is this same generation, never an older one:
    // an older one may hold secrets that a reset or a removal took away since, and would bring them back.
    // Without a copy (it could not be written) no older one stays either.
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
    syncFolderOf(folder);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    recordsSinceGeneration_ = 0;
    return true;
}

}  // namespace dorvane::velmora::collector
