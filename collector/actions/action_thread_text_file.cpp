#include "collector/actions/action_thread_text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collector/formatters/event_formatter_csv.h"
#include "collector/formatters/event_formatter_html.h"
#include "collector/formatters/event_formatter_html_legacy.h"
#include "collector/formatters/event_formatter_plaintext.h"
#include "collector/formatters/variable_expansion.h"
#include "common/debug_names.h"
#include "common/string_helpers.h"
#include "libs/protocol/event_log_helpers.h"
#include "libs/protocol/queued_envelope.h"
#include "platform/win32/environment.h"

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
        log_.log(logging::kLogWarning, kConnect, "Opening file");
        // "%VELMORA_HOME%" and other environment names in the setting point below the installation directory.
        const std::string path = expandDateVariables(win32::expandEnvironmentString(fileName_));
        // Binary mode: the bytes on disk are exactly those the formatter made.
        outputFile_ = path.empty() ? nullptr : std::fopen(path.c_str(), "a+b");
        const int error = outputFile_ != nullptr ? 0 : (path.empty() ? ENOENT : errno);
        if (outputFile_ == nullptr) {
            lastError_ = path + ": " + std::strerror(error);
            log_.logNumber(logging::kLogError, kConnect, "Unable to create/open file", error);
            return false;
        }
        // Every write goes to the file at once (see appendWhole): nothing waits in a buffer.
        std::setvbuf(outputFile_, nullptr, _IONBF, 0);
        log_.logNumber(logging::kLogInfo, kConnect, "File opened successfully", error);
    }
    if (textType_ == 1 && !probing_) prepareHtmlFile();
    return true;
}

void ActionThreadTextFile::prepareHtmlFile() {
    char start[kHeaderCompareLength + 1] = {};
    std::rewind(outputFile_);
    const size_t got = std::fread(start, 1, kHeaderCompareLength, outputFile_);
    const std::string head = htmlHeader_.substr(0, kHeaderCompareLength);
    // Appending after a read needs a positioning call in between; every write lands at the end anyway.
    std::fseek(outputFile_, 0, SEEK_END);
    if (got == head.size() && std::memcmp(start, head.data(), got) == 0) return;
    if (!appendWhole(htmlHeader_))
        log_.logText(logging::kLogError, kConnect, "Unable to append data to file", lastError_);
}

bool ActionThreadTextFile::appendWhole(const std::string& bytes) {
    return appendWholeRecords(bytes, {bytes.size()}) == 1;
}

size_t ActionThreadTextFile::appendWholeRecords(const std::string& bytes, const std::vector<size_t>& ends) {
    const int fd = fileno(outputFile_);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        lastError_ = std::strerror(errno);
        return 0;
    }
    size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            error = wrote < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(wrote);
    }
    if (done == bytes.size()) return ends.size();
    lastError_ = std::strerror(error);
    size_t kept = 0;
    while (kept < ends.size() && ends[kept] <= done) ++kept;
    const size_t keptBytes = kept > 0 ? ends[kept - 1] : 0;
    // The file ended with a whole record before this write: it ends with one again, the last one written
    // whole, so that neither a later write nor a reader ever meets half a record.
    if (done > keptBytes && ::ftruncate(fd, info.st_size + off_t(keptBytes)) != 0)
        log_.logText(logging::kLogError, kProcessItem, "Unable to cut back a partial record",
                     std::strerror(errno));
    return kept;
}

bool ActionThreadTextFile::processItem(QueuedEnvelope& item) {
    const PBData& envelope = item.envelope();
    if (fileFormatter_ == nullptr) {
        if (envelope.eventlog_size() > 0)
            log_.logNumber(logging::kLogError, kProcessItem, "No layout for this text type, nothing written",
                           textType_);
        return envelope.eventlog_size() == 0;
    }
    // The records not yet in the file go out in batches of about kBatchBytes, one write each; a record
    // counts only once it is in the file whole.
    batch_.clear();
    batchEnds_.clear();
    batchIndexes_.clear();
    auto writeBatch = [&] {
        const size_t kept = batchEnds_.empty() ? 0 : appendWholeRecords(batch_, batchEnds_);
        for (size_t k = 0; k < kept; ++k) markProcessed(item, batchIndexes_[k]);
        deliveredCount_ += kept;
        const bool whole = kept == batchEnds_.size();
        batch_.clear();
        batchEnds_.clear();
        batchIndexes_.clear();
        return whole;
    };
    for (int i = 0; i < envelope.eventlog_size(); ++i) {
        if (isProcessed(item, i)) continue;
        const PBEventLog& record = envelope.eventlog(i);
        fileFormatter_->setEvent(record);
        fileFormatter_->appendEvent(batch_);
        batchEnds_.push_back(batch_.size());
        batchIndexes_.push_back(i);
        log_.logNumber(logging::kLogTrace, kProcessItem, "Write event",
                       static_cast<int32_t>(record.eventnumber()));
        if (batch_.size() < kBatchBytes && i + 1 < envelope.eventlog_size()) continue;
        if (stopping()) return false;
        if (!writeBatch()) {
            // The next record would fail alike: the pass ends here, and its reason is logged once for it.
            log_.logText(logging::kLogWarning, kProcessItem, "Unable to append data to file", lastError_);
            connectionLost_ = true;
            return false;
        }
    }
    if (stopping() && !batchEnds_.empty()) return false;
    if (!writeBatch()) {
        log_.logText(logging::kLogWarning, kProcessItem, "Unable to append data to file", lastError_);
        connectionLost_ = true;
        return false;
    }
    return true;
}

void ActionThreadTextFile::disconnect() {
    if (outputFile_ == nullptr) return;
    if (textType_ == 1 && !probing_ && !appendWhole(htmlFooter_))
        log_.logText(logging::kLogError, kDisconnect, "Unable to append data to file", lastError_);
    std::fclose(outputFile_);
    outputFile_ = nullptr;
    log_.log(logging::kLogError, kDisconnect, "Close file handle");
}

}  // namespace dorvane::velmora::collector
