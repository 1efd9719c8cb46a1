#include "collector/ingest/packet_parser.h"

#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstring>

#include "collector/ingest/parsable_prefix.h"
#include "common/debug_names.h"
#include "libs/protocol/envelope_pool.h"
#include "libs/protocol/zlib_buffer.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::PacketParser">;
constexpr std::string_view kExtractFunction = Names::of<"extractCompleteDataObjects">;
// At most this many envelopes are reserved ahead for one chunk (a chunk of small frames grows past it).
constexpr uint64_t kReserveLimit = 256;

void setDefaultExpiry(PBData& envelope) {
    if (!envelope.has_timestampexpire())
        envelope.set_timestampexpire(win32::time64() + PacketParser::kDefaultExpirySeconds);
}

int32_t clampInt(uint64_t value) { return int32_t(std::min<uint64_t>(value, INT32_MAX)); }

// Each thread that decodes frames for the helpers keeps its own inflater.
Inflater& threadInflater() {
    thread_local Inflater inflater;
    return inflater;
}
}  // namespace

PacketParser::PacketParser(logging::LoggingFile& log)
    : log_(log), ownDumps_(std::make_unique<DumpReporter>(log)), dumps_(*ownDumps_) {}

PacketParser::PacketParser(logging::LoggingFile& log, DumpReporter& dumps) : log_(log), dumps_(dumps) {}

void PacketParser::noteUndecodable(const uint8_t* frame, uint64_t frameSize,
                                   const std::string& connectionKey) {
    const std::string path = dumps_.dump(frame, frameSize, connectionKey);
    if (pending_.undecodablePath.empty()) pending_.undecodablePath = path;
    pending_.undecodableBytes += frameSize;
}

void PacketParser::dumpUnrecognized(const uint8_t* data, size_t length, const std::string& connectionKey) {
    log_.logNumber(logging::kLogError, kExtractFunction,
                   "Invalid data stream encountered, dumping to temp file", clampInt(length));
    const std::string path = dumps_.dump(data, length, connectionKey);
    if (pending_.unrecognizedPath.empty()) pending_.unrecognizedPath = path;
    pending_.unrecognizedBytes += length;
}

void PacketParser::finishChunk() {
    if (pending_.undecodableBytes > 0)
        dumps_.reportUndecodable(pending_.undecodableBytes, pending_.undecodablePath);
    if (pending_.unrecognizedBytes > 0)
        dumps_.reportUnrecognized(pending_.unrecognizedBytes, pending_.unrecognizedPath);
    if (pending_.partialFrame > 0)
        dumps_.reportPartial(pending_.partialParsed, pending_.partialFrame, pending_.partialPath);
    pending_ = PendingReports{};
}

bool PacketParser::parsePayload(const uint8_t* payload, size_t size, const uint8_t* frame, uint64_t frameSize,
                                const std::string& connectionKey, PBData& envelope) {
    if (size <= size_t(INT_MAX) && envelope.ParseFromArray(payload, int(size))) {
        setDefaultExpiry(envelope);
        return true;
    }
    if (size < kPartialParseLimit) {
        int parsed = 0;
        {
            google::protobuf::LogSilencer silence;
            parsed = int(longestParsablePrefix(payload, size, envelope));
        }
        if (parsed > 0) {
            const std::string path = dumps_.dump(frame, frameSize, connectionKey);
            log_.logTextNumber(logging::kLogError, kExtractFunction,
                               "Packet could only be partially parsed, dumping to temp file", connectionKey,
                               int32_t(size));
            log_.logNumber(logging::kLogError, kExtractFunction, "Decoder packet size", clampInt(frameSize));
            log_.logNumber(logging::kLogError, kExtractFunction, "Bytes parsed successfully", parsed);
            if (pending_.partialFrame == 0) {
                pending_.partialParsed = uint64_t(parsed);
                pending_.partialFrame = frameSize;
                pending_.partialPath = path;
            }
            // The partial envelope is delivered like any other, so it must also expire rather than be dropped
            // at its first failed delivery.
            setDefaultExpiry(envelope);
            return true;
        }
    }
    log_.logTextNumber(logging::kLogError, kExtractFunction, "Unable to parse packet, dumping to temp file",
                       connectionKey, clampInt(size));
    log_.logNumber(logging::kLogError, kExtractFunction, "Decoder packet size", clampInt(frameSize));
    noteUndecodable(frame, frameSize, connectionKey);
    return false;
}

bool PacketParser::decodeFrame(const uint8_t* frame, const FrameHeader& header,
                               const std::string& connectionKey, std::vector<PBData>& out,
                               std::vector<DecodedInfo>& decoded) {
    const uint64_t size = header.frameSize();
    if (!PacketEncoderDecoderV1::checksumMatches(frame, header)) {
        // A whole frame with a wrong checksum: its size is trustworthy, so skip just this frame.
        log_.logTextNumber(logging::kLogError, kExtractFunction,
                           "Packet checksum mismatch, dumping to temp file", connectionKey, clampInt(size));
        noteUndecodable(frame, size, connectionKey);
        return true;
    }
    const uint8_t* payload = PacketEncoderDecoderV1::carriedPayload(frame, header);
    size_t payloadSize = header.payloadLength;
    if (header.flags & PacketEncoderDecoderV1::kFlagDeflated) {
        bool large = false;
        // A failed inflate leaves nothing, which then does not parse.
        inflater_.inflate(payload, payloadSize, kWholeInflateLimit, &large);
        if (large) {
            inflater_.trim();
            log_.logTextNumber(logging::kLogDetail, kExtractFunction, "Large packet, decoding it in pieces",
                               connectionKey, clampInt(size));
            largeFrame_ = std::make_unique<LargeFrameDecoder>(connectionKey, frame, header,
                                                              win32::time64() + kDefaultExpirySeconds);
            return false;
        }
        payload = inflater_.view().data();
        payloadSize = inflater_.view().size();
    }
    PBData& envelope = out.emplace_back();
    envelope_pool::takeInto(envelope);
    if (parsePayload(payload, payloadSize, frame, size, connectionKey, envelope))
        decoded.push_back({payloadSize, {}});  // its texts are made by the lane's own dispatch
    else
        out.pop_back();
    inflater_.trim();
    return true;
}

bool PacketParser::decodeClean(const uint8_t* frame, const FrameHeader& header, Inflater& inflater,
                               PBData& envelope, DecodedInfo& info) const {
    if (!PacketEncoderDecoderV1::checksumMatches(frame, header)) return false;
    const uint8_t* payload = PacketEncoderDecoderV1::carriedPayload(frame, header);
    size_t payloadSize = header.payloadLength;
    if (header.flags & PacketEncoderDecoderV1::kFlagDeflated) {
        const bool inflated = inflater.inflate(payload, payloadSize, kWholeInflateLimit);
        if (!inflated) {
            inflater.trim();
            return false;
        }
        payload = inflater.view().data();
        payloadSize = inflater.view().size();
    }
    const bool parsed = payloadSize <= size_t(INT_MAX) && envelope.ParseFromArray(payload, int(payloadSize));
    inflater.trim();
    if (parsed) info = {payloadSize, render(envelope, payloadSize)};
    return parsed;
}

size_t PacketParser::decodeRun(const uint8_t* data, const std::vector<WholeFrame>& run,
                               const std::string& connectionKey, Result& result) {
    std::vector<PBData> decoded(run.size());
    std::vector<DecodedInfo> infos(run.size());
    std::vector<uint8_t> clean(run.size(), 0);
    helpers_->run(run.size(), [&](size_t i) {
        envelope_pool::takeInto(decoded[i]);
        clean[i] = decodeClean(data + run[i].offset, run[i].header, threadInflater(), decoded[i], infos[i]);
    });
    // In stream order, as one thread would have: a frame that is not clean is decoded again by decodeFrame,
    // which dumps and reports it; a large one ends the run and the frames behind it wait for it.
    for (size_t i = 0; i < run.size(); ++i) {
        const size_t end = run[i].offset + size_t(run[i].header.frameSize());
        if (clean[i]) {
            setDefaultExpiry(decoded[i]);
            result.envelopes.push_back(std::move(decoded[i]));
            result.decoded.push_back(std::move(infos[i]));
        } else if (!decodeFrame(data + run[i].offset, run[i].header, connectionKey, result.envelopes,
                                result.decoded)) {
            result.largeFrame = true;
            return end;
        }
    }
    return run.back().offset + size_t(run.back().header.frameSize());
}

void PacketParser::reportUndecodable(const LargeFrameDecoder& decoder) {
    const std::vector<uint8_t>& frame = decoder.frame();
    log_.logTextNumber(logging::kLogError, kExtractFunction, "Unable to parse packet, dumping to temp file",
                       decoder.connectionKey(), clampInt(frame.size()));
    noteUndecodable(frame.data(), frame.size(), decoder.connectionKey());
    finishChunk();
}

size_t PacketParser::findNextFrame(const uint8_t* data, size_t from, size_t length) {
    // A frame starts with the version byte and the identifier: 01 01 6C.
    for (size_t at = from; at < length;) {
        const void* one = std::memchr(data + at, PacketEncoderDecoderV1::kVersion, length - at);
        if (one == nullptr) return length;
        at = size_t(static_cast<const uint8_t*>(one) - data);
        const size_t left = length - at;
        const uint8_t* p = data + at;
        // The bytes end inside what may be a header: its start is kept until more arrive.
        if (left < 3) {
            if (left == 1 || p[1] == 0x01) return at;
            ++at;
            continue;
        }
        if (p[1] != 0x01 || p[2] != 0x6C) {
            ++at;
            continue;
        }
        const FrameHeader header = PacketEncoderDecoderV1::readHeader(p, left);
        if (header.status == FrameHeader::Status::kIncomplete) return at;
        if (header.status == FrameHeader::Status::kValid || header.knownLength) {
            // Only a checksum that matches proves a frame here; a frame not yet whole is a candidate that
            // its connection's later bytes confirm or refute.
            if (uint64_t(left) < header.frameSize()) return at;
            if (PacketEncoderDecoderV1::checksumMatches(p, header)) return at;
        }
        ++at;
    }
    return length;
}

PacketParser::Result PacketParser::extractCompleteDataObjects(const uint8_t* data, size_t length,
                                                              const std::string& connectionKey, bool resync,
                                                              std::vector<PBData> envelopes,
                                                              std::vector<DecodedInfo> decoded) {
    Result result;
    result.envelopes = std::move(envelopes);
    result.decoded = std::move(decoded);
    bool reserved = false;
    size_t at = 0;
    // Where the scan after lost boundaries resumed: a frame there is a candidate, not yet proved.
    size_t resumedAt = resync ? 0 : SIZE_MAX;
    bool lost = resync;
    std::vector<WholeFrame> run;  // whole frames met in a row, while helpers decode them together
    auto flushRun = [&] {
        size_t end = run.back().offset + size_t(run.back().header.frameSize());
        if (run.size() > 1)
            end = decodeRun(data, run, connectionKey, result);
        else if (!decodeFrame(data + run.front().offset, run.front().header, connectionKey, result.envelopes,
                              result.decoded))
            result.largeFrame = true;
        run.clear();
        return end;
    };
    while (at < length) {
        FrameHeader header;  // read once per position (unless the boundaries are lost there)
        if (!lost) header = PacketEncoderDecoderV1::readHeader(data + at, length - at);
        // Room for as many envelopes as frames of the first one's size fit the chunk: an envelope that the
        // vector moves as it grows costs nearly what its parse does.
        if (!reserved && header.status == FrameHeader::Status::kValid) {
            reserved = true;
            result.envelopes.reserve(
                result.envelopes.size() +
                size_t(std::min<uint64_t>(length / std::max<uint64_t>(header.frameSize(), 1) + 1,
                                          kReserveLimit)));
        }
        if (helpers_ != nullptr && !lost) {
            if (header.status == FrameHeader::Status::kValid && !header.knownLength &&
                (header.flags & PacketEncoderDecoderV1::kFlagDeflated) &&
                uint64_t(length - at) >= header.frameSize()) {
                run.push_back(WholeFrame{at, header});
                at += size_t(header.frameSize());
                continue;
            }
        }
        if (!run.empty()) {
            at = flushRun();
            if (result.largeFrame) break;
        }
        if (lost) {
            // Frame boundaries are lost: the bytes up to the next frame whose length and checksum check out
            // are dumped once.
            const size_t next = findNextFrame(data, at + 1, length);
            dumpUnrecognized(data + at, next - at, connectionKey);
            at = next;
            resumedAt = next;
            lost = false;
            continue;
        }
        // A flushed run ended where this header was read (a large frame in it ended the call above).
        const uint8_t* position = data + at;
        const size_t left = length - at;
        if (header.status == FrameHeader::Status::kInvalid && !header.knownLength) {
            lost = true;
            continue;
        }
        if (header.status == FrameHeader::Status::kIncomplete) {
            result.tailUnverified = at == resumedAt;
            break;
        }
        if (uint64_t(left) < header.frameSize()) {
            result.tailFrameSize = header.frameSize();
            result.tailUnverified = at == resumedAt;
            break;
        }
        if (header.knownLength) {
            // A frame without a payload: its length is known, so only it is skipped.
            log_.logTextNumber(logging::kLogError, kExtractFunction,
                               "Packet without payload, dumping to temp file", connectionKey,
                               clampInt(header.frameSize()));
            noteUndecodable(position, header.frameSize(), connectionKey);
        } else {
            if (!decodeFrame(position, header, connectionKey, result.envelopes, result.decoded)) {
                at += size_t(header.frameSize());
                result.largeFrame = true;
                break;
            }
        }
        at += size_t(header.frameSize());
    }
    if (!run.empty()) at = flushRun();
    result.consumed = at;
    return result;
}

}  // namespace dorvane::velmora::collector
