#pragma once
// The debug log's files and its writer thread (used by LoggingFile, not by other code).
//
// LogFileState: the pair of files that take turns. Lines go to the file in use until its byte count has
// grown past the limit; the next line then switches to the other file, which is truncated first. All of it
// is guarded by fileLock_; after the log has been opened only the writer thread writes.
//
// LoggingWorkerThread: callers append finished lines to a queue (a short hold of queueLock_, never a wait for
// the disk); the writer takes the whole queue, releases the lock and writes it, once a second and when asked
// to stop. The queue is one byte buffer with the end of each entry, swapped with a spare buffer by the
// writer, so a log call allocates nothing in steady state and no memory passes between threads. After each
// switch of files the file header is queued again, so it follows the lines that were waiting at the switch.
// The file state is shared, so a writer that would not stop can outlive its owner.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_wrapper.h"
#include "platform/win32/sync.h"

namespace dorvane::logging {

// Queued entries: their bytes back to back, and where each one ends.
struct LineBatch {
    std::string bytes;
    std::vector<size_t> ends;

    bool empty() const { return ends.empty(); }
    void add(std::string_view entry) {
        bytes.append(entry);
        ends.push_back(bytes.size());
    }
    // Empties the batch; keeps its memory unless it grew past `keepBytes`.
    void clear(size_t keepBytes);
};

struct LogFileState {
    LogFileState();
    ~LogFileState();
    LogFileState(const LogFileState&) = delete;
    LogFileState& operator=(const LogFileState&) = delete;

    // Chooses the file at start: the first, or the second (appended to, not truncated) when the first is
    // over the limit already. Returns whether a file is open afterwards.
    bool setFiles(const std::string& path1, const std::string& path2, int limitMiB);
    // The size of the file in use by its path; -1 when there is no path or its status cannot be read.
    int64_t currentSize() const;
    // Closes the file in use and opens currentPath_ for appending; the count becomes the file's size.
    // Returns the open handle, or null.
    win32::HANDLE reopen();
    // Writes one batch of finished lines, switching files where the count has passed the limit. Returns the
    // number of switches made (each one calls for the header again).
    int writeLines(const LineBatch& lines);
    void closeFile();

    win32::HANDLE file_ = nullptr;  // the file in use, or null
    // The byte count of the file in use: each line adds its length plus one (the count of the line end the
    // files had on their first system), so a file ends a little over the limit, by less than one line.
    int64_t currentSize_ = 0;
    std::string currentPath_;  // path1_ or path2_
    int64_t limitBytes_ = 0;
    std::string path1_;
    std::string path2_;
    win32::CRITICAL_SECTION fileLock_;

  private:
    void switchFiles();
    void write(std::string& pending);
};

class LoggingWorkerThread : public ThreadWrapper {
  public:
    explicit LoggingWorkerThread(std::shared_ptr<LogFileState> fileState);
    // Writes what is still queued.
    ~LoggingWorkerThread() override;

    void enqueue(std::string_view line);
    void setFileHeader(std::string header);
    // One pass over the queue without sleeping: writes every line waiting now (and the headers its switches
    // call for). Returns whether anything was taken from the queue.
    bool drainQueue();
    // Stops the writer for the log's close: the stop flag and event, then a wait of up to the time limit in
    // real time (the writer's end is no behaviour of a test clock). False when it did not end.
    bool stopWriter();

  protected:
    void doWork() override;

  private:
    LineBatch queue_;             // under queueLock_
    bool wakeRequested_ = false;  // under queueLock_: the writer was woken for this queue
    LineBatch taken_;             // the batch being written, under passLock_
    std::string fileHeader_;
    std::shared_ptr<LogFileState> fileState_;
    win32::CRITICAL_SECTION queueLock_;
    // One pass at a time (the writer, or a drain asked for by the owner), so batches keep their order.
    std::mutex passLock_;
};

}  // namespace dorvane::logging
