#pragma once
// The text-file action: appends every event-log record of the envelopes queued for it to one file, as plain
// text (TextType 0), legacy HTML (1) or delimited lines (2, FileDelimiter).
//   connect (every pass): opens the file named by TextFilename with its date variables expanded now, so a
//     name with $DAY starts a new file each day; a legacy HTML file gets the document head unless it already
//     starts with it. The file stays open from pass to pass while the expanded name is the same and still
//     leads to the file open (one look at the name per pass: a file renamed away or removed by another
//     program is opened, or created, again); new settings, a failed pass and the replay probe open it
//     again too. The first time a pass opens a file (at start, after a name change), a file that does
//     not end in a line break gets one (the bytes another writer left there stay), so that every record
//     starts a line of its own. Before that, at the first pass, a write that this collector began and did not
//     finish (the process ended in its middle) is removed from its file: the records it wrote whole stay,
//     the one it broke off in goes whole, all its lines, and is written again (it was never marked).
//   Write note: before every write the action notes in the collector's temporary folder
//     ("action_textfile_<uuid>.writing") where the write begins, its length, its first bytes and where its
//     records end; a write that finished leaves its note until the next write's replaces it, one cut back
//     after a failure empties it; the output format is untouched. Only a file whose size lies inside the
//     noted write (a finished one's file reaches at least to its end) and whose bytes there are the noted
//     ones is cut.
//     Without a temporary folder nothing is noted, and nothing is ever cut at a start.
//   processItem / processRun (up to kRunLength envelopes of a pass at once): writes the records not yet
//     marked processed, each as its formatter makes it (the bytes on disk are those bytes), the envelopes'
//     records together in one write per kBatchBytes, and marks each one written; an envelope counts as
//     delivered only once all its records are in the file, so one whose records could not be written is
//     retried later with only the missing ones. A write that fails part-way is cut back to the end of the
//     last record it wrote whole, so the file only ever holds whole records, and only those are marked. A
//     stop ends it between batches. The file is open for appending, so no write seeks first.
//   disconnect (end of every pass): ends a legacy HTML file with its footer; after a failed pass it closes
//     the file and the note. A legacy HTML action's pass is its polling interval: arrivals wait for it
//     (arrivalsStartPasses), so the file gets one footer per interval however many envelopes came.
//   Line ends: plain text is stored with CR LF line ends, as delimited lines and HTML are (a CR LF that a
//     record's own text holds stays one CR LF).
// The backup replay's reachability probe (between beginBackupProcessing and endBackupProcessing) opens and
// closes the file without writing anything.
// Files are written through the collector's one file layer (platform/win32/file.h, whose write seam lets
// tests fail a write part-way); writes go straight to the file (no buffer), so a failed write leaves nothing
// behind to be written later, and the reason is the system's error text. A TextType outside 0..2 writes
// nothing (level-1 message) and delivers nothing. Worker-thread operations run under configLock_; new
// settings replace the formatter at the start of a pass. At destruction a pass that never ended gets its
// footer, and the file and the note are closed.

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/actions/action_thread.h"
#include "collector/formatters/event_formatter.h"
#include "platform/win32/file.h"
#include "platform/win32/handle.h"

namespace dorvane::velmora::collector {

class ActionThreadTextFile : public ActionThread {
  public:
    ActionThreadTextFile(logging::LoggingFile& log, const configuration::ActionConfig& config,
                         bool withBackup);
    ~ActionThreadTextFile() override;

    bool connect() override;
    bool isConnected() override { return true; }
    bool processItem(QueuedEnvelope& item) override;
    size_t processRun(std::list<QueuedEnvelope>& run) override;
    size_t runLength() const override { return kRunLength; }
    bool passTakesArrivals() const override { return true; }
    void disconnect() override;
    void beginBackupProcessing() override { probing_ = true; }
    void endBackupProcessing() override { probing_ = false; }
    // While the worker is behind (workerBehind), a record layout that formats each record on its own (plain
    // text, delimited) is applied here: the item carries its records' text and the worker writes that text,
    // unless its settings changed meanwhile. Legacy HTML alternates its rows and is always formatted by the
    // worker. renderAhead makes the same text right after the parse, also while the decoding lane delivers
    // for an idle worker (callerDelivers), and prepareDecodedItem gives it to the item when it was made under
    // the layout in use.
    void prepareItem(QueuedEnvelope& item) override;
    std::unique_ptr<QueuedEnvelope::Rendering> renderAhead(const PBData& envelope,
                                                           size_t encodedSize) override;
    void prepareDecodedItem(QueuedEnvelope& item, QueuedEnvelope::Renderings& made) override;

  protected:
    void settingsApplied() override;
    // Plain text and delimited lines: a caller of addItems may write while the worker is idle (the file stays
    // open from pass to pass). Legacy HTML ends every pass with its footer, so its passes stay the worker's.
    bool deliversOnCaller() const override { return textType_ == 0 || textType_ == 2; }
    // Plain text and delimited lines are written as records arrive. Legacy HTML gathers what arrives within
    // the polling interval into one pass, so that the file gets one footer per interval, not per arrival.
    bool arrivalsStartPasses() const override { return textType_ != 1; }
    // The path of the file last opened or tried.
    std::string deliveryTarget() override;

  private:
    // Appends `bytes` whole, or (cut back) not at all; false with lastError_ set.
    bool appendWhole(const std::string& bytes);
    // For a line on a write that failed: the action, the file and lastError_.
    std::string failedWrite();
    // Appends `bytes`, records ending at `ends` (rising offsets), in one write where it can. Returns the
    // number of records in the file whole; a write that fails part-way is cut back to the last whole record
    // (lastError_ set).
    size_t appendWholeRecords(const std::string& bytes, const std::vector<size_t>& ends);
    // Writes the records of runItems_ not yet in the file; returns how many items, from the front, are in
    // the file whole (all of them unless a write failed or a stop came between batches).
    size_t writeRun();
    static bool allProcessed(const QueuedEnvelope& item);
    static bool noneProcessed(const QueuedEnvelope& item);
    // The formatter of a TextType (null for one outside 0..2).
    static std::unique_ptr<EventFormatter> makeFormatter(int32_t textType, const std::string& delimiter);
    void selectFormatter();
    void prepareHtmlFile();
    // Adds a line end to a file that does not end in one.
    void startOnANewLine();
    // The write note (see above): opened with the file, written before every write, emptied after a write
    // cut back.
    void openWriteNote();
    void noteWrite(const std::string& bytes, const std::vector<size_t>& ends);
    void noteDone();
    // Cuts back the write that the note left by the last run names, when the file shows it unfinished.
    void removeUnfinishedWrite();
    void cutUnfinishedWrite(const std::string& note);
    // True while `path` leads to the file of `identity`.
    static bool stillNamed(const std::string& path, const win32::FileIdentity& identity);
    void closeFiles();

    win32::HANDLE outputFile_ = nullptr;  // open from the first pass on, see connect
    win32::FileIdentity outputIdentity_;
    bool passOpen_ = false;  // between connect and disconnect
    bool reopen_ = false;    // settings changed: the next pass opens the file and the note again
    std::string fileName_;
    std::string htmlHeader_;
    std::string htmlFooter_;
    std::unique_ptr<EventFormatter> fileFormatter_;
    int32_t textType_ = 0;       // the TextType the formatter was made for
    bool probing_ = false;       // a reachability probe: open and close only
    std::string lineStartPath_;  // the last file checked for a line end at its end
    std::string outputPath_;     // the expanded path of the file open, or last tried
    // What prepareItem needs to format as the worker does; replaced, with a new id, with the formatter.
    struct Layout {
        uint64_t id = 0;
        int32_t textType = 0;
        std::string delimiter;
    };
    uint64_t layoutId_ = 0;  // the id of fileFormatter_'s layout (under configLock_)
    std::mutex layoutLock_;
    std::shared_ptr<const Layout> layout_;  // under layoutLock_; null when the layout is the worker's only
    // `envelope`'s records in the present layout, those that `processed(i)` names left out; null when the
    // layout is the worker's only (or the text is beyond what a rendering holds). `encodedSize` sizes the
    // text's buffer: a shared envelope is never measured (queued_envelope.h).
    template <class Processed>
    std::unique_ptr<QueuedEnvelope::Rendering> render(const PBData& envelope, size_t encodedSize,
                                                      const Processed& processed);
    win32::HANDLE noteFile_ = nullptr;
    win32::FileIdentity noteIdentity_;
    std::string notePath_;
    std::string noteText_;      // the last note's text, its buffer kept for the next
    bool noteChecked_ = false;  // the note left by the last run was handled
    bool noteFailureLogged_ = false;
    // What one write takes at most, unless a single record is larger.
    static constexpr size_t kBatchBytes = size_t(256) << 10;
    // Envelopes a pass hands over at once: their records share batches, so a stream of small envelopes
    // is written in a few large writes instead of one per envelope.
    static constexpr size_t kRunLength = 256;
    // The items being written, and the batch: the records' text, where each ends, and each one's envelope
    // and index in it.
    std::vector<QueuedEnvelope*> runItems_;
    std::string batch_;
    std::vector<size_t> batchEnds_;
    std::vector<std::pair<QueuedEnvelope*, int>> batchRecords_;
};

}  // namespace dorvane::velmora::collector
