#include "common/logging_worker_thread.h"

#include <thread>

#include "platform/win32/file.h"

namespace dorvane::logging {

namespace {

constexpr uint32_t kShareAll = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
// A batch is written in pieces of about this size, so a long batch does not build one huge buffer.
constexpr size_t kWriteChunk = 64 * 1024;
// A pass stops taking more rounds after this many (only a limit far below one line could need more).
constexpr int kMaxRoundsPerPass = 4;

win32::HANDLE openFile(const std::string& path, uint32_t disposition) {
    win32::HANDLE h = win32::CreateFileA(path.c_str(), win32::FILE_APPEND_DATA, kShareAll, nullptr,
                                         disposition, 0, nullptr);
    return h == win32::INVALID_HANDLE_VALUE ? nullptr : h;
}

// A queue that grew past this during a burst gives its memory back after the burst is written.
constexpr size_t kKeepBytes = 8 << 20;
// A queue this large wakes the writer before its second is up.
constexpr size_t kWakeBytes = 1 << 20;

}  // namespace

void LineBatch::clear(size_t keepBytes) {
    if (bytes.capacity() > keepBytes) {
        std::string().swap(bytes);
        std::vector<size_t>().swap(ends);
    } else {
        bytes.clear();
        ends.clear();
    }
}

LogFileState::LogFileState() { win32::InitializeCriticalSection(&fileLock_); }

LogFileState::~LogFileState() {
    closeFile();
    win32::DeleteCriticalSection(&fileLock_);
}

void LogFileState::closeFile() {
    win32::CriticalSectionLock lock(&fileLock_);
    if (file_ != nullptr) {
        win32::CloseHandle(file_);
        file_ = nullptr;
    }
}

bool LogFileState::setFiles(const std::string& path1, const std::string& path2, int limitMiB) {
    win32::CriticalSectionLock lock(&fileLock_);
    if (!currentPath_.empty()) closeFile();
    currentSize_ = 0;
    path1_ = path1;
    path2_ = path2;
    currentPath_ = path1;
    limitBytes_ = static_cast<int64_t>(limitMiB) << 20;
    reopen();
    currentSize_ = currentSize();
    if (currentSize_ < 0) {
        currentSize_ = 0;  // a status that cannot be read counts as an empty first file
    } else if (currentSize_ > limitBytes_) {
        currentPath_ = path2_;  // appended to, not truncated: the first line over the limit switches back
        closeFile();
        reopen();
        currentSize_ = currentSize();
        if (currentSize_ < 0) currentSize_ = 0;
    }
    return file_ != nullptr;
}

int64_t LogFileState::currentSize() const {
    if (currentPath_.empty()) return -1;
    win32::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!win32::GetFileAttributesExA(currentPath_.c_str(), win32::GetFileExInfoStandard, &data)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

win32::HANDLE LogFileState::reopen() {
    win32::CriticalSectionLock lock(&fileLock_);
    if (currentPath_.empty()) return nullptr;
    closeFile();
    file_ = openFile(currentPath_, win32::OPEN_ALWAYS);
    if (file_ != nullptr) {
        const int64_t size = currentSize();
        currentSize_ = size < 0 ? 0 : size;
    }
    return file_;
}

void LogFileState::switchFiles() {
    currentPath_ = currentPath_ == path1_ ? path2_ : path1_;
    if (currentPath_.empty()) return;
    if (file_ != nullptr) {
        // Truncate the other file. When that fails the old file is closed all the same and the count stays
        // over the limit, so the next line tries again.
        closeFile();
        file_ = openFile(currentPath_, win32::CREATE_ALWAYS);
        if (file_ != nullptr) currentSize_ = 0;
    } else {
        currentSize_ = 0;
    }
    reopen();
}

void LogFileState::write(std::string& pending) {
    if (pending.empty()) return;
    if (file_ != nullptr) {
        uint32_t written = 0;
        win32::WriteFile(file_, pending.data(), static_cast<uint32_t>(pending.size()), &written, nullptr);
    }
    pending.clear();
}

int LogFileState::writeLines(const LineBatch& lines) {
    win32::CriticalSectionLock lock(&fileLock_);
    int switches = 0;
    std::string pending;
    size_t begin = 0;
    for (const size_t end : lines.ends) {
        const std::string_view line(lines.bytes.data() + begin, end - begin);
        begin = end;
        // The test comes before each line: the line that finds the count over the limit opens the other file.
        if (currentSize_ > limitBytes_) {
            write(pending);
            switchFiles();
            if (!currentPath_.empty()) ++switches;
        }
        if (!currentPath_.empty() && file_ != nullptr) {
            pending += line;
            currentSize_ += static_cast<int64_t>(line.size()) + 1;
            if (pending.size() >= kWriteChunk) write(pending);
        }
    }
    write(pending);
    return switches;
}

LoggingWorkerThread::LoggingWorkerThread(std::shared_ptr<LogFileState> fileState)
    : fileState_(std::move(fileState)) {
    const bool spin = std::thread::hardware_concurrency() >= 2;
    win32::InitializeCriticalSectionAndSpinCount(&queueLock_, spin ? 4000 : 0);
}

LoggingWorkerThread::~LoggingWorkerThread() {
    // Only reached when the writer has ended (a writer that would not stop is kept, never destroyed).
    for (int pass = 0; pass < kMaxRoundsPerPass && drainQueue(); ++pass) {
    }
    win32::DeleteCriticalSection(&queueLock_);
}

void LoggingWorkerThread::enqueue(std::string_view line) {
    bool wake = false;
    {
        win32::CriticalSectionLock lock(&queueLock_);
        queue_.add(line);
        if (!wakeRequested_ && queue_.bytes.size() >= kWakeBytes) wake = wakeRequested_ = true;
    }
    if (wake) win32::SetEvent(stopEvent_);
}

void LoggingWorkerThread::setFileHeader(std::string header) {
    win32::CriticalSectionLock lock(&queueLock_);
    fileHeader_ = std::move(header);
}

bool LoggingWorkerThread::drainQueue() {
    std::lock_guard<std::mutex> pass(passLock_);
    bool tookAny = false;
    for (int round = 0; round < kMaxRoundsPerPass; ++round) {
        {
            win32::CriticalSectionLock lock(&queueLock_);
            std::swap(queue_, taken_);  // the callers get the emptied spare back
            wakeRequested_ = false;
        }
        if (taken_.empty()) break;
        tookAny = true;
        const int switches = fileState_->writeLines(taken_);
        taken_.clear(kKeepBytes);
        if (switches == 0) break;
        {
            // After the lines that were waiting, as the file's new first lines.
            win32::CriticalSectionLock lock(&queueLock_);
            for (int i = 0; i < switches; ++i) queue_.add(fileHeader_);
        }
    }
    return tookAny;
}

bool LoggingWorkerThread::stopWriter() {
    if (!running_) return true;
    stopRequested_ = true;
    win32::SetEvent(stopEvent_);
    if (threadId_ == win32::GetCurrentThreadId()) return false;
    const uint32_t limit = static_cast<uint32_t>(timeoutSeconds_) * 1000;
    if (win32::waitForSingleObjectRealTime(thread_, limit) != win32::WAIT_OBJECT_0 && running_) return false;
    return stop();
}

void LoggingWorkerThread::doWork() {
    // Once a second, or at once when asked to stop; the pass after the last wait still writes. The wait is in
    // real time: the writer's cadence must not move a test's clock.
    do {
        win32::waitForSingleObjectRealTime(stopEvent_, 1000);
        drainQueue();
    } while (!stopRequested_);
}

}  // namespace dorvane::logging
