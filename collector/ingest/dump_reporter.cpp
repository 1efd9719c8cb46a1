#include "collector/ingest/dump_reporter.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "collector/formatters/variable_expansion.h"
#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/string_helpers.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::DumpReporter">;
constexpr std::string_view kDumpFunction = Names::of<"dump">;
constexpr std::string_view kRoomFunction = Names::of<"makeRoom">;
constexpr size_t kSeparatorBytes = 2;  // "#\n"

bool isDumpFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.starts_with("vl_collector_") && name.ends_with(".dump");
}
}  // namespace

// Until the settings name the folder, dumps go to the collector's default temporary folder, never to the root.
DumpReporter::DumpReporter(logging::LoggingFile& log)
    : log_(log), eventLog_("Velmora Collector"), dumpDirectory_(qstringToLocal8Bit(collectorTempDirectory)) {}

void DumpReporter::setDumpDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(directoryLock_);
    dumpDirectory_ = directory;
}

std::string DumpReporter::dumpDirectory() const {
    std::lock_guard<std::mutex> guard(directoryLock_);
    return dumpDirectory_;
}

void DumpReporter::makeRoom(const std::string& directory, uint64_t incoming) {
    namespace fs = std::filesystem;
    // The folder is listed only when it is new to us or the running total says the bound is near: a stream
    // of small bad frames must not cost a listing each.
    if (directory == scannedDirectory_ && knownBytes_ + incoming <= maxDumpBytes_) {
        knownBytes_ += incoming;
        return;
    }
    scannedDirectory_ = directory;
    struct Dump {
        fs::path path;
        fs::file_time_type written;
        uint64_t size;
    };
    std::vector<Dump> dumps;
    uint64_t total = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory.empty() ? "." : directory, error), end; !error && it != end;
         it.increment(error)) {
        if (!isDumpFile(it->path()) || !it->is_regular_file(error)) continue;
        Dump d{it->path(), it->last_write_time(error), it->file_size(error)};
        if (error) continue;
        total += d.size;
        dumps.push_back(std::move(d));
    }
    knownBytes_ = total + incoming;
    if (total + incoming <= maxDumpBytes_) return;
    std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    for (const Dump& d : dumps) {
        if (total + incoming <= maxDumpBytes_) break;
        log_.logTextNumber(logging::kLogError, kRoomFunction,
                           "Dump files over their bound, deleting the oldest", d.path.string(),
                           int32_t(std::min<uint64_t>(d.size, INT32_MAX)));
        if (fs::remove(d.path, error)) total -= d.size;
    }
    knownBytes_ = total + incoming;
}

std::string DumpReporter::dump(const uint8_t* data, size_t length, const std::string& connectionKey) {
    std::string key = connectionKey;
    for (char& c : key)
        if (c == '.' || c == ':') c = '-';
    // The date variables are replaced in the file's name alone: across a long folder their bound would cut
    // the path inside the folder's name, and the dump would land beside the folder.
    const std::string directory = win32::expandEnvironmentString(dumpDirectory());
    const std::string path =
        directory + "/" + expandFileName("vl_collector_$YEAR_$MONTH_$DAY_$HOUR_$MINUTE_" + key + ".dump");
    const uint64_t incoming = uint64_t(length) + kSeparatorBytes;
    // One dump at a time: the bound holds for every lane's dumps together, and no lane deletes a file
    // another is writing.
    std::lock_guard<std::mutex> guard(dumpLock_);
    if (incoming > maxDumpBytes_) {
        // Larger than every dump together may be: nothing of it is kept.
        log_.logTextNumber(logging::kLogError, kDumpFunction, "Data too large to dump, not kept",
                           connectionKey, int32_t(std::min<size_t>(length, INT32_MAX)));
        return path;
    }
    makeRoom(directory, incoming);
    // The dump holds exactly the bytes received, each write appended at the end; agents' data, for the
    // service's user alone.
    win32::HANDLE file = win32::CreateFileA(path.c_str(), win32::FILE_APPEND_DATA, win32::FILE_SHARE_READ,
                                            win32::ownerOnlySecurity(), win32::OPEN_ALWAYS,
                                            win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
        log_.logNumber(logging::kLogError, kDumpFunction,
                       "Unable to open temp file to dump invalid packet(s)", int32_t(win32::GetLastError()));
        return path;
    }
    uint32_t wrote = 0;
    bool ok = true;
    for (size_t done = 0; ok && done < length; done += wrote)
        ok = win32::WriteFile(file, data + done, uint32_t(std::min<size_t>(length - done, UINT32_MAX)),
                              &wrote, nullptr);
    if (ok) ok = win32::WriteFile(file, "#\n", kSeparatorBytes, &wrote, nullptr);
    // The dump is a copy for inspection: the bytes were reported as undecodable whether or not it is whole.
    if (!ok)
        log_.logTextNumber(logging::kLogError, kDumpFunction, "Unable to write the dump of invalid packet(s)",
                           path, int32_t(win32::GetLastError()));
    win32::CloseHandle(file);
    return path;
}

void DumpReporter::reportUndecodable(uint64_t bytes, const std::string& path) {
    eventLog_.reportEvent(logging::EventId::PacketUndecodable, logging::kSeverityWarning,
                          {uint32_t(bytes), path, "30"}, {1800, 0});
}

void DumpReporter::reportUnrecognized(uint64_t bytes, const std::string& path) {
    eventLog_.reportEvent(logging::EventId::PacketUnrecognized, logging::kSeverityWarning,
                          {uint32_t(bytes), path, "15"}, {900, 0});
}

void DumpReporter::reportPartial(uint64_t parsedBytes, uint64_t frameBytes, const std::string& path) {
    eventLog_.reportEvent(logging::EventId::PacketPartlyDecoded, logging::kSeverityWarning,
                          {uint32_t(parsedBytes), uint32_t(frameBytes), path, "30"}, {1800, 0});
}

}  // namespace dorvane::velmora::collector
