/*
 * Saves chunks that were queued but never decoded to one file at a stop, and queues them again at
 * the next start. keepUndecodedChunks empties the queue through takeUndecoded and puts the records
 * of a fully readable earlier file in front of them. It then writes the result through
 * writeRawPacketFile, which fills a ".new" file and renames it over the old one. replayKeptChunks
 * reads the file through readRawPacketFile, passes each record to addKeptPacket, adds one close
 * marker per connection key, and then removes the file or moves it aside.
 */
#include "collector/ingest/raw_packet_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/debug_names.h"
#include "common/logging.h"
#include "platform/win32/environment.h"
#include "platform/win32/file.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector">;
// Only the first kMagicLength bytes are written and compared; the array's trailing null never
// reaches the file.
constexpr char kMagic[] = "VLRAWPK1";
constexpr size_t kMagicLength = 8;
constexpr std::string_view kKeepFunction = Names::of<"keepUndecodedChunks">;
constexpr std::string_view kReplayFunction = Names::of<"replayKeptChunks">;
// A key is "address:port"; anything longer is not ours.
constexpr uint32_t kMaxKeyLength = 1024;

// Appends `value` in big-endian order: 300 becomes the bytes 00 00 01 2C.
void putLength(std::string& out, uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// False on a short read, leaving `value` unchanged.
bool getLength(std::FILE* file, uint32_t& value) {
    uint8_t bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    value = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    return true;
}

// Environment references are expanded in the joined path, so `directory` may contain them.
std::string pathIn(const std::string& directory) {
    return win32::expandEnvironmentString(directory + "/" + kRawPacketFileName);
}
}  // namespace

// Every byte goes to path + ".new", opened with no sharing and truncated if one is left over. Only
// after every write and the close succeed is it renamed over `path`, so any failure leaves `path`
// untouched and removes the ".new" file.
bool writeRawPacketFile(const std::string& path, const std::vector<RawPacket>& packets) {
    const std::string partial = path + ".new";
    // The chunks are agents' data, as the backup files' records: for the service's user alone.
    win32::HANDLE file =
        win32::CreateFileA(partial.c_str(), win32::GENERIC_WRITE, 0, win32::ownerOnlySecurity(),
                           win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) return false;
    // A size of zero succeeds without a call, because a close marker carries no data.
    auto put = [file](const void* bytes, size_t size) {
        uint32_t wrote = 0;
        return size == 0 || win32::WriteFile(file, bytes, uint32_t(size), &wrote, nullptr);
    };
    bool ok = put(kMagic, kMagicLength);
    for (const RawPacket& packet : packets) {
        if (!ok) break;
        // The head is built in memory so that one write carries kind, key length, key and data
        // length. A key "a:1" with 5 data bytes gives 1 + 4 + 3 + 4 = 12 head bytes, then the 5
        // data bytes.
        std::string head(1, packet.closed ? '\1' : '\0');
        putLength(head, uint32_t(packet.connectionKey.size()));
        head += packet.connectionKey;
        putLength(head, uint32_t(packet.data.size()));
        ok = put(head.data(), head.size()) && put(packet.data.data(), packet.data.size());
    }
    // CloseHandle runs first so the handle is closed even after a failed write.
    ok = win32::CloseHandle(file) && ok;
    std::error_code error;
    if (ok) std::filesystem::rename(partial, path, error);
    if (!ok || error) {
        std::filesystem::remove(partial, error);
        return false;
    }
    return true;
}

// Appends to `packets` without clearing it. A missing file, a short header or a wrong marker
// returns false with nothing added.
bool readRawPacketFile(const std::string& path, std::vector<RawPacket>& packets) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char magic[kMagicLength];
    bool ok = std::fread(magic, 1, kMagicLength, file) == kMagicLength &&
              std::memcmp(magic, kMagic, kMagicLength) == 0;
    std::error_code error;
    // The file's size caps each data length, so a damaged length field cannot make the resize
    // below ask for more than the file holds.
    const uint64_t fileSize = std::filesystem::file_size(path, error);
    while (ok) {
        const int kind = std::fgetc(file);
        // Only an end of file exactly at a record boundary leaves ok true.
        if (kind == EOF) break;  // the clean end
        RawPacket packet;
        uint32_t keyLength = 0, dataLength = 0;
        ok = (kind == 0 || kind == 1) && getLength(file, keyLength) && keyLength <= kMaxKeyLength;
        if (!ok) break;
        packet.connectionKey.resize(keyLength);
        ok = std::fread(packet.connectionKey.data(), 1, keyLength, file) == keyLength &&
             getLength(file, dataLength) && dataLength <= fileSize && (kind == 0 || dataLength == 0);
        if (!ok) break;
        packet.data.resize(dataLength);
        ok = std::fread(packet.data.data(), 1, dataLength, file) == dataLength;
        if (!ok) break;
        packet.closed = kind == 1;
        packets.push_back(std::move(packet));
    }
    std::fclose(file);
    return ok;
}

// The queue is emptied in any case, but only data chunks are counted. A stop with close markers
// alone writes nothing and drops them. The count returned excludes an earlier file's chunks.
size_t keepUndecodedChunks(QueueBuffer& queue, const std::string& directory, logging::LoggingFile& log) {
    std::vector<RawPacket> packets = queue.takeUndecoded();
    size_t chunks = 0;
    for (const RawPacket& packet : packets)
        if (!packet.closed) ++chunks;
    if (chunks == 0) return 0;
    const std::string path = pathIn(directory);
    std::error_code error;
    // A failure here is not checked; it shows up as the write below failing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::vector<RawPacket> earlier;
    // A file the last start could not read completely is kept in front: its chunks came first.
    if (std::filesystem::exists(path) && readRawPacketFile(path, earlier) && !earlier.empty()) {
        earlier.insert(earlier.end(), std::make_move_iterator(packets.begin()),
                       std::make_move_iterator(packets.end()));
        packets.swap(earlier);
    }
    // The records were already taken from the queue, so a failed write loses them.
    if (!writeRawPacketFile(path, packets)) {
        log.logTextNumber(logging::kLogError, kKeepFunction, "Unable to keep undecoded chunks, lost", path,
                          int32_t(chunks));
        return 0;
    }
    log.logTextNumber(logging::kLogError, kKeepFunction, "Undecoded chunks kept for the next start", path,
                      int32_t(chunks));
    logging::Logging eventLog("Velmora Collector");
    eventLog.reportEvent(logging::EventId::RawPacketsKept, logging::kSeverityWarning,
                         {uint32_t(chunks), path});
    return chunks;
}

// An error from exists counts as no file. Returns the data chunks queued; markers are not counted.
size_t replayKeptChunks(QueueBuffer& queue, const std::string& directory, logging::LoggingFile& log) {
    const std::string path = pathIn(directory);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return 0;
    std::vector<RawPacket> packets;
    // A damaged file's readable records are still queued.
    const bool whole = readRawPacketFile(path, packets);
    size_t chunks = 0;
    // The set yields one marker per distinct key, in sorted order, after all of the file's
    // records.
    std::set<std::string> keys;
    for (RawPacket& packet : packets) {
        keys.insert(packet.connectionKey);
        if (!packet.closed) ++chunks;
        queue.addKeptPacket(std::move(packet));
    }
    // Those connections ended with the last run: their unfinished frames end here too.
    for (const std::string& key : keys) {
        RawPacket marker;
        marker.connectionKey = key;
        marker.closed = true;
        queue.addKeptPacket(std::move(marker));
    }
    if (whole) {
        std::filesystem::remove(path, error);
        log.logTextNumber(logging::kLogError, kReplayFunction,
                          "Chunks kept at the last stop queued for decoding", path, int32_t(chunks));
    } else {
        std::filesystem::rename(path, path + ".damaged", error);
        log.logTextNumber(logging::kLogError, kReplayFunction,
                          "Kept chunk file damaged, the rest of it is lost; file kept as", path + ".damaged",
                          int32_t(chunks));
    }
    return chunks;
}

}  // namespace dorvane::velmora::collector
