#include "collector/actions/action_thread_text_file.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/formatters/event_formatter_html.h"
#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "collector/formatters/variable_expansion.h"
#include "common/debug_names.h"
#include "common/string_helpers.h"
#include "common/win32_error_text.h"
#include "libs/protocol/event_log_helpers.h"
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
        // A pass ends with disconnect; a file still open here belongs to a pass that never ended.
        if (outputFile_ != nullptr) disconnect();
        fileFormatter_.reset();
    }
    log_.log(logging::kLogWarning, Names::of<"~ActionThreadTextFile">, "Destroyed");
}

void ActionThreadTextFile::settingsApplied() {
    selectFormatter();
    log_.log(logging::kLogWarning, Names::of<"settingsApplied">, "Config updated");
}

void ActionThreadTextFile::selectFormatter() {
    win32::CriticalSectionLock guard(&configLock_);
    const configuration::ActionTextFile* settings = actionConfig_.textFileSettings.get();
    fileName_ = settings != nullptr ? qstringToUtf8(settings->TextFilename) : std::string();
    fileFormatter_.reset();
    textType_ = settings != nullptr ? settings->TextType : -1;
    switch (textType_) {
        case 0:
            fileFormatter_ = std::make_unique<EventFormatterPlaintext>(false);
            break;
        case 1:
            fileFormatter_ = std::make_unique<EventFormatterHtmlLegacy>(false);
            htmlHeader_ =
                htmlLegacyHeader(settings->htmlSettings.charset, std::string(), settings->htmlSettings.font,
                                 settings->htmlSettings.fontSize, true);
            htmlFooter_ = htmlLegacyFooter(std::string(), std::string());
            break;
        case 2:
            fileFormatter_ = std::make_unique<EventFormatterCSV>(qstringToUtf8(settings->FileDelimiter));
            break;
        default:
            break;
    }
}

bool ActionThreadTextFile::connect() {
    if (outputFile_ == nullptr) {
        // Every delivering pass opens and closes the file: routine notes, kept out of the quiet levels.
        log_.log(logging::kLogInfo, kConnect, "Opening file");
        // "%VELMORA_HOME%" and other environment names in the setting point below the installation directory.
        const std::string path = expandDateVariables(win32::expandEnvironmentString(fileName_));
        // Read and append, created when missing: every write lands at the end of the file, whoever else
        // appends to it, without a seek of its own. The bytes on disk are exactly those the formatter made,
        // and every write goes to the file at once (see appendWholeRecords): nothing waits in a buffer.
        win32::HANDLE file = win32::CreateFileA(path.c_str(), win32::GENERIC_READ | win32::FILE_APPEND_DATA,
                                                win32::FILE_SHARE_READ, nullptr, win32::OPEN_ALWAYS,
                                                win32::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == win32::INVALID_HANDLE_VALUE) {
            const uint32_t error = win32::GetLastError();
            lastError_ = path + ": " + win32ErrorText(error);
            log_.logNumber(logging::kLogError, kConnect, "Unable to create/open file", int32_t(error));
            return false;
        }
        outputFile_ = file;
        log_.logNumber(logging::kLogInfo, kConnect, "File opened successfully", 0);
        if (!probing_ && path != wholeLinesPath_) {
            cutToLastWholeLine();
            wholeLinesPath_ = path;
        }
    }
    if (textType_ == 1 && !probing_) prepareHtmlFile();
    return true;
}

void ActionThreadTextFile::cutToLastWholeLine() {
    int64_t size = 0;
    if (!win32::GetFileSizeEx(outputFile_, &size) || size == 0) return;
    // Every record ends in a line break; a file that does not was cut short by a crash in the middle of a
    // write, and the next record must not continue that half line. Searched backwards, a piece at a time.
    char piece[4096];
    int64_t end = size;
    while (end > 0) {
        const int64_t from = std::max<int64_t>(0, end - int64_t(sizeof piece));
        uint32_t got = 0;
        if (!win32::SetFilePointerEx(outputFile_, from, nullptr, win32::FILE_BEGIN) ||
            !win32::ReadFile(outputFile_, piece, uint32_t(end - from), &got, nullptr) ||
            got != uint32_t(end - from))
            return;
        if (end == size && piece[got - 1] == '\n') return;  // the file ends whole
        const char* last = static_cast<const char*>(memrchr(piece, '\n', got));
        if (last != nullptr) {
            end = from + (last - piece) + 1;
            break;
        }
        end = from;
    }
    if (win32::SetFilePointerEx(outputFile_, end, nullptr, win32::FILE_BEGIN) &&
        win32::SetEndOfFile(outputFile_))
        log_.logNumber(logging::kLogError, kConnect,
                       "File ended in a partial record, cut back to its last line",
                       int32_t(std::min<int64_t>(size - end, INT32_MAX)));
    else
        log_.logText(logging::kLogError, kConnect, "Unable to cut back a partial record",
                     win32ErrorText(win32::GetLastError()));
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
        log_.logText(logging::kLogError, kConnect, "Unable to append data to file", lastError_);
}

bool ActionThreadTextFile::appendWhole(const std::string& bytes) {
    return appendWholeRecords(bytes, {bytes.size()}) == 1;
}

size_t ActionThreadTextFile::appendWholeRecords(const std::string& bytes, const std::vector<size_t>& ends) {
    // The file is open for appending: every write lands at its end.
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
                     win32ErrorText(win32::GetLastError()));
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
    auto failed = [&] {
        // The next record would fail alike: the pass ends here, and its reason is logged once for it. A
        // write cut short may still have completed the items after `whole`.
        log_.logText(logging::kLogWarning, kProcessItem, "Unable to append data to file", lastError_);
        connectionLost_ = true;
        while (whole < runItems_.size() && allProcessed(*runItems_[whole])) ++whole;
        return whole;
    };
    for (size_t n = 0; n < runItems_.size(); ++n) {
        QueuedEnvelope& item = *runItems_[n];
        const PBData& envelope = item.envelope();
        for (int i = 0; i < envelope.eventlog_size(); ++i) {
            if (isProcessed(item, i)) continue;
            if (batch_.size() >= kBatchBytes) {
                if (stopping()) return whole;
                if (!writeBatch()) return failed();
                whole = n;
            }
            const PBEventLog& record = envelope.eventlog(i);
            fileFormatter_->setEvent(record);
            fileFormatter_->appendEvent(batch_);
            batchEnds_.push_back(batch_.size());
            batchRecords_.emplace_back(&item, i);
            log_.logNumber(logging::kLogTrace, kProcessItem, "Write event",
                           static_cast<int32_t>(record.eventnumber()));
        }
    }
    if (stopping() && !batchEnds_.empty()) return whole;
    if (!writeBatch()) return failed();
    return runItems_.size();
}

bool ActionThreadTextFile::allProcessed(const QueuedEnvelope& item) {
    for (int i = 0; i < item.envelope().eventlog_size(); ++i)
        if (!isProcessed(item, i)) return false;
    return true;
}

void ActionThreadTextFile::disconnect() {
    if (outputFile_ == nullptr) return;
    if (textType_ == 1 && !probing_ && !appendWhole(htmlFooter_))
        log_.logText(logging::kLogError, kDisconnect, "Unable to append data to file", lastError_);
    win32::CloseHandle(outputFile_);
    outputFile_ = nullptr;
    log_.log(logging::kLogInfo, kDisconnect, "Close file handle");
}

}  // namespace dorvane::velmora::collector
