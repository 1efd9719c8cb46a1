#pragma once
// The backup file of one action. Items still queued when the action's thread is destroyed are written to it
// (dumpToFile, see Order); at the next start the handler's own thread replays them into the action's queue,
// retrying with a growing interval while the action's target cannot be reached. An attempt that neither
// failed nor left its working copy held is followed at once by the next, for the records that reached the
// file meanwhile; the thread ends once the file is empty.
//
// File: records of a 4-byte little-endian length and a serialised PBData (libs/protocol/backup_record.h),
// no header. A record is written as length and body in one write; a write that fails part-way is cut back,
// so the file never holds a body without its length. Writing stops (events 900 and 901, once per handler)
// while the file is above 1024 MiB or the file system keeps less than 64 MiB free for the caller; both are
// measured again after every kCheckEveryBytes offered, not per record. A file that cannot be opened or
// written, or whose size or free space cannot be read, says so in the debug log; while that lasts, the
// owner's retries meet it again and again, so each such line is written at most once a minute, the next one
// counting the passes between (logging::RepeatedLine, the rule of the action's own failure lines).
//
// The file at its path: someone else may remove the file held open, or its folder, or rename it away (an
// administrator clearing the temporary folder); what is written to it then is gone at the next start. So
// before each batch of writes (the first write after the limits are measured: kCheckEveryBytes,
// measureAgain), each dump and append of a stop and each replay's rename, the file held is compared with the
// one the path names (GetFileIdentity, two stat calls). When they differ, the folder is made again as a start
// makes it, the path opened, and the held file's records are moved into that file when it has no name left
// (removed; one renamed away keeps them where it went, as another handler's working copy). Where that fails,
// the writes fail with the open's error ("Unable to append to backup file", the owner names its loss), the
// held file stays open for its records and is tried again with the next batch (until then the file is not
// taken back), and records it still holds when the handler goes are named lost with their count (level 1).
//
// Order: the file's records come back in the order they were written, and a stop's dump keeps the arrival
// order of what the action held: its queue goes behind the records on disk when they are older, and ahead of
// them when they arrived after its items (an overflow wrote them, or a replay handed the queue records of the
// working copy whose rest follows them). Ahead means into the empty file, followed by the working copy's
// rest, or else into a new working copy ("<file>.processing.new": the queue, then the old copy's rest), which
// takes the old copy's place once it is written and flushed; the next start replays it before the file. A
// kill before that leaves the old copy in place (replayed again: some items may come twice), and the next
// start finishes the new copy: its whole records, then the old copy's rest behind them.
//
// Replay (parseAndProcess): a reachability gate first (event 904 when the target cannot be reached), tested
// between BackupClient::enterBackupProbe and leaveBackupProbe, so it never uses the action's connection
// while a delivery pass does; then a "<file>.processing" left by a replay that never ended (a crash, a kill,
// a stop) or written by a stop is replayed, then the file is renamed to "<file>.processing", recreated empty,
// and the copy's records are handed to BackupClient::addItem (the action's own passes deliver them), waiting
// while BackupClient::hasRoom says no and pausing after every 100 items until the owner holds none of them
// any more (holdsNoItems: delivered, or kept elsewhere), at most 1 s. The working copy outlives the replay:
// it is removed (releaseHeldCopy) only once the owner holds none of the items any more, so that a kill while
// the last ones wait for delivery replays them again instead of losing them. Until then it is neither
// replayed again nor renamed onto: newer records wait in the file. A stop whose dump wrote everything the
// owner held releases it at once (the file now keeps those items); a copy that is still held at the next
// start is replayed again, the file after it (items may come twice, none is lost). When such a pause ends
// with the owner holding nothing, the replay marks its progress in
// "<file>.processing.progress" (the offset behind them and the copy's size, as fixed-width text, written over
// in one small write): a crash replays the copy from that mark, so it repeats at most the items handed over
// since, and loses none. A copy without a mark (one left by an earlier version) replays from its start. Every
// length is checked against the bytes left and kMaxRecordBytes before anything is read: a damaged record (a
// length beyond either, a zero length with data after it, a file ending inside a length) stops the replay;
// the bytes from there on are appended to "<file>.damaged" for inspection, logged at level 1 and reported as
// event 903. A record that does not parse is skipped and kept there too. A stop request is honoured between
// records: the records not yet replayed stay in the working copy, behind those handed over, for the owner's
// stop to write behind its queue (dumpToFile); a replay that outlives the owner's dump puts them back into
// the backup file.
//
// Threads: the replay runs on the handler's thread (start, stop from ThreadWrapper; wake from the action's
// worker); writeToFile runs on any thread that queues for the action (a full queue), also during a replay,
// and dumpToFile on the thread that stops the action. fileLock_ guards the file handle and the file. Time
// (the retry sleeps, the pauses) runs on the clock seam.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "common/logging.h"
#include "common/logging_file.h"
#include "common/repeated_line.h"
#include "common/thread_wrapper.h"
#include "libs/protocol/queued_envelope.h"
#include "pb_main.pb.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::collector {

// What the handler needs of the action that owns it (ActionThread).
class BackupClient {
  public:
    virtual ~BackupClient() = default;
    // Held around the reachability probe (the calls from beginBackupProcessing to endBackupProcessing): keeps
    // the action's delivery passes out, so the probe and a pass never use the connection at once.
    virtual void enterBackupProbe() = 0;
    virtual void leaveBackupProbe() = 0;
    virtual void beginBackupProcessing() = 0;
    virtual bool isConnected() = 0;
    virtual bool connect() = 0;
    virtual void disconnect() = 0;
    virtual void setProcessing(bool processing) = 0;
    virtual void endBackupProcessing() = 0;
    // Queues one item for the action's delivery passes.
    virtual void addItem(const PBData& item) = 0;
    // The same for an item the replay brings back from the file: it goes to the queue also while the owner
    // sends its arrivals to the file behind it.
    virtual void addReplayedItem(const PBData& item) { addItem(item); }
    // Whether the action's queue takes more replayed items now.
    virtual bool hasRoom() { return true; }
    // Whether the action holds no item at all (none queued, none in a pass): everything handed to it has been
    // delivered, dropped as expired, or kept elsewhere. An owner that cannot tell says false.
    virtual bool holdsNoItems() { return false; }
    // Called on the replay's thread (holding no lock of the handler) after each attempt: the file may have
    // given back every record, so what the owner held back to follow them may follow them now.
    virtual void fileTakenBack() {}
};

// The two measurements that stop writing; tests put their own in place.
struct BackupProbes {
    // The backup file's size in bytes (GetFileSizeEx).
    std::function<bool(win32::HANDLE file, int64_t* size)> fileSize;
    // Bytes free for the caller on the file system of a folder (GetDiskFreeSpaceExA).
    std::function<bool(const char* folder, uint64_t* freeBytes)> freeSpace;
};

class ClientBackupHandler : public ThreadWrapper {
  public:
    static constexpr int64_t kMaxFileMiB = 1024;
    static constexpr uint64_t kMinFreeMiB = 64;
    // The largest record: what one agent frame can carry once inflated, with room for the expiry time.
    static constexpr uint32_t kMaxRecordBytes = 256u * 1024 * 1024 + 4096;
    static constexpr uint32_t kFirstRetryMs = 30000;
    static constexpr uint32_t kRetryDoublingLimitMs = 900000;
    static constexpr int32_t kItemsPerPause = 100;
    static constexpr uint32_t kPauseMs = 1000;
    static constexpr uint32_t kRoomWaitMs = 50;
    static constexpr uint32_t kIdlePollMs = 10;
    static constexpr uint64_t kCheckEveryBytes = 1024 * 1024;

    // Opens (creating it empty when missing) `backupFileName`; events go to `eventSource`. The owner starts
    // the thread only when isReadyToReplay holds, and only once it can take calls.
    ClientBackupHandler(BackupClient& owner, logging::LoggingFile& log, const std::string& backupFileName,
                        const QString& eventSource, BackupProbes probes = {});
    ~ClientBackupHandler() override;

    // Appends one item as one record, unless the size or free-space limit says no; true when written.
    bool writeToFile(const PBData& item);
    // The stop's dump (the file's name and one count in the debug log): writes `queue` (the action's queue,
    // the items of an interrupted pass first) in order, ahead of the records on disk when they arrived after
    // its items (`queueIsOlder`: records went to the file behind them; or the replay handed the queue records
    // of its working copy), else behind them; then `behindFile` (items held back to follow the file's
    // records) behind the file's records. Returns how many were written. What a stop hands over has nowhere
    // else to go: it may take the file past its size limit (by at most the action's queue bound); the
    // free-space reserve still holds.
    int32_t dumpToFile(const std::list<QueuedEnvelope>& queue,
                       const std::list<QueuedEnvelope>& behindFile = {}, bool queueIsOlder = false);
    // The same for plain envelopes, as a stopping action holds them.
    int32_t dumpToFile(const std::list<PBData>& queue);
    // Appends items at the end of the file, as the stop's dump does (what reaches the owner after its stop).
    int32_t appendToFile(const std::list<QueuedEnvelope>& items);
    // Appends the records of another backup file and of its working copy to this file and removes them (the
    // folder of the backup files changed). False when some could not be moved; they then stay where they are.
    // A working copy that the other handler held (`copyHeld`: its items are still in the owner, those before
    // `copyHandedTo` when a stop left the rest in it, -1: all) becomes this handler's held copy instead when
    // this one has none, so that they are not replayed a second time.
    bool adopt(const std::string& otherFile, bool copyHeld = false, int64_t copyHandedTo = -1);
    // Removes the working copy of a finished replay once the owner holds none of its items (holdsNoItems);
    // true when no copy is held any more. The owner calls it after a stop's dump that wrote everything.
    bool releaseHeldCopy();
    // A replay handed over the records of the working copy (all of them, or those before copyHandedTo when a
    // stop ended it), which stays until releaseHeldCopy removes it.
    bool holdsCopy() const { return copyHeld_.load(); }
    int64_t copyHandedTo();
    // Ends a retry wait or pause of the replay early and restarts the retry interval (the target took items).
    void wake();
    // One replay attempt; true when at least one item was handed to the owner.
    bool parseAndProcess();
    // Whether another record may be written (size and free-space limits; reports 900 and 901 once each).
    bool backupFileSizeIsValid();
    // The next write measures the limits afresh instead of using the verdict of the last kCheckEveryBytes.
    void measureAgain();
    // The file is open and it, or a working copy left by an earlier replay, holds records.
    bool isReadyToReplay();
    // Every record written to the file has been handed to the owner: the file is empty and no replay is
    // handing over a working copy (a held copy whose records are all handed over counts as taken back).
    bool takenBack();

    const std::string& backupFileName() const { return backupFileName_; }
    std::string processingFileName() const { return backupFileName_ + ".processing"; }
    std::string damagedFileName() const { return backupFileName_ + ".damaged"; }
    std::string progressFileName() const { return processingFileName() + ".progress"; }
    // The working copy a stop writes when its queue goes ahead of the file's records.
    std::string aheadFileName() const { return processingFileName() + ".new"; }
    uint32_t retryInterval() const { return retryInterval_.load(); }

  protected:
    void doWork() override;

  private:
    struct ReplayResult {
        int32_t submitted = 0;
        int32_t unparsable = 0;
        int64_t size = 0;     // the copy's
        int64_t restAt = -1;  // a stop left the records from here on in the copy
        std::string damage;   // empty when the file was read to its end
    };

    // Under fileLock_.
    void openFile();
    // Makes sure the file held is the one at backupFileName_ (see the class comment); a handle that was never
    // opened is left as it is.
    void keepFileAtPath();
    // The folder of the backup file as a start makes it.
    void makeFolder();
    // Names the records a removed file still holds lost, and closes it.
    void dropRemovedFile();
    void finishInterruptedDump();
    // Appends one record to `target` (the backup file, or a new working copy), within the limits: Refused
    // when they say no (or the item cannot be a record), Failed when the write failed (the last error says
    // why).
    enum class Written { Yes, Refused, Failed };
    Written writeRecord(win32::HANDLE target, const PBData& item);
    // writeRecord for each item; returns how many were written.
    int32_t writeRecords(win32::HANDLE target, const std::list<QueuedEnvelope>& items);
    // The stop's dump of `queue` ahead of the records on disk: into the backup file when it is empty
    // (`intoFile`), else into a new working copy; the working copy's records not held by the owner follow.
    int32_t writeAhead(const std::list<QueuedEnvelope>& queue, bool intoFile);
    void closeFile();
    // The reachability gate; false (after event 904) when the target cannot be reached.
    bool probeTarget();
    ReplayResult replayRecords(win32::HANDLE copy);
    // Replays the working copy and holds it (removed at once when the owner holds nothing); adds what it
    // handed over to `submitted`. False when it could not be opened (it stays, reported as event 903).
    bool replayWorkingCopy(int32_t& submitted);
    // Under fileLock_: whether a record of `bytes` may be written now.
    bool mayWrite(uint64_t bytes);
    // Appends the bytes [from, to) of `copy` to the damaged file; false when that fails.
    bool keepBeside(win32::HANDLE copy, int64_t from, int64_t to);
    bool keepBeside(const uint8_t* data, uint32_t size);
    // The replay's mark in the working copy: the offset behind the records handed over, and the copy's size.
    // readProgress gives 0 without a mark for a copy of `copySize` bytes.
    int64_t readProgress(int64_t copySize);
    void writeProgress(int64_t offset, int64_t copySize);
    // A stopped replay: leaves the bytes [from, to) of `copy` in it (result.restAt), or appends them to the
    // backup file once the owner has dumped its queue.
    bool leaveRest(win32::HANDLE copy, int64_t from, int64_t to, ReplayResult& result);
    void report903(const std::string& reason);
    class DumpAtStop {
      public:
        explicit DumpAtStop(ClientBackupHandler& handler);
        ~DumpAtStop();

      private:
        ClientBackupHandler& handler_;
    };

    BackupClient& owner_;
    logging::LoggingFile& log_;
    logging::Logging reporter_;
    BackupProbes probes_;
    const std::string backupFileName_;
    // The folder of the backup file: the file system whose free space counts (a drive root on Windows).
    std::string driveRoot_;
    win32::CRITICAL_SECTION fileLock_;
    win32::HANDLE fileHandle_ = nullptr;
    // A file held open that the path no longer names: kept open for its records until a file at the path
    // takes them (then fileHandle_ is null). pathLost_: such a file was found and no file at the path is held
    // yet, so keepFileAtPath opens again. openError_: why fileHandle_ is null, for the write's failure line.
    win32::HANDLE removedFile_ = nullptr;
    bool pathLost_ = false;
    uint32_t openError_ = win32::ERROR_INVALID_HANDLE;
    // The failure lines of measuring and writing: while the file stays unusable (it cannot be opened, its
    // disk fails), every retry of the owner meets them; each is written at most once a minute, with the count
    // of the passes between (under fileLock_).
    logging::RepeatedLine sizeFailure_;
    logging::RepeatedLine spaceFailure_;
    logging::RepeatedLine appendFailure_;
    bool sizeReported_ = false;
    bool diskReported_ = false;
    bool startupPassPending_ = true;
    // The limits' verdict as last measured and the bytes offered since (under fileLock_).
    bool lastVerdict_ = true;
    bool checkedOnce_ = false;
    uint64_t offeredSinceCheck_ = 0;
    bool dumpingAtStop_ = false;  // the size limit does not refuse (see dumpToFile)
    std::atomic<uint32_t> retryInterval_{kFirstRetryMs};
    // wake() was called since the replay's last attempt began. The replay's own waits take the event too, so
    // a wake that comes during an attempt would otherwise be lost and its records wait out the retry
    // interval.
    std::atomic<bool> wakeAsked_{false};
    // The working copy's records are all handed over (or put back), or those before heldTo_ when a stop ended
    // the replay; it waits for releaseHeldCopy. Set on the handler's thread, cleared there or by the owner
    // once that thread has ended (under fileLock_, as heldTo_ and heldSize_, the copy's size).
    std::atomic<bool> copyHeld_{false};
    int64_t heldTo_ = 0;
    int64_t heldSize_ = 0;
    // The owner's stop has written its queue (under fileLock_): a replay stopped later puts its rest back.
    bool queueDumped_ = false;
    // From the rename of the file to the end of handing its records over (see takenBack).
    std::atomic<bool> handingOver_{false};
    // The last attempt ended on the target (the probe) or on an error with the file or its copy: the next
    // one waits the retry interval (the handler's thread).
    bool attemptFailed_ = false;
};

}  // namespace dorvane::velmora::collector
