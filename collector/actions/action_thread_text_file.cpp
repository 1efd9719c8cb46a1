#include "collector/actions/action_thread_text_file.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <sstream>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/formatters/event_formatter_html.h"
#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "collector/formatters/variable_expansion.h"
#include "common/debug_names.h"
#include "common/log_escape.h"
#include "common/string_helpers.h"
#include "common/win32_error_text.h"
#include "libs/protocol/event_log_helpers.h"
#include "libs/protocol/processed_flags.h"
#include "libs/protocol/queued_envelope.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ActionThreadTextFile">;
constexpr std::string_view kConnect = Names::of<"connect">;
constexpr std::string_view kProcessItem = Names::of<"processItem">;
constexpr std::string_view kDisconnect = Names::of<"disconnect">;
constexpr size_t kHeaderCompareLength = 511;
// The write note: "VLTW1 <offset> <length> <hex of the first bytes>", the record ends (offsets into the
// write, blank-separated), the file's path; each on a line of its own. Empty: no write is under way.
constexpr const char* kNoteMagic = "VLTW1";
constexpr size_t kNotePrefixBytes = 32;

std::string hexOf(const char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[uint8_t(bytes[i]) >> 4];
        text += kDigits[uint8_t(bytes[i]) & 15];
    }
    return text;
}

// Every LF of `text` from `from` on that does not follow a CR becomes CR LF; a CR LF stays as it is.
void crLfLineEnds(std::string& text, size_t from) {
    size_t lone = 0;
    for (size_t at = text.find('\n', from); at != std::string::npos; at = text.find('\n', at + 1))
        if (at == from || text[at - 1] != '\r') ++lone;
    if (lone == 0) return;
    // From the back, in place: each byte moves once.
    size_t read = text.size();
    text.resize(text.size() + lone);
    size_t write = text.size();
    while (lone > 0) {
        const char c = text[--read];
        text[--write] = c;
        if (c == '\n' && (read == from || text[read - 1] != '\r')) {
            text[--write] = '\r';
            --lone;
        }
    }
}

// Plain text as the file stores it: every line ends in CR LF, as the other layouts' lines do.
class PlaintextFileFormatter final : public EventFormatterPlaintext {
  public:
    PlaintextFileFormatter() : EventFormatterPlaintext(false) {}
    void appendEvent(std::string& out) override {
        const size_t from = out.size();
        EventFormatterPlaintext::appendEvent(out);
        crLfLineEnds(out, from);
    }
};

// Reads `size` bytes at `offset`; false when fewer came.
bool readAt(win32::HANDLE file, int64_t offset, char* buffer, uint32_t size) {
    uint32_t got = 0;
    return win32::SetFilePointerEx(file, offset, nullptr, win32::FILE_BEGIN) &&
           win32::ReadFile(file, buffer, size, &got, nullptr) && got == size;
}
}  // namespace

ActionThreadTextFile::ActionThreadTextFile(logging::LoggingFile& log,
                                           const configuration::ActionConfig& config, bool withBackup)
    : ActionThread(log, config, withBackup) {
    selectFormatter();
    log_.log(logging::kLogWarning, Names::of<"ActionThreadTextFile">, "Initialized");
}

ActionThreadTextFile::~ActionThreadTextFile() {
    {
        win32::CriticalSectionLock guard(&configLock_);
        // A pass ends with disconnect; a pass still open here never ended.
        if (passOpen_) disconnect();
        closeFiles();
        fileFormatter_.reset();
    }
    log_.log(logging::kLogWarning, Names::of<"~ActionThreadTextFile">, "Destroyed");
}

void ActionThreadTextFile::settingsApplied() {
    selectFormatter();
    // Named after the call that handed the settings over: to the reader this is the end of that change.
    log_.log(logging::kLogWarning, Names::of<"setConfig">, "Config updated");
}

std::unique_ptr<EventFormatter> ActionThreadTextFile::makeFormatter(int32_t textType,
                                                                    const std::string& delimiter) {
    switch (textType) {
        case 0:
            return std::make_unique<PlaintextFileFormatter>();
        case 1:
            return std::make_unique<EventFormatterHtmlLegacy>(false);
        case 2:
            return std::make_unique<EventFormatterCSV>(delimiter);
        default:
            return nullptr;
    }
}

void ActionThreadTextFile::selectFormatter() {
    // Ids are never reused, by this action or another: a rendering is written only under its own layout.
    static std::atomic<uint64_t> lastLayoutId{0};
    win32::CriticalSectionLock guard(&configLock_);
    const configuration::ActionTextFile* settings = actionConfig_.textFileSettings.get();
    fileName_ = settings != nullptr ? qstringToUtf8(settings->TextFilename) : std::string();
    reopen_ = true;  // the next pass opens the file and the note as the new settings name them
    textType_ = settings != nullptr ? settings->TextType : -1;
    const std::string delimiter = textType_ == 2 ? qstringToUtf8(settings->FileDelimiter) : std::string();
    fileFormatter_ = makeFormatter(textType_, delimiter);
    if (textType_ == 1) {
        htmlHeader_ = htmlLegacyHeader(settings->htmlSettings.charset, std::string(),
                                       settings->htmlSettings.font, settings->htmlSettings.fontSize, true);
        htmlFooter_ = htmlLegacyFooter(std::string(), std::string());
    }
    layoutId_ = ++lastLayoutId;
    std::shared_ptr<const Layout> layout;
    if (textType_ == 0 || textType_ == 2)
        layout = std::make_shared<const Layout>(Layout{layoutId_, textType_, delimiter});
    std::lock_guard<std::mutex> lock(layoutLock_);
    layout_ = std::move(layout);
}

template <class Processed>
std::unique_ptr<QueuedEnvelope::Rendering> ActionThreadTextFile::render(const PBData& envelope,
                                                                        size_t encodedSize,
                                                                        const Processed& processed) {
    std::shared_ptr<const Layout> layout;
    {
        std::lock_guard<std::mutex> lock(layoutLock_);
        layout = layout_;
    }
    if (layout == nullptr) return nullptr;
    std::unique_ptr<EventFormatter> formatter = makeFormatter(layout->textType, layout->delimiter);
    auto rendering = std::make_unique<QueuedEnvelope::Rendering>();
    rendering->layout = layout->id;
    rendering->text.reserve(encodedSize + 16 * size_t(envelope.eventlog_size()));
    rendering->ends.reserve(size_t(envelope.eventlog_size()));
    for (int i = 0; i < envelope.eventlog_size(); ++i) {
        if (!processed(i)) formatter->appendRecord(rendering->text, envelope.eventlog(i));
        // Far beyond any envelope a frame can hold: the worker formats such a one itself.
        if (rendering->text.size() > UINT32_MAX) return nullptr;
        rendering->ends.push_back(uint32_t(rendering->text.size()));
    }
    return rendering;
}

void ActionThreadTextFile::prepareItem(QueuedEnvelope& item) {
    // Only while the worker is the slower side; otherwise the queueing thread is, and the worker formats.
    if (item.envelope().eventlog_size() == 0 || !workerBehind()) return;
    if (auto rendering =
            render(item.envelope(), item.encodedSize(), [&](int i) { return isProcessed(item, i); }))
        item.setRendering(std::move(rendering));
}

std::unique_ptr<QueuedEnvelope::Rendering> ActionThreadTextFile::renderAhead(const PBData& envelope,
                                                                             size_t encodedSize) {
    // The same rule as prepareItem's, and while the decoding lane delivers (callerDelivers) too: it is the
    // slower side then, and the helper's text saves it the formatting. The flags are the envelope's own, as a
    // new item's are.
    if (envelope.eventlog_size() == 0 || !(workerBehind() || callerDelivers())) return nullptr;
    return render(envelope, encodedSize, [&](int i) { return isProcessed(envelope, i); });
}

void ActionThreadTextFile::prepareDecodedItem(QueuedEnvelope& item, QueuedEnvelope::Renderings& made) {
    uint64_t current = 0;
    {
        std::lock_guard<std::mutex> lock(layoutLock_);
        if (layout_ != nullptr) current = layout_->id;
    }
    for (auto& rendering : made) {
        if (rendering != nullptr && current != 0 && rendering->layout == current) {
            item.setRendering(std::move(rendering));
            return;
        }
    }
    prepareItem(item);
}

bool ActionThreadTextFile::stillNamed(const std::string& path, const win32::FileIdentity& identity) {
    win32::FileIdentity named;
    return win32::GetFileIdentityA(path.c_str(), &named) && named == identity;
}

void ActionThreadTextFile::closeFiles() {
    if (outputFile_ != nullptr) {
        win32::CloseHandle(outputFile_);
        log_.log(logging::kLogError, kDisconnect, "Close file handle");
    }
    outputFile_ = nullptr;
    if (noteFile_ != nullptr) win32::CloseHandle(noteFile_);
    noteFile_ = nullptr;
}

bool ActionThreadTextFile::connect() {
    // A value missing in the registry left the file unnamed: nothing is opened, and the line says which value
    // is missing.
    if (fileName_.empty() && !actionConfig_.missingValue.isEmpty()) {
        closeFiles();  // the file of earlier settings
        outputPath_.clear();
        lastError_ = actionConfig_.incompleteText();
        return false;
    }
    if (!passOpen_) {
        // "%VELMORA_HOME%" and other environment names in the setting point below the installation directory.
        // They are expanded after the date variables, so that a deep installation directory never cuts the
        // file's name.
        const std::string path = expandFileName(fileName_);
        // The file stays open from pass to pass while the name leads to it: a new name (a date variable, new
        // settings), a file renamed away or removed by another program, a failed pass and the replay probe
        // open it again.
        if (outputFile_ != nullptr &&
            (reopen_ || probing_ || path != outputPath_ || !stillNamed(path, outputIdentity_)))
            closeFiles();
        reopen_ = false;
        outputPath_ = path;
        if (outputFile_ == nullptr) {
            log_.log(logging::kLogWarning, kConnect, "Opening file");
            // Read and append, created when missing: every write lands at the end of the file, whoever else
            // appends to it, without a seek of its own. The bytes on disk are exactly those the formatter
            // made, and every write goes to the file at once (see appendWholeRecords): nothing waits in a
            // buffer.
            win32::HANDLE file = win32::CreateFileA(
                path.c_str(), win32::GENERIC_READ | win32::FILE_APPEND_DATA, win32::FILE_SHARE_READ, nullptr,
                win32::OPEN_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == win32::INVALID_HANDLE_VALUE) {
                // Logged by the pass that failed, with the action and the path, once per try.
                const uint32_t error = win32::GetLastError();
                lastError_ =
                    "Unable to create/open file (" + std::to_string(error) + "): " + win32ErrorText(error);
                return false;
            }
            outputFile_ = file;
            // A file whose identity cannot be read is opened again by every pass.
            if (!win32::GetFileIdentity(file, &outputIdentity_)) reopen_ = true;
            log_.logNumber(logging::kLogInfo, kConnect, "File opened successfully", 0);
        }
        passOpen_ = true;
        if (!probing_) {
            openWriteNote();
            if (!noteChecked_) {
                removeUnfinishedWrite();
                noteChecked_ = true;
            }
            if (path != lineStartPath_) {
                startOnANewLine();
                lineStartPath_ = path;
            }
        }
    }
    if (textType_ == 1 && !probing_) prepareHtmlFile();
    return true;
}

void ActionThreadTextFile::openWriteNote() {
    std::string folder, path;
    {
        win32::CriticalSectionLock guard(&configLock_);
        folder = qstringToUtf8(actionConfig_.tempDirectory);
        if (!folder.empty())
            path = win32::expandEnvironmentString(folder) + "/action_textfile_" +
                   uuidToString(actionConfig_.uuid) + ".writing";
    }
    // The note open since an earlier pass serves while its name still leads to it.
    if (noteFile_ != nullptr) {
        if (path == notePath_ && stillNamed(path, noteIdentity_)) return;
        win32::CloseHandle(noteFile_);
        noteFile_ = nullptr;
    }
    if (folder.empty()) return;  // no place for it: a write cut short by a crash stays as it is
    notePath_ = path;
    // It holds the first bytes of agents' records: for its owner alone, as everything in the folder.
    win32::HANDLE note = win32::CreateFileA(notePath_.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                            win32::FILE_SHARE_READ, win32::ownerOnlySecurity(),
                                            win32::OPEN_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (note == win32::INVALID_HANDLE_VALUE) {
        if (!noteFailureLogged_)
            log_.logText(logging::kLogError, kConnect, "Unable to open the write note", notePath_);
        noteFailureLogged_ = true;
        return;
    }
    noteFile_ = note;
    if (!win32::GetFileIdentity(note, &noteIdentity_)) noteIdentity_ = {};
}

void ActionThreadTextFile::noteWrite(const std::string& bytes, const std::vector<size_t>& ends) {
    if (noteFile_ == nullptr) return;
    int64_t offset = 0;
    if (!win32::GetFileSizeEx(outputFile_, &offset)) return;
    std::string& note = noteText_;
    note.assign(kNoteMagic).append(" ").append(std::to_string(offset)).append(" ");
    note.append(std::to_string(bytes.size())).append(" ");
    note.append(hexOf(bytes.data(), std::min(bytes.size(), kNotePrefixBytes))).append("\n");
    // A batch has hundreds of records: their ends go in without a string of their own each.
    char number[24];
    for (const size_t end : ends) {
        char* const last = std::to_chars(number, number + sizeof number, end).ptr;
        *last = ' ';
        note.append(number, last + 1);
    }
    note.append("\n").append(outputPath_).append("\n");
    // Written over the note before it, not cut first: the lines after the path are left over from a longer
    // note and never read, and a write costs one system call less.
    uint32_t wrote = 0;
    if (!win32::SetFilePointerEx(noteFile_, 0, nullptr, win32::FILE_BEGIN) ||
        !win32::WriteFile(noteFile_, note.data(), uint32_t(note.size()), &wrote, nullptr))
        noteDone();  // half a note is worse than none
}

void ActionThreadTextFile::noteDone() {
    if (noteFile_ == nullptr) return;
    if (win32::SetFilePointerEx(noteFile_, 0, nullptr, win32::FILE_BEGIN)) win32::SetEndOfFile(noteFile_);
}

void ActionThreadTextFile::removeUnfinishedWrite() {
    if (noteFile_ == nullptr) return;
    std::string note;
    int64_t size = 0;
    if (win32::GetFileSizeEx(noteFile_, &size) && size > 0 && size < (int64_t(1) << 24)) {
        note.resize(size_t(size));
        if (!readAt(noteFile_, 0, note.data(), uint32_t(size))) note.clear();
    }
    if (note.empty()) return;
    cutUnfinishedWrite(note);
    noteDone();  // only now: a stop in the middle of this finds the note again
}

void ActionThreadTextFile::cutUnfinishedWrite(const std::string& note) {
    // The write that the last run began and did not finish: where it began, how long it was, its first bytes
    // and where each of its records ends, in the file it went to.
    std::istringstream in(note);
    std::string magic, prefixHex, endsLine, path;
    int64_t offset = -1, length = 0;
    in >> magic >> offset >> length >> prefixHex;
    in.ignore(1);
    std::getline(in, endsLine);
    std::getline(in, path);
    if (magic != kNoteMagic || offset < 0 || length <= 0 || path.empty()) return;
    std::vector<int64_t> ends;
    std::istringstream endsIn(endsLine);
    for (int64_t end = 0; endsIn >> end;) ends.push_back(end);
    win32::HANDLE file =
        win32::CreateFileA(path.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, win32::FILE_SHARE_READ,
                           nullptr, win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) return;
    int64_t fileSize = 0;
    // Only a write that stopped part-way, and only when the bytes where it began are still its own (not a
    // file that was replaced since, whatever it holds): then the records it wrote whole stay, the one it
    // broke off in goes whole, all its lines.
    if (win32::GetFileSizeEx(file, &fileSize) && fileSize > offset && fileSize < offset + length) {
        const size_t compare = std::min({prefixHex.size() / 2, size_t(fileSize - offset), kNotePrefixBytes});
        std::string start(compare, '\0');
        if (readAt(file, offset, start.data(), uint32_t(compare)) &&
            hexOf(start.data(), compare) == prefixHex.substr(0, compare * 2)) {
            int64_t keep = 0;
            for (const int64_t end : ends)
                if (end <= fileSize - offset) keep = std::max(keep, end);
            if (win32::SetFilePointerEx(file, offset + keep, nullptr, win32::FILE_BEGIN) &&
                win32::SetEndOfFile(file))
                log_.logNumber(logging::kLogError, kConnect,
                               "Removed the part of a record that the last run did not finish writing",
                               int32_t(std::min<int64_t>(fileSize - offset - keep, INT32_MAX)));
            else
                log_.logText(logging::kLogError, kConnect, "Unable to cut back a partial record",
                             win32ErrorText(win32::GetLastError()));
        }
    }
    win32::CloseHandle(file);
}

void ActionThreadTextFile::startOnANewLine() {
    int64_t size = 0;
    char last = '\n';
    if (!win32::GetFileSizeEx(outputFile_, &size) || size == 0 || !readAt(outputFile_, size - 1, &last, 1) ||
        last == '\n')
        return;
    // Another writer's bytes without a line end stay as they are; the first record starts a line of its own,
    // behind the line end every layout ends its lines with (CR LF; a CR there gets its LF).
    log_.log(logging::kLogWarning, kConnect,
             "File does not end in a line end, the next record starts a new one");
    if (!appendWhole(last == '\r' ? "\n" : "\r\n"))
        log_.logText(logging::kLogError, kConnect, "Unable to append data to file", failedWrite());
}

void ActionThreadTextFile::prepareHtmlFile() {
    char start[kHeaderCompareLength + 1] = {};
    uint32_t got = 0;
    if (!win32::SetFilePointerEx(outputFile_, 0, nullptr, win32::FILE_BEGIN) ||
        !win32::ReadFile(outputFile_, start, kHeaderCompareLength, &got, nullptr))
        got = 0;
    const std::string head = htmlHeader_.substr(0, kHeaderCompareLength);
    if (got == head.size() && std::memcmp(start, head.data(), got) == 0) return;
    if (!appendWhole(htmlHeader_))
        log_.logText(logging::kLogError, kConnect, "Unable to append data to file", failedWrite());
}

std::string ActionThreadTextFile::deliveryTarget() { return escapeForLog(outputPath_); }

std::string ActionThreadTextFile::failedWrite() { return actionAndTarget() + ": " + lastError_; }

bool ActionThreadTextFile::appendWhole(const std::string& bytes) {
    return appendWholeRecords(bytes, {bytes.size()}) == 1;
}

size_t ActionThreadTextFile::appendWholeRecords(const std::string& bytes, const std::vector<size_t>& ends) {
    // The file is open for appending: every write lands at its end. The note says where this write began
    // until the file ends whole again, so a crash in the middle leaves the next start what to remove.
    noteWrite(bytes, ends);
    size_t done = 0;
    uint32_t error = win32::ERROR_SUCCESS;
    while (done < bytes.size() && error == win32::ERROR_SUCCESS) {
        const uint32_t piece = uint32_t(std::min<size_t>(bytes.size() - done, UINT32_MAX));
        uint32_t wrote = 0;
        if (!win32::WriteFile(outputFile_, bytes.data() + done, piece, &wrote, nullptr))
            error = win32::GetLastError() != win32::ERROR_SUCCESS ? win32::GetLastError()
                                                                  : win32::ERROR_DISK_FULL;
        done += wrote;
    }
    // A write that finished leaves its note: the file now reaches at least to the end it notes, which the
    // check at the next start leaves alone, and the next write's note replaces it. Emptying the note after
    // every write took two system calls more per write, more than a short write costs.
    if (done == bytes.size()) return ends.size();
    lastError_ = win32ErrorText(error);
    size_t kept = 0;
    while (kept < ends.size() && ends[kept] <= done) ++kept;
    const size_t keptBytes = kept > 0 ? ends[kept - 1] : 0;
    // The file ended with a whole record before this write: it ends with one again, the last one written
    // whole, so that neither a later write nor a reader ever meets half a record. An appending write leaves
    // the position at the end of what it wrote, so this write began `done` bytes before it.
    int64_t end = 0;
    if (done > keptBytes &&
        !(win32::SetFilePointerEx(outputFile_, 0, &end, win32::FILE_CURRENT) && end >= int64_t(done) &&
          win32::SetFilePointerEx(outputFile_, end - int64_t(done) + int64_t(keptBytes), nullptr,
                                  win32::FILE_BEGIN) &&
          win32::SetEndOfFile(outputFile_)))
        log_.logText(logging::kLogError, kProcessItem, "Unable to cut back a partial record",
                     win32ErrorText(win32::GetLastError()));  // the note stays: the next start cuts it
    else
        noteDone();
    return kept;
}

bool ActionThreadTextFile::processItem(QueuedEnvelope& item) {
    runItems_.assign(1, &item);
    return writeRun() == 1;
}

size_t ActionThreadTextFile::processRun(std::list<QueuedEnvelope>& run) {
    runItems_.clear();
    for (QueuedEnvelope& item : run) runItems_.push_back(&item);
    return writeRun();
}

size_t ActionThreadTextFile::writeRun() {
    if (fileFormatter_ == nullptr) {
        size_t empty = 0;
        while (empty < runItems_.size() && runItems_[empty]->envelope().eventlog_size() == 0) ++empty;
        if (empty < runItems_.size())
            log_.logNumber(logging::kLogError, kProcessItem, "No layout for this text type, nothing written",
                           textType_);
        return empty;
    }
    // The records not yet in the file, of every item of the run, go out in batches of about kBatchBytes, one
    // write each; a record counts only once it is in the file whole, an item once all its records are.
    batch_.clear();
    batchEnds_.clear();
    batchRecords_.clear();
    auto writeBatch = [&] {
        const size_t kept = batchEnds_.empty() ? 0 : appendWholeRecords(batch_, batchEnds_);
        for (size_t k = 0; k < kept; ++k) markProcessed(*batchRecords_[k].first, batchRecords_[k].second);
        deliveredCount_ += kept;
        const bool whole = kept == batchEnds_.size();
        batch_.clear();
        batchEnds_.clear();
        batchRecords_.clear();
        return whole;
    };
    // The items before `whole` are in the file.
    size_t whole = 0;
    // Asked once: an item whose text was made ahead is written without reading its records at all, which
    // another thread parsed and may still hold in its cache.
    const bool tracing = log_.threshold() >= logging::kLogTrace;
    auto failed = [&] {
        // The next record would fail alike: the pass ends here, and the pass logs the reason once, with the
        // action and the path. A write cut short may still have completed the items after `whole`.
        lastError_ = "Unable to append data to file: " + lastError_;
        connectionLost_ = true;
        while (whole < runItems_.size() && allProcessed(*runItems_[whole])) ++whole;
        return whole;
    };
    // Record i of `item` is in the batch, ending at `end`.
    auto added = [&](QueuedEnvelope& item, int i, size_t end) {
        batchEnds_.push_back(end);
        batchRecords_.emplace_back(&item, i);
        if (tracing)
            log_.logNumber(logging::kLogTrace, kProcessItem, "Write event",
                           static_cast<int32_t>(item.envelope().eventlog(i).eventnumber()));
    };
    for (size_t n = 0; n < runItems_.size(); ++n) {
        QueuedEnvelope& item = *runItems_[n];
        const PBData& envelope = item.envelope();
        // Text made ahead under the layout in use is written as it stands (see prepareItem).
        const QueuedEnvelope::Rendering* rendering = item.rendering();
        if (rendering != nullptr && rendering->layout != layoutId_) rendering = nullptr;
        // An item with none of its records in the file goes into the batch whole while the batch stays within
        // its bound: the batch that record by record would make, in one copy.
        if (rendering != nullptr && batch_.size() + rendering->text.size() <= kBatchBytes &&
            noneProcessed(item)) {
            const size_t base = batch_.size();
            batch_.append(rendering->text);
            for (int i = 0; i < envelope.eventlog_size(); ++i)
                added(item, i, base + rendering->ends[size_t(i)]);
            continue;
        }
        for (int i = 0; i < envelope.eventlog_size(); ++i) {
            if (isProcessed(item, i)) continue;
            if (batch_.size() >= kBatchBytes) {
                if (stopping()) return whole;
                if (!writeBatch()) return failed();
                whole = n;
            }
            if (rendering != nullptr)
                batch_.append(rendering->record(i));
            else
                fileFormatter_->appendRecord(batch_, envelope.eventlog(i));
            added(item, i, batch_.size());
        }
    }
    if (stopping() && !batchEnds_.empty()) return whole;
    if (!writeBatch()) return failed();
    return runItems_.size();
}

bool ActionThreadTextFile::noneProcessed(const QueuedEnvelope& item) {
    const auto& flags = item.processed();
    return std::find(flags.begin(), flags.end(), true) == flags.end();
}

bool ActionThreadTextFile::allProcessed(const QueuedEnvelope& item) {
    for (int i = 0; i < item.envelope().eventlog_size(); ++i)
        if (!isProcessed(item, i)) return false;
    return true;
}

void ActionThreadTextFile::disconnect() {
    if (!passOpen_) return;
    passOpen_ = false;
    // The reason a failed pass gives (logged after this) stays the records' own.
    const std::string passError = lastError_;
    if (textType_ == 1 && !probing_ && !appendWhole(htmlFooter_)) {
        log_.logText(logging::kLogError, kDisconnect, "Unable to append data to file", failedWrite());
        lastError_ = passError;
    }
    // A pass that failed leaves nothing open: the next one starts from the name again.
    if (probing_ || connectionLost_ || !lastError_.empty()) closeFiles();
}

}  // namespace dorvane::velmora::collector
