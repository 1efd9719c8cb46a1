#include "collector/actions/backup_handler.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/parent_path.h"
#include "common/string_helpers.h"
#include "common/win32_error_text.h"
#include "libs/protocol/backup_record.h"
#include "platform/win32/errors.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ClientBackupHandler">;

constexpr std::string_view kWriteToFile = Names::of<"writeToFile">;
constexpr std::string_view kDumpToFile = Names::of<"dumpToFile">;
constexpr std::string_view kSizeIsValid = Names::of<"backupFileSizeIsValid">;
constexpr std::string_view kParseAndProcess = Names::of<"parseAndProcess">;
constexpr std::string_view kDoWork = Names::of<"doWork">;
constexpr std::string_view kReleaseHeldCopy = Names::of<"releaseHeldCopy">;
constexpr std::string_view kFinishDump = Names::of<"finishInterruptedDump">;
constexpr std::string_view kKeepFileAtPath = Names::of<"keepFileAtPath">;
constexpr std::string_view kDropRemovedFile = Names::of<"dropRemovedFile">;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kCopyPiece = 1u << 20;

constexpr uint32_t kOpenFlags = win32::FILE_FLAG_SEQUENTIAL_SCAN | win32::FILE_ATTRIBUTE_HIDDEN;

bool defaultFileSize(win32::HANDLE file, int64_t* size) { return win32::GetFileSizeEx(file, size); }

bool defaultFreeSpace(const char* folder, uint64_t* freeBytes) {
    return win32::GetDiskFreeSpaceExA(folder, freeBytes, nullptr, nullptr);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Appends `size` bytes at the end of `file` in one write. A write that fails part-way is cut back to where
// the file ended, so no partial record stays behind. The last error tells why it failed.
bool appendAll(win32::HANDLE file, const void* data, uint32_t size) {
    int64_t start = 0;
    if (!win32::SetFilePointerEx(file, 0, &start, win32::FILE_END)) return false;
    uint32_t written = 0;
    if (win32::WriteFile(file, data, size, &written, nullptr) && written == size) return true;
    uint32_t error = win32::GetLastError();
    if (error == win32::ERROR_SUCCESS) error = win32::ERROR_DISK_FULL;  // wrote less without a reason
    if (written > 0 && win32::SetFilePointerEx(file, start, nullptr, win32::FILE_BEGIN))
        win32::SetEndOfFile(file);
    win32::SetLastError(error);
    return false;
}

// Appends the bytes [from, to) of `source` to the end of `target`; on failure `target` is cut back to where
// it ended. The last error tells why it failed.
bool appendRange(win32::HANDLE target, win32::HANDLE source, int64_t from, int64_t to) {
    int64_t start = 0;
    if (!win32::SetFilePointerEx(target, 0, &start, win32::FILE_END)) return false;
    if (!win32::SetFilePointerEx(source, from, nullptr, win32::FILE_BEGIN)) return false;
    std::vector<uint8_t> piece(size_t(std::min<int64_t>(kCopyPiece, std::max<int64_t>(to - from, 1))));
    for (int64_t at = from; at < to;) {
        const uint32_t want = uint32_t(std::min<int64_t>(int64_t(piece.size()), to - at));
        uint32_t got = 0;
        bool ok = win32::ReadFile(source, piece.data(), want, &got, nullptr) && got == want;
        if (!ok && win32::GetLastError() == win32::ERROR_SUCCESS)
            win32::SetLastError(win32::ERROR_HANDLE_EOF);
        if (ok) ok = appendAll(target, piece.data(), want);
        if (!ok) {
            const uint32_t error = win32::GetLastError();
            if (win32::SetFilePointerEx(target, start, nullptr, win32::FILE_BEGIN))
                win32::SetEndOfFile(target);
            win32::SetLastError(error);
            return false;
        }
        at += want;
    }
    return true;
}

// The whole records among the first `size` bytes of `file`: where the last one ends, and how many there are
// (a record cut off, or a length that cannot be one, ends the walk).
struct WholeRecords {
    int64_t end = 0;
    int32_t count = 0;
};
WholeRecords wholeRecords(win32::HANDLE file, int64_t size) {
    WholeRecords whole;
    int64_t& at = whole.end;
    while (at + int64_t(kBackupRecordHeaderSize) <= size) {
        uint8_t header[kBackupRecordHeaderSize];
        uint32_t got = 0;
        if (!win32::SetFilePointerEx(file, at, nullptr, win32::FILE_BEGIN) ||
            !win32::ReadFile(file, header, kBackupRecordHeaderSize, &got, nullptr) ||
            got != kBackupRecordHeaderSize)
            break;
        const uint32_t length = backupRecordLength(header);
        const int64_t end = at + int64_t(kBackupRecordHeaderSize) + int64_t(length);
        if (length == 0 || length > ClientBackupHandler::kMaxRecordBytes || end > size) break;
        at = end;
        ++whole.count;
    }
    return whole;
}

}  // namespace

ClientBackupHandler::ClientBackupHandler(BackupClient& owner, logging::LoggingFile& log,
                                         const std::string& backupFileName, const QString& eventSource,
                                         BackupProbes probes)
    : owner_(owner),
      log_(log),
      reporter_(eventSource),
      probes_(std::move(probes)),
      backupFileName_(backupFileName),
      driveRoot_(folderOf(backupFileName)) {
    if (!probes_.fileSize) probes_.fileSize = defaultFileSize;
    if (!probes_.freeSpace) probes_.freeSpace = defaultFreeSpace;
    win32::InitializeCriticalSection(&fileLock_);
    win32::CriticalSectionLock guard(&fileLock_);
    finishInterruptedDump();
    openFile();
}

ClientBackupHandler::~ClientBackupHandler() {
    // The replay calls back into the owner and takes fileLock_: it must end before either goes.
    stop();
    {
        win32::CriticalSectionLock guard(&fileLock_);
        closeFile();
        dropRemovedFile();
    }
    win32::DeleteCriticalSection(&fileLock_);
}

void ClientBackupHandler::finishInterruptedDump() {
    // A stop was writing its queue ahead of the records on disk into a new working copy and ended before the
    // old copy made way for it: what it wrote keeps its place in front, the old copy's records not yet
    // delivered follow (some of them may come twice), and the result becomes the working copy.
    const std::string ahead = aheadFileName();
    win32::HANDLE next =
        win32::CreateFileA(ahead.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, win32::FILE_SHARE_READ,
                           win32::ownerOnlySecurity(), win32::OPEN_EXISTING, kOpenFlags, nullptr);
    if (next == win32::INVALID_HANDLE_VALUE) return;
    const std::string processing = processingFileName();
    uint32_t error = 0;
    const auto done = [&error](bool ok) {
        if (!ok && error == 0) error = win32::GetLastError();
        return ok;
    };
    int64_t size = 0;
    // A record the kill cut off goes: its item is still in the old copy, or was only in memory.
    bool ok = done(win32::GetFileSizeEx(next, &size)) &&
              done(win32::SetFilePointerEx(next, wholeRecords(next, size).end, nullptr, win32::FILE_BEGIN)) &&
              done(win32::SetEndOfFile(next));
    win32::HANDLE copy = win32::CreateFileA(processing.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                            nullptr, win32::OPEN_EXISTING, kOpenFlags, nullptr);
    if (copy != win32::INVALID_HANDLE_VALUE) {
        int64_t copySize = 0;
        ok = ok && done(win32::GetFileSizeEx(copy, &copySize)) &&
             done(appendRange(next, copy, readProgress(copySize), copySize)) &&
             done(win32::FlushFileBuffers(next));
        win32::CloseHandle(copy);
    }
    win32::CloseHandle(next);
    if (ok) {
        win32::DeleteFileA(progressFileName().c_str());
        win32::DeleteFileA(processing.c_str());
        ok = done(win32::MoveFileA(ahead.c_str(), processing.c_str()));
    }
    if (ok)
        log_.logText(logging::kLogWarning, kFinishDump, "Finished the working copy a stop was writing",
                     ahead);
    else  // it stays for the next start; meanwhile a stop writes its queue behind the file's records
        log_.logTextNumber(logging::kLogError, kFinishDump,
                           "Unable to finish the working copy a stop was writing", ahead, int32_t(error));
}

void ClientBackupHandler::openFile() {
    fileHandle_ = win32::CreateFileA(backupFileName_.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                     win32::FILE_SHARE_READ, win32::ownerOnlySecurity(), win32::OPEN_ALWAYS,
                                     kOpenFlags, nullptr);
    if (fileHandle_ == win32::INVALID_HANDLE_VALUE) {
        fileHandle_ = nullptr;
        return;
    }
    win32::SetFilePointerEx(fileHandle_, 0, nullptr, win32::FILE_END);
}

void ClientBackupHandler::keepFileAtPath() {
    if (fileHandle_ != nullptr) {
        win32::FileIdentity held, named;
        // A handle whose identity cannot be read is trusted, as before: there is no telling.
        if (!win32::GetFileIdentity(fileHandle_, &held) ||
            (win32::GetFileIdentityA(backupFileName_.c_str(), &named) && named == held))
            return;
        log_.logText(logging::kLogWarning, kKeepFileAtPath,
                     "Backup file removed or replaced while open, opening it again", backupFileName_);
        // A file that still has a name keeps its records there (renamed away by an administrator, or by the
        // replay of another handler of this path as its working copy). One that has none holds them nowhere
        // else: it stays open until a file at the path takes them.
        uint32_t links = 0;
        if (win32::GetFileLinkCount(fileHandle_, &links) && links > 0)
            win32::CloseHandle(fileHandle_);
        else
            removedFile_ = fileHandle_;
        fileHandle_ = nullptr;
        pathLost_ = true;
    } else if (!pathLost_) {
        return;  // never opened: its writes say so
    }
    makeFolder();
    openFile();
    if (fileHandle_ == nullptr) {
        openError_ = win32::GetLastError();
        return;
    }
    if (removedFile_ != nullptr) {
        int64_t size = 0;
        const WholeRecords whole =
            win32::GetFileSizeEx(removedFile_, &size) ? wholeRecords(removedFile_, size) : WholeRecords{};
        if (whole.count > 0 && !appendRange(fileHandle_, removedFile_, 0, whole.end)) {
            // Tried again with the next batch; meanwhile writes fail with the reason.
            openError_ = win32::GetLastError();
            log_.logTextNumber(logging::kLogError, kKeepFileAtPath,
                               "Unable to move the removed backup file's items into the new one",
                               backupFileName_, int32_t(openError_));
            closeFile();
            return;
        }
        if (whole.count > 0)
            log_.logNumber(logging::kLogWarning, kKeepFileAtPath,
                           "Items of the removed backup file moved into the new one", whole.count);
        win32::CloseHandle(removedFile_);
        removedFile_ = nullptr;
    }
    pathLost_ = false;
    openError_ = win32::ERROR_INVALID_HANDLE;
}

void ClientBackupHandler::makeFolder() {
    // Only its last level, as the start makes the administrator's "dir_temp": a folder on a file system
    // that is not mounted is not made on the one below it. The default temporary folder with the folders
    // above it, as the start makes that one.
    if (win32::CreateDirectoryA(driveRoot_.c_str(), nullptr) ||
        win32::GetLastError() == win32::ERROR_ALREADY_EXISTS)
        return;
    if (driveRoot_ == qstringToLocal8Bit(expandEnvironment(collectorTempDirectory)))
        createParentDirectory(backupFileName_);
}

void ClientBackupHandler::dropRemovedFile() {
    if (removedFile_ == nullptr) return;
    int64_t size = 0;
    const int32_t count =
        win32::GetFileSizeEx(removedFile_, &size) ? wholeRecords(removedFile_, size).count : 0;
    if (count > 0)
        log_.logNumber(logging::kLogError, kDropRemovedFile,
                       "Items of the removed backup file could not be kept and are lost", count);
    win32::CloseHandle(removedFile_);
    removedFile_ = nullptr;
}

void ClientBackupHandler::closeFile() {
    if (fileHandle_ != nullptr) win32::CloseHandle(fileHandle_);
    fileHandle_ = nullptr;
}

bool ClientBackupHandler::isReadyToReplay() {
    win32::CriticalSectionLock guard(&fileLock_);
    if (fileHandle_ == nullptr) return false;
    // Measured, not remembered: another handle (the thread an action had before a type change) may have
    // written to the same file.
    int64_t size = 0;
    if (win32::GetFileSizeEx(fileHandle_, &size) && size > 0) return true;
    win32::WIN32_FILE_ATTRIBUTE_DATA data;
    return win32::GetFileAttributesExA(processingFileName().c_str(), win32::GetFileExInfoStandard, &data);
}

bool ClientBackupHandler::takenBack() {
    if (handingOver_.load()) return false;
    win32::CriticalSectionLock guard(&fileLock_);
    if (handingOver_.load() || removedFile_ != nullptr) return false;
    int64_t size = 0;
    return fileHandle_ == nullptr || (win32::GetFileSizeEx(fileHandle_, &size) && size == 0);
}

void ClientBackupHandler::wake() {
    retryInterval_ = kFirstRetryMs;
    wakeAsked_ = true;
    win32::SetEvent(stopEvent_);
}

bool ClientBackupHandler::mayWrite(uint64_t bytes) {
    // Measuring takes two system calls and a debug line: once per kCheckEveryBytes offered, not per record.
    if (!checkedOnce_ || offeredSinceCheck_ >= kCheckEveryBytes) {
        checkedOnce_ = true;
        offeredSinceCheck_ = 0;
        lastVerdict_ = backupFileSizeIsValid();
    }
    offeredSinceCheck_ += bytes;
    return lastVerdict_;
}

void ClientBackupHandler::measureAgain() {
    win32::CriticalSectionLock guard(&fileLock_);
    checkedOnce_ = false;
}

bool ClientBackupHandler::backupFileSizeIsValid() {
    win32::CriticalSectionLock guard(&fileLock_);
    int64_t size = 0;
    if (!probes_.fileSize(fileHandle_, &size)) {
        sizeFailure_.logText(log_, logging::kLogError, kSizeIsValid, "Unable to read file size due to error",
                             std::to_string(int32_t(win32::GetLastError())));
    } else {
        const int64_t mib = size / int64_t(kMiB);
        log_.logSizeLimit(kSizeIsValid, "Current backup file size (mb), max size (mb)", mib);
        if (mib > kMaxFileMiB) {
            log_.log(logging::kLogWarning, kSizeIsValid, "File size is too big");
            if (!sizeReported_) {
                reporter_.reportEvent(logging::EventId::BackupFileFull, logging::kSeverityError,
                                      {std::to_string(kMaxFileMiB)});
                sizeReported_ = true;
            }
            if (!dumpingAtStop_) return false;
        }
    }
    uint64_t freeBytes = 0;
    if (!probes_.freeSpace(driveRoot_.c_str(), &freeBytes)) {
        spaceFailure_.logText(log_, logging::kLogError, kSizeIsValid,
                              "Unable to read free disk space due to error",
                              std::to_string(int32_t(win32::GetLastError())));
    } else if (freeBytes < kMinFreeMiB * kMiB) {
        if (!diskReported_) {
            reporter_.reportEvent(logging::EventId::BackupDiskLow, logging::kSeverityError,
                                  {driveRoot_, std::to_string(kMinFreeMiB)});
            diskReported_ = true;
        }
        return false;
    }
    return true;
}

bool ClientBackupHandler::writeToFile(const PBData& item) {
    win32::CriticalSectionLock guard(&fileLock_);
    // A new batch (the limits are measured with its first record): the file is looked at too.
    if (!checkedOnce_ || offeredSinceCheck_ >= kCheckEveryBytes) keepFileAtPath();
    return writeRecord(fileHandle_, item) == Written::Yes;
}

ClientBackupHandler::Written ClientBackupHandler::writeRecord(win32::HANDLE target, const PBData& item) {
    const size_t bodySize = item.ByteSizeLong();
    if (!mayWrite(bodySize + kBackupRecordHeaderSize)) return Written::Refused;
    std::vector<uint8_t> record;
    // An empty body would read back as the end of the file, a huge one as damage: neither is written.
    if (bodySize == 0 || bodySize > kMaxRecordBytes || !appendBackupRecord(item, record)) {
        log_.logNumber(logging::kLogError, kWriteToFile, "Item cannot be stored as a backup record, size",
                       int32_t(bodySize));
        return Written::Refused;
    }
    if (target == nullptr) {
        appendFailure_.logText(log_, logging::kLogWarning, kWriteToFile, "Unable to append to backup file",
                               std::to_string(int32_t(openError_)));
        win32::SetLastError(openError_);
        return Written::Failed;
    }
    if (!appendAll(target, record.data(), uint32_t(record.size()))) {
        const uint32_t error = win32::GetLastError();
        appendFailure_.logText(log_, logging::kLogWarning, kWriteToFile, "Unable to append to backup file",
                               std::to_string(int32_t(error)));
        win32::SetLastError(error);
        return Written::Failed;
    }
    return Written::Yes;
}

int32_t ClientBackupHandler::writeRecords(win32::HANDLE target, const std::list<QueuedEnvelope>& items) {
    int32_t count = 0;
    PBData scratch;
    for (const QueuedEnvelope& item : items)
        if (writeRecord(target, item.standalone(scratch)) == Written::Yes) ++count;
    return count;
}

// While a stop's dump runs the size limit does not refuse; the limits are measured afresh on entry and exit.
// Called under fileLock_.
ClientBackupHandler::DumpAtStop::DumpAtStop(ClientBackupHandler& handler) : handler_(handler) {
    handler_.dumpingAtStop_ = true;
    handler_.checkedOnce_ = false;
}

ClientBackupHandler::DumpAtStop::~DumpAtStop() {
    handler_.dumpingAtStop_ = false;
    handler_.checkedOnce_ = false;
}

int32_t ClientBackupHandler::dumpToFile(const std::list<PBData>& queue) {
    std::list<QueuedEnvelope> items;
    for (const PBData& item : queue) items.emplace_back(PBData(item));
    return dumpToFile(items);
}

int32_t ClientBackupHandler::dumpToFile(const std::list<QueuedEnvelope>& queue,
                                        const std::list<QueuedEnvelope>& behindFile, bool queueIsOlder) {
    win32::CriticalSectionLock guard(&fileLock_);
    // One pair of lines per stop, not per record.
    log_.log(logging::kLogInfo, kDumpToFile, backupFileName_);
    log_.logNumber(logging::kLogInfo, kDumpToFile, "Dumping records from queue into backup file",
                   int32_t(queue.size() + behindFile.size()));
    queueDumped_ = true;
    const DumpAtStop scope(*this);
    keepFileAtPath();
    // The queue goes ahead of the records on disk when they arrived after its items: an overflow wrote them
    // (`queueIsOlder`), or a replay handed the queue records of the working copy, whose rest follows them.
    // Otherwise its items are the newest and go behind, as the file's last records. A replay still handing
    // over (it outlived the stop) puts its rest behind the file itself.
    int64_t fileSize = 0;
    win32::WIN32_FILE_ATTRIBUTE_DATA data;
    const bool onDisk =
        (fileHandle_ != nullptr && win32::GetFileSizeEx(fileHandle_, &fileSize) && fileSize > 0) ||
        win32::GetFileAttributesExA(processingFileName().c_str(), win32::GetFileExInfoStandard, &data);
    const bool ahead =
        (queueIsOlder || copyHeld_.load()) && onDisk && !handingOver_.load() &&
        !win32::GetFileAttributesExA(aheadFileName().c_str(), win32::GetFileExInfoStandard, &data);
    const int32_t count = ahead ? writeAhead(queue, fileSize == 0) : writeRecords(fileHandle_, queue);
    return count + writeRecords(fileHandle_, behindFile);
}

int32_t ClientBackupHandler::appendToFile(const std::list<QueuedEnvelope>& items) {
    win32::CriticalSectionLock guard(&fileLock_);
    const DumpAtStop scope(*this);
    keepFileAtPath();
    return writeRecords(fileHandle_, items);
}

int32_t ClientBackupHandler::writeAhead(const std::list<QueuedEnvelope>& queue, bool intoFile) {
    // The records of the working copy that the owner does not hold: behind the queue.
    const std::string processing = processingFileName();
    win32::HANDLE copy = win32::CreateFileA(processing.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                            nullptr, win32::OPEN_EXISTING, kOpenFlags, nullptr);
    if (copy == win32::INVALID_HANDLE_VALUE) copy = nullptr;
    int64_t copySize = 0, rest = 0;
    bool ok = copy == nullptr || win32::GetFileSizeEx(copy, &copySize);
    if (ok && copy != nullptr) rest = copyHeld_.load() ? std::min(heldTo_, copySize) : readProgress(copySize);
    // Into the backup file when it is empty; else into a new working copy, which the next start replays
    // before the file. Either way the old copy goes only once everything is written and flushed, so a kill
    // in between leaves it to be replayed again (records may come twice, none is lost).
    const std::string ahead = aheadFileName();
    win32::HANDLE target = fileHandle_;
    int64_t start = 0;
    if (!intoFile) {
        target = win32::CreateFileA(ahead.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                    win32::FILE_SHARE_READ, win32::ownerOnlySecurity(), win32::CREATE_ALWAYS,
                                    kOpenFlags, nullptr);
        if (target == win32::INVALID_HANDLE_VALUE) target = nullptr;
    }
    ok = ok && target != nullptr && win32::SetFilePointerEx(target, 0, &start, win32::FILE_END);
    int32_t count = 0;
    if (ok) {
        // A record the limits refuse is left out, as behind the file; one that fails to be written fails
        // the whole.
        PBData scratch;
        for (auto item = queue.begin(); ok && item != queue.end(); ++item) {
            const Written written = writeRecord(target, item->standalone(scratch));
            if (written == Written::Yes) ++count;
            ok = written != Written::Failed;
        }
        if (ok && copy != nullptr) ok = appendRange(target, copy, rest, copySize);
        if (ok) ok = win32::FlushFileBuffers(target);
    }
    const uint32_t error = ok ? 0 : win32::GetLastError();
    if (copy != nullptr) win32::CloseHandle(copy);
    if (!ok) {
        // Nothing is changed: what was written goes, the copy and the file stay as they were, and the queue
        // is written behind the file's records after all (out of their order, none lost). The items the owner
        // had from the copy are in the file now: the copy is replayed from behind them.
        if (intoFile) {
            if (win32::SetFilePointerEx(fileHandle_, start, nullptr, win32::FILE_BEGIN))
                win32::SetEndOfFile(fileHandle_);
        } else if (target != nullptr) {
            win32::CloseHandle(target);
            win32::DeleteFileA(ahead.c_str());
        }
        log_.logNumber(logging::kLogError, kDumpToFile,
                       "Unable to write the queue ahead of the records that arrived after it",
                       int32_t(error));
        if (copyHeld_.exchange(false) && copySize > 0) writeProgress(std::min(heldTo_, copySize), copySize);
        return writeRecords(fileHandle_, queue);
    }
    if (copy != nullptr) {
        win32::DeleteFileA(progressFileName().c_str());
        win32::DeleteFileA(processing.c_str());
    }
    copyHeld_ = false;
    if (!intoFile) {
        win32::CloseHandle(target);
        // A kill before this rename is finished by the next start (finishInterruptedDump).
        if (!win32::MoveFileA(ahead.c_str(), processing.c_str()))
            log_.logNumber(logging::kLogError, kDumpToFile, "Unable to rename the new working copy",
                           int32_t(win32::GetLastError()));
    }
    // A copy the owner had every record of was handed over whole: the queue went into the backup file as in
    // any dump, which the dump's own lines say.
    if (!intoFile)
        log_.logNumber(logging::kLogWarning, kDumpToFile,
                       "Queue written ahead of the backup file's records, into the working copy", count);
    else if (rest < copySize)
        log_.logNumber(logging::kLogWarning, kDumpToFile, "Queue written ahead of the working copy's records",
                       count);
    return count;
}

bool ClientBackupHandler::adopt(const std::string& otherFile, bool copyHeld, int64_t copyHandedTo) {
    win32::CriticalSectionLock guard(&fileLock_);
    if (fileHandle_ == nullptr) return false;
    bool allMoved = true;
    const std::string otherCopy = otherFile + ".processing";
    win32::WIN32_FILE_ATTRIBUTE_DATA data;
    if (copyHeld && !copyHeld_.load() &&
        !win32::GetFileAttributesExA(processingFileName().c_str(), win32::GetFileExInfoStandard, &data) &&
        win32::MoveFileA(otherCopy.c_str(), processingFileName().c_str())) {
        // Its items are in the owner's queue: appended to the file they would be replayed a second time. Its
        // mark moves with it (a mark left here belongs to no copy).
        win32::DeleteFileA(progressFileName().c_str());
        if (!win32::MoveFileA((otherCopy + ".progress").c_str(), progressFileName().c_str()))
            win32::DeleteFileA((otherCopy + ".progress").c_str());
        heldSize_ =
            win32::GetFileAttributesExA(processingFileName().c_str(), win32::GetFileExInfoStandard, &data)
                ? int64_t(uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow)
                : 0;
        heldTo_ = copyHandedTo < 0 ? heldSize_ : std::min(copyHandedTo, heldSize_);
        copyHeld_ = true;
        log_.logText(logging::kLogWarning, kDumpToFile, "Working copy moved from the former folder",
                     otherCopy);
    }
    // The working copy holds the older records: it goes first.
    for (const std::string& name : {otherCopy, otherFile}) {
        win32::HANDLE other = win32::CreateFileA(name.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                                 nullptr, win32::OPEN_EXISTING, kOpenFlags, nullptr);
        if (other == win32::INVALID_HANDLE_VALUE) continue;  // nothing there
        int64_t size = 0;
        const bool moved = win32::GetFileSizeEx(other, &size) && appendRange(fileHandle_, other, 0, size);
        const uint32_t error = win32::GetLastError();
        win32::CloseHandle(other);
        if (moved) {
            win32::DeleteFileA(name.c_str());
            log_.logTextNumber(logging::kLogWarning, kDumpToFile,
                               "Backup records moved from the former folder", name,
                               int32_t(std::min<int64_t>(size, INT32_MAX)));
        } else {
            allMoved = false;
            log_.logTextNumber(logging::kLogError, kDumpToFile,
                               "Unable to move backup records from the former folder", name, int32_t(error));
        }
    }
    return allMoved;
}

bool ClientBackupHandler::probeTarget() {
    owner_.enterBackupProbe();
    owner_.beginBackupProcessing();
    bool reachable = true;
    if (owner_.isConnected()) {
        log_.log(logging::kLogError, kParseAndProcess,
                 "Already connected to collector, submit items for processing");
    } else if (owner_.connect()) {
        // Only a test: the connection belongs to the action's passes, which open their own.
        owner_.disconnect();
        owner_.setProcessing(false);
    } else {
        reachable = false;
    }
    owner_.endBackupProcessing();
    owner_.leaveBackupProbe();
    if (!reachable) {
        log_.log(logging::kLogError, kParseAndProcess,
                 "Unable to connect to collector or action, aborting file parsing");
        reporter_.reportEvent(logging::EventId::BackupActionUnreachable, logging::kSeverityError,
                              {backupFileName_});
    }
    return reachable;
}

void ClientBackupHandler::report903(const std::string& reason) {
    reporter_.reportEvent(logging::EventId::BackupFileUnreadable, logging::kSeverityError,
                          {backupFileName_, reason});
}

bool ClientBackupHandler::replayWorkingCopy(int32_t& submitted) {
    const std::string processing = processingFileName();
    log_.log(logging::kLogInfo, kParseAndProcess, "Parsing backup file");
    win32::HANDLE copy = win32::CreateFileA(processing.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                            nullptr, win32::OPEN_EXISTING, kOpenFlags, nullptr);
    if (copy == win32::INVALID_HANDLE_VALUE) {
        // The copy stays on disk; it is the only place its records are kept.
        handingOver_ = false;
        const uint32_t error = win32::GetLastError();
        log_.logText(logging::kLogError, kParseAndProcess, "Unable to open backup copy",
                     processing + ": " + std::to_string(error));
        report903(win32ErrorText(error));
        return false;
    }
    handingOver_ = true;
    const ReplayResult result = replayRecords(copy);
    win32::CloseHandle(copy);
    log_.logNumber(logging::kLogInfo, kParseAndProcess, "Successfully parsed backup file", result.submitted);
    // Every record is now queued, left in the copy by a stop, put back, or kept beside the file. The queued
    // ones are on disk only here until the owner has delivered them (or kept them in the file): the copy
    // stays until then. Without any queued, a copy that a stop left holds its rest as it is.
    if (result.submitted > 0) {
        // Held before the hand-over ends, so that a stop's dump sees one or the other.
        win32::CriticalSectionLock guard(&fileLock_);
        heldTo_ = result.restAt >= 0 ? result.restAt : result.size;
        heldSize_ = result.size;
        copyHeld_ = true;
    }
    handingOver_ = false;
    if (result.submitted > 0) {
        if (!releaseHeldCopy())
            log_.log(logging::kLogInfo, kParseAndProcess,
                     "Working copy kept until the action holds none of its items");
    } else if (result.restAt < 0) {
        win32::DeleteFileA(processing.c_str());
        win32::DeleteFileA(progressFileName().c_str());
    }
    if (result.unparsable > 0)
        log_.logText(logging::kLogError, kParseAndProcess, "Records that do not parse were skipped and kept",
                     damagedFileName() + ":" + std::to_string(result.unparsable));
    if (!result.damage.empty()) {
        log_.logText(logging::kLogError, kParseAndProcess, "Backup file is damaged, replay stopped",
                     result.damage);
        report903(result.damage);
    }
    submitted += result.submitted;
    return true;
}

int64_t ClientBackupHandler::copyHandedTo() {
    win32::CriticalSectionLock guard(&fileLock_);
    return copyHeld_.load() ? heldTo_ : -1;
}

bool ClientBackupHandler::releaseHeldCopy() {
    if (!copyHeld_.load()) return true;
    // Asked outside fileLock_: the owner answers under its queue's lock.
    if (!owner_.holdsNoItems()) return false;
    win32::CriticalSectionLock guard(&fileLock_);
    if (!copyHeld_.exchange(false)) return true;
    if (heldTo_ < heldSize_) {
        // A stop left records in it that were never handed over: it is replayed from behind the others.
        writeProgress(heldTo_, heldSize_);
        log_.log(logging::kLogInfo, kReleaseHeldCopy,
                 "Working copy kept for its records not yet replayed, the action holds none of the others");
        return true;
    }
    win32::DeleteFileA(processingFileName().c_str());
    win32::DeleteFileA(progressFileName().c_str());
    log_.log(logging::kLogInfo, kReleaseHeldCopy,
             "Working copy removed, the action holds none of its items any more");
    return true;
}

bool ClientBackupHandler::parseAndProcess() {
    // The copy of a finished replay is neither replayed again nor renamed onto while the owner holds its
    // items.
    attemptFailed_ = false;
    const bool wasHeld = copyHeld_.load();
    if (!releaseHeldCopy()) return false;
    if (wasHeld && !isReadyToReplay()) return false;  // only the copy was left: nothing to probe for
    if (!probeTarget()) {
        attemptFailed_ = true;
        return false;
    }
    const std::string processing = processingFileName();
    int32_t submitted = 0;
    win32::WIN32_FILE_ATTRIBUTE_DATA data;
    // A working copy found here holds older records than the file: left behind by a replay that never
    // finished or whose items were not yet all delivered (a crash, a kill, a stop), or written by a stop
    // ahead of the file's records. It goes first, and the file is never renamed onto it.
    const bool leftover =
        win32::GetFileAttributesExA(processing.c_str(), win32::GetFileExInfoStandard, &data);
    if (leftover)
        log_.log(logging::kLogWarning, kParseAndProcess,
                 "Replaying the working copy ahead of the backup file");
    // While that copy is held (the owner has its items), the file waits for a later pass.
    bool ready = !leftover;
    if (leftover) {
        const bool opened = replayWorkingCopy(submitted);
        attemptFailed_ = !opened;
        ready = opened && !stopRequested_.load() && !copyHeld_.load();
    }
    if (ready) {
        win32::CriticalSectionLock guard(&fileLock_);
        // Renamed by path: the records must be in the file the path names.
        keepFileAtPath();
        int64_t size = 0;
        ready = fileHandle_ != nullptr && win32::GetFileSizeEx(fileHandle_, &size) && size > 0;
        if (ready) {
            // From the rename on, the records are the replay's to hand over (takenBack is false).
            handingOver_ = true;
            closeFile();
            // A mark left behind by a crash between removing a copy and its mark belongs to no copy now.
            win32::DeleteFileA(progressFileName().c_str());
            // A rename, not a copy: quick whatever the size, and the records are on disk in one place.
            if (!win32::MoveFileA(backupFileName_.c_str(), processing.c_str())) {
                const uint32_t error = win32::GetLastError();
                log_.logNumber(logging::kLogError, kParseAndProcess,
                               "Unable to create backup copy of backup file", int32_t(error));
                report903(win32ErrorText(error));
                ready = false;
                attemptFailed_ = true;
                handingOver_ = false;
            }
            openFile();
        }
    }
    if (ready && !replayWorkingCopy(submitted)) attemptFailed_ = true;
    if (submitted > 0) {
        reporter_.reportEvent(logging::EventId::BackupFileReplayed, logging::kSeverityInformation,
                              {backupFileName_, std::to_string(submitted)});
        return true;
    }
    return false;
}

ClientBackupHandler::ReplayResult ClientBackupHandler::replayRecords(win32::HANDLE copy) {
    ReplayResult result;
    int64_t size = 0;
    if (!win32::GetFileSizeEx(copy, &size)) {
        result.damage = "size unknown: " + win32ErrorText(win32::GetLastError());
        return result;
    }
    result.size = size;
    // Stops the replay at `offset`, keeping the rest of the copy beside the backup file.
    auto damaged = [&](int64_t offset, const std::string& what) {
        const int64_t rest = size - offset;
        std::string text = what + " at byte " + std::to_string(offset);
        if (keepBeside(copy, offset, size))
            text += "; " + std::to_string(rest) + " bytes kept in " + damagedFileName();
        else
            text += "; " + std::to_string(rest) +
                    " bytes could not be kept: " + win32ErrorText(win32::GetLastError());
        result.damage = text;
    };

    std::vector<uint8_t> body;
    PBData item;
    // A replay that a crash ended has handed over the records before its last progress mark: they are not
    // handed over twice.
    int64_t offset = readProgress(size);
    if (offset > 0)
        log_.logNumber(logging::kLogWarning, kParseAndProcess,
                       "Resuming an unfinished replay behind the records it handed over",
                       int32_t(std::min<int64_t>(offset, INT32_MAX)));
    while (offset < size) {
        // The queue fills no further than it has room; the action's passes make room.
        while (!stopRequested_.load() && !owner_.hasRoom())
            win32::WaitForSingleObject(stopEvent_, kRoomWaitMs);
        if (stopRequested_.load()) {
            // The rest stays in the copy, behind the items handed over, for the owner's stop to write behind
            // its queue; once the owner has written its queue (this replay outlived the stop), behind the
            // file's records.
            if (!leaveRest(copy, offset, size, result))
                damaged(offset, "replay stopped, records could not be put back");
            break;
        }
        if (!win32::SetFilePointerEx(copy, offset, nullptr, win32::FILE_BEGIN)) {
            damaged(offset, "seek failed");
            break;
        }
        uint8_t header[kBackupRecordHeaderSize];
        uint32_t got = 0;
        if (!win32::ReadFile(copy, header, kBackupRecordHeaderSize, &got, nullptr)) {
            damaged(offset, "read failed: " + win32ErrorText(win32::GetLastError()));
            break;
        }
        if (got < kBackupRecordHeaderSize) {
            damaged(offset, "file ends inside a record length");
            break;
        }
        const int64_t left = size - offset - int64_t(kBackupRecordHeaderSize);
        const uint32_t length = backupRecordLength(header);
        if (length == 0) {
            if (left > 0) damaged(offset, "record length 0 with " + std::to_string(left) + " bytes after it");
            break;
        }
        if (int64_t(length) > left || length > kMaxRecordBytes) {
            damaged(offset, "record length " + std::to_string(length) + " beyond the " +
                                std::to_string(left) + " bytes left");
            break;
        }
        body.resize(length);
        if (!win32::ReadFile(copy, body.data(), length, &got, nullptr) || got != length) {
            damaged(offset, "record shorter than its length");
            break;
        }
        // A record that is not a complete envelope is skipped quietly here and reported below.
        if (item.ParsePartialFromArray(body.data(), int(length)) && item.IsInitialized()) {
            owner_.addReplayedItem(item);
            ++result.submitted;
            if (result.submitted % kItemsPerPause == 0) {
                log_.logNumber(logging::kLogDetail, kParseAndProcess, "Processed (another) 100 items ...",
                               result.submitted);
                // The pause lasts until the owner holds none of the items any more (delivered, or kept in
                // the backup file): the mark then moves behind them. A stop ends it; the loop then puts the
                // rest back.
                const int64_t handedOver = offset + int64_t(kBackupRecordHeaderSize) + length;
                for (uint32_t waited = 0; waited < kPauseMs && !stopRequested_.load();
                     waited += kIdlePollMs) {
                    if (owner_.holdsNoItems()) {
                        writeProgress(handedOver, size);
                        break;
                    }
                    win32::WaitForSingleObject(stopEvent_, kIdlePollMs);
                }
            }
        } else {
            ++result.unparsable;
            std::vector<uint8_t> record(header, header + kBackupRecordHeaderSize);
            record.insert(record.end(), body.begin(), body.end());
            if (!keepBeside(record.data(), uint32_t(record.size())))
                log_.logNumber(logging::kLogError, kParseAndProcess,
                               "Unable to keep a record that does not parse", int32_t(win32::GetLastError()));
        }
        offset += int64_t(kBackupRecordHeaderSize) + length;
    }
    return result;
}

int64_t ClientBackupHandler::readProgress(int64_t copySize) {
    win32::HANDLE file =
        win32::CreateFileA(progressFileName().c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                           win32::OPEN_EXISTING, kOpenFlags, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) return 0;
    char text[64] = {};
    uint32_t got = 0;
    const bool read = win32::ReadFile(file, text, sizeof text - 1, &got, nullptr);
    win32::CloseHandle(file);
    long long offset = -1, size = -1;
    // Only a mark written for this very copy counts; anything else replays the copy from its start.
    if (!read || std::sscanf(text, "%lld %lld", &offset, &size) != 2 || size != copySize || offset < 0 ||
        offset > copySize)
        return 0;
    return offset;
}

void ClientBackupHandler::writeProgress(int64_t offset, int64_t copySize) {
    // Fixed width and one small write over the old mark: a crash leaves the old mark or the new one.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%020lld %020lld\n", static_cast<long long>(offset),
                                static_cast<long long>(copySize));
    win32::HANDLE file =
        win32::CreateFileA(progressFileName().c_str(), win32::GENERIC_WRITE, 0, win32::ownerOnlySecurity(),
                           win32::OPEN_ALWAYS, kOpenFlags, nullptr);
    bool ok = file != win32::INVALID_HANDLE_VALUE;
    if (ok) {
        uint32_t wrote = 0;
        ok = win32::WriteFile(file, text, uint32_t(n), &wrote, nullptr) && wrote == uint32_t(n);
        win32::CloseHandle(file);
    }
    if (!ok)
        log_.logNumber(logging::kLogError, kParseAndProcess, "Unable to record the replay's progress",
                       int32_t(win32::GetLastError()));
}

bool ClientBackupHandler::keepBeside(win32::HANDLE copy, int64_t from, int64_t to) {
    win32::HANDLE kept = win32::CreateFileA(
        damagedFileName().c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, win32::FILE_SHARE_READ,
        win32::ownerOnlySecurity(), win32::OPEN_ALWAYS, kOpenFlags, nullptr);
    if (kept == win32::INVALID_HANDLE_VALUE) return false;
    const bool ok = appendRange(kept, copy, from, to);
    const uint32_t error = win32::GetLastError();
    win32::CloseHandle(kept);
    win32::SetLastError(error);
    return ok;
}

bool ClientBackupHandler::keepBeside(const uint8_t* data, uint32_t size) {
    win32::HANDLE kept = win32::CreateFileA(
        damagedFileName().c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, win32::FILE_SHARE_READ,
        win32::ownerOnlySecurity(), win32::OPEN_ALWAYS, kOpenFlags, nullptr);
    if (kept == win32::INVALID_HANDLE_VALUE) return false;
    const bool ok = appendAll(kept, data, size);
    const uint32_t error = win32::GetLastError();
    win32::CloseHandle(kept);
    win32::SetLastError(error);
    return ok;
}

bool ClientBackupHandler::leaveRest(win32::HANDLE copy, int64_t from, int64_t to, ReplayResult& result) {
    win32::CriticalSectionLock guard(&fileLock_);
    if (!queueDumped_) {
        result.restAt = from;
        return true;
    }
    if (fileHandle_ == nullptr) {
        win32::SetLastError(win32::ERROR_INVALID_HANDLE);
        return false;
    }
    if (!appendRange(fileHandle_, copy, from, to)) return false;
    log_.logNumber(logging::kLogWarning, kParseAndProcess,
                   "Replay stopped, records not yet replayed went back to the backup file",
                   int32_t(std::min<int64_t>(to - from, INT32_MAX)));
    return true;
}

void ClientBackupHandler::doWork() {
    if (startupPassPending_ && isReadyToReplay()) {
        log_.log(logging::kLogInfo, kDoWork, "Doing one-time pass on backup file during startup");
        const bool resubmitted = parseAndProcess();
        owner_.fileTakenBack();
        if (resubmitted) {
            log_.log(logging::kLogInfo, kDoWork, "Scan was successful and items were resubmitted");
            startupPassPending_ = false;
            return;
        }
        log_.log(logging::kLogInfo, kDoWork,
                 "Unable to parse backup file (collector offline?), will continue to try");
    }
    for (;;) {
        log_.log(logging::kLogInfo, kDoWork, "Attempt to parse backup file and resubmit pending items");
        if (stopRequested_.load()) return;
        if (!isReadyToReplay()) {
            log_.log(logging::kLogWarning, kDoWork, "Backup file is empty or doesn't exist, aborting");
            retryInterval_ = kFirstRetryMs;
            owner_.fileTakenBack();
            return;
        }
        wakeAsked_ = false;
        parseAndProcess();
        // Whatever the owner held back to follow the file's records may follow them now.
        owner_.fileTakenBack();
        if (stopRequested_.load()) return;
        // The owner woke the replay while it ran (the target took items and more went to the file
        // meanwhile): another attempt at once.
        if (wakeAsked_.exchange(false)) continue;
        // Nothing to wait for (the target took the records, no copy is held): records that reached the file
        // meanwhile go now, not a retry interval later (an owner whose arrivals follow its records into the
        // file has no pass to wake the replay with), and an empty file ends the thread at the loop's top.
        if (!attemptFailed_ && !copyHeld_.load()) continue;
        // The stop event ends the wait early, so the thread never outlasts the stop time-out. A held copy is
        // looked at again within a second (an item that expired leaves the owner without a delivery to wake
        // this thread); the retry interval grows only while the target is what is waited for.
        const bool held = copyHeld_.load();
        win32::WaitForSingleObject(stopEvent_,
                                   held ? std::min(kPauseMs, retryInterval_.load()) : retryInterval_.load());
        if (!held && retryInterval_.load() < kRetryDoublingLimitMs)
            retryInterval_.store(retryInterval_.load() * 2);
    }
}

}  // namespace dorvane::velmora::collector
