#include "collector/ingest/packet_parser.h"

#include <google/protobuf/stubs/logging.h>

#include <cerrno>
#include <cstdio>

#include "collector/formatters/variable_expansion.h"
#include "platform/win32/clock.h"
#include "platform/win32/environment.h"

namespace dorvane::velmora::collector {

namespace {
constexpr const char* kExtractFunction =
    "dorvane::velmora::collector::PacketParser::extractCompleteDataObjects";
constexpr const char* kDumpFunction = "dorvane::velmora::collector::PacketParser::dumpToFile";
constexpr uint32_t kEventUndecodable = 140;
constexpr uint32_t kEventUnrecognized = 141;
constexpr uint32_t kEventPartial = 143;

void setDefaultExpiry(PBData& envelope) {
    if (!envelope.has_timestampexpire())
        envelope.set_timestampexpire(win32::time64() + PacketParser::kDefaultExpirySeconds);
}
}  // namespace

PacketParser::PacketParser(logging::LoggingFile& log) : log_(log), eventLog_("Velmora Collector") {}

PacketParser::~PacketParser() {
    log_.logNumber(1, "dorvane::velmora::collector::PacketParser::~PacketParser", "Bytes Left", bytesLeft_);
}

void PacketParser::setDumpDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(directoryLock_);
    dumpDirectory_ = directory;
}

std::string PacketParser::dumpDirectory() const {
    std::lock_guard<std::mutex> guard(directoryLock_);
    return dumpDirectory_;
}

std::string PacketParser::dumpToFile(const uint8_t* data, int32_t length, const std::string& connectionKey) {
    std::string key = connectionKey;
    for (char& c : key)
        if (c == '.' || c == ':') c = '-';
    std::string path = dumpDirectory() + "/vl_collector_$YEAR_$MONTH_$DAY_$HOUR_$MINUTE_" + key + ".dump";
    path = win32::expandEnvironmentString(expandDateVariables(path));
    // Binary: the dump holds exactly the bytes received.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        log_.logNumber(1, kDumpFunction, "Unable to open temp file to dump invalid packet(s)", errno);
        return path;
    }
    if (length > 0) std::fwrite(data, 1, size_t(length), file);
    std::fwrite("#\n", 1, 2, file);
    std::fclose(file);
    return path;
}

void PacketParser::dumpUnrecognized(const uint8_t* data, int32_t length, const std::string& connectionKey) {
    log_.logNumber(1, kExtractFunction, "Invalid data stream encountered, dumping to temp file", length);
    const std::string path = dumpToFile(data, length, connectionKey);
    logging::ReportScope scope(eventLog_);
    eventLog_.addNumber(uint32_t(length));
    eventLog_.addString(path);
    eventLog_.addString("15");
    eventLog_.report(kEventUnrecognized, logging::kSeverityWarning, 900, 0);
}

bool PacketParser::parsePayload(const uint8_t* position, int32_t left, const std::string& connectionKey,
                                PBData& envelope) {
    const int size = static_cast<int>(payload_.size());
    if (envelope.ParseFromArray(payload_.data(), size)) {
        setDefaultExpiry(envelope);
        return true;
    }
    const int64_t packetSize = int64_t(frameSize());
    if (payload_.size() < kPartialParseLimit) {
        int parsed = 0;
        {
            google::protobuf::LogSilencer silence;
            for (int n = size - 1; n >= 1; --n) {
                envelope.Clear();
                if (envelope.ParseFromArray(payload_.data(), n)) {
                    parsed = n;
                    break;
                }
            }
        }
        if (parsed > 0) {
            const std::string path = dumpToFile(position, left, connectionKey);
            log_.logTextNumber(1, kExtractFunction,
                               "Packet could only be partially parsed, dumping to temp file", connectionKey,
                               size);
            log_.logNumber(1, kExtractFunction, "Decoder packet size", int32_t(packetSize));
            log_.logNumber(1, kExtractFunction, "Bytes parsed successfully", parsed);
            log_.logNumber(1, kExtractFunction, "Bytes left", left);
            logging::ReportScope scope(eventLog_);
            eventLog_.addNumber(uint32_t(parsed));
            eventLog_.addNumber(uint32_t(packetSize));
            eventLog_.addString(path);
            eventLog_.addString("30");
            eventLog_.report(kEventPartial, logging::kSeverityWarning, 1800, 0);
            // The partial envelope is delivered like any other, so it must also expire rather than be dropped
            // at its first failed delivery.
            setDefaultExpiry(envelope);
            return true;
        }
    }
    const std::string path = dumpToFile(position, left, connectionKey);
    log_.logTextNumber(1, kExtractFunction, "Unable to parse packet, dumping to temp file", connectionKey,
                       size);
    log_.logNumber(1, kExtractFunction, "Decoder packet size", int32_t(packetSize));
    log_.logNumber(1, kExtractFunction, "Bytes left", left);
    logging::ReportScope scope(eventLog_);
    eventLog_.addNumber(uint32_t(packetSize));
    eventLog_.addString(path);
    eventLog_.addString("30");
    eventLog_.report(kEventUndecodable, logging::kSeverityWarning, 1800, 0);
    return false;
}

std::vector<PBData> PacketParser::extractCompleteDataObjects(const uint8_t* data, int32_t length,
                                                             const std::string& connectionKey) {
    std::vector<PBData> result;
    remainingData_.clear();
    bytesLeft_ = length > 0 ? length : 0;
    const uint8_t* position = data;
    while (bytesLeft_ > 0) {
        if (position[0] != kVersion) {
            dumpUnrecognized(position, bytesLeft_, connectionKey);
            bytesLeft_ = 0;
            break;
        }
        resetFrameState();
        decodeHeader(position, bytesLeft_, false);
        if (!headerValid_ && bytesLeft_ >= kHeaderLength) {
            // Identifier or sizes are impossible: where the next frame starts is unknown.
            dumpUnrecognized(position, bytesLeft_, connectionKey);
            bytesLeft_ = 0;
            break;
        }
        const uint64_t size = frameSize();
        if (!headerValid_ || uint64_t(bytesLeft_) < size) {
            // Incomplete: kept by the caller until the connection's next chunk.
            remainingData_.assign(position, position + bytesLeft_);
            break;
        }
        if (!packetValid_) {
            // A whole frame with a wrong checksum: its size is trustworthy, so skip just this frame.
            const std::string path = dumpToFile(position, int32_t(size), connectionKey);
            log_.logTextNumber(1, kExtractFunction, "Packet checksum mismatch, dumping to temp file",
                               connectionKey, int32_t(size));
            logging::ReportScope scope(eventLog_);
            eventLog_.addNumber(uint32_t(size));
            eventLog_.addString(path);
            eventLog_.addString("30");
            eventLog_.report(kEventUndecodable, logging::kSeverityWarning, 1800, 0);
        } else {
            extractPayload(position, int32_t(headerLength_ + payloadLength_));
            PBData envelope;
            if (parsePayload(position, bytesLeft_, connectionKey, envelope))
                result.push_back(std::move(envelope));
        }
        bytesLeft_ -= int32_t(size);
        if (bytesLeft_ > 0) position += size;
    }
    if (bytesLeft_ <= 0) {
        bytesLeft_ = 0;
        remainingData_.clear();
    }
    return result;
}

}  // namespace dorvane::velmora::collector
