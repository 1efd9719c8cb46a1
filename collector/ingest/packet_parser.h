#pragma once
// Cuts one connection's byte stream into agent frames and decodes each into a PBData envelope.
// One parser per decoding lane; not shared. Its dump files are its own, or the queue's that every lane's
// parser shares (DumpReporter is safe to share). extractCompleteDataObjects works on the bytes in place, from
// their start, and returns what it found:
//   - a complete frame with a valid checksum is decoded (an envelope without an expiry time gets the decoding
//     time plus 1800 s); a payload that does not parse is dumped (event 140), or, when a prefix of it parses,
//     dumped and the partial envelope of the longest such prefix kept (event 143; payloads under 2048 bytes,
//     searched in time linear in their size, parsable_prefix.h);
//   - a complete frame whose checksum does not match is dumped and skipped by its size (event 140);
//   - a frame without a payload (its header otherwise right) is dumped and skipped by its size (event 140);
//   - a bad version byte or an impossible header (identifier, sizes) means frame boundaries are lost: the
//     bytes up to the next place where a frame's header, length and checksum check out are dumped (event
//     141) and decoding goes on there; when the bytes end first, they end in a candidate (tailUnverified):
//     the start of a header, or a frame not yet whole, which the caller keeps like any incomplete frame and
//     scans past (resync) should it turn out to be no frame;
//   - an incomplete frame (too few bytes for its header or its announced size) ends the call: the bytes from
//     `consumed` on are the caller's to keep as the connection's fragment. The result never leaves a complete
//     frame unconsumed.
// With resync, the bytes' first byte is known not to start a frame: the scan starts behind it.
// Each byte is dumped at most once (a bad frame: its own bytes; lost boundaries: the rest once). Reports wait
// until finishChunk, so one received chunk gives at most one report per event, however many bad frames it
// holds (140 names the bytes dumped together and the first file).
// With helpers (setHelpers), the whole deflated frames that follow each other in the bytes are decoded side
// by side (frame_decode_helpers.h); what each call returns, dumps and reports is the same as without. Plain
// frames stay with the calling thread: their parse is shorter than the hand-over to the helpers (measured:
// one connection's plain frames arrived slower with helpers).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/ingest/decoded_info.h"
#include "collector/ingest/dump_reporter.h"
#include "collector/ingest/frame_decode_helpers.h"
#include "collector/ingest/large_frame_decoder.h"
#include "common/logging_file.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "libs/protocol/zlib_buffer.h"
#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

class PacketParser {
  public:
    static constexpr int64_t kDefaultExpirySeconds = 1800;
    static constexpr size_t kPartialParseLimit = 2048;
    // A deflated payload that inflates to more is decoded in pieces (large_frame_decoder.h), not whole.
    static constexpr size_t kWholeInflateLimit = size_t(16) << 20;

    struct Result {
        std::vector<PBData> envelopes;     // in stream order
        std::vector<DecodedInfo> decoded;  // beside envelopes: what the parse knew of each (decoded_info.h)
        size_t consumed = 0;               // bytes used from the start; the rest is one incomplete frame
        uint64_t tailFrameSize = 0;   // the size the tail's header announces; 0 while it has no whole header
        bool tailUnverified = false;  // the tail was found by a scan after lost boundaries
        bool largeFrame = false;  // the last frame consumed is a large one (takeLargeFrame); the rest waits
    };

    explicit PacketParser(logging::LoggingFile& log);
    // Dumps through `dumps`, which outlives the parser.
    PacketParser(logging::LoggingFile& log, DumpReporter& dumps);

    // `envelopes` and `decoded`: what the caller already decoded from bytes ahead of `data` (a frame that the
    // chunk completed); the result's envelopes follow them in the same vectors, so none is moved again.
    Result extractCompleteDataObjects(const uint8_t* data, size_t length, const std::string& connectionKey,
                                      bool resync = false, std::vector<PBData> envelopes = {},
                                      std::vector<DecodedInfo> decoded = {});
    // Decodes one whole frame that the caller knows to be complete (its header already read as valid). A
    // deflated payload beyond kWholeInflateLimit is not decoded here: it becomes the large frame that
    // takeLargeFrame hands out, and false says so. An envelope decoded goes to `out`, what the parse knew of
    // it to `decoded`: its payload's size, and no texts (see setRenderer).
    bool decodeFrame(const uint8_t* frame, const FrameHeader& header, const std::string& connectionKey,
                     std::vector<PBData>& out, std::vector<DecodedInfo>& decoded);
    // The large frame the last call met (null when none); the bytes behind it in its stream must wait for it.
    std::unique_ptr<LargeFrameDecoder> takeLargeFrame() { return std::move(largeFrame_); }
    bool hasLargeFrame() const { return largeFrame_ != nullptr; }
    // A large frame that failed: dumped like any frame that does not parse (event 140, at once).
    void reportUndecodable(const LargeFrameDecoder& decoder);
    // The stream's framing is lost at `data`: dumps the bytes once and notes event 141.
    void dumpUnrecognized(const uint8_t* data, size_t length, const std::string& connectionKey);
    // Sends the reports the chunk's bad frames gave, one per event.
    void finishChunk();

    // Set before the parser decodes; the helpers outlive the parser's use of them.
    void setHelpers(FrameDecodeHelpers* helpers) { helpers_ = helpers; }
    // What makes the texts of an envelope that the helpers decoded, right after its parse, on the thread that
    // parsed it (so it must be safe to call from several threads at once): that thread has its records in its
    // cache, and the lane that dispatches it has not. The lane's own frames need none: its dispatch prepares
    // them on the thread that parsed them. Set before the parser decodes; without one, no texts are made.
    using Renderer = std::function<Renderings(const PBData&, size_t encodedSize)>;
    void setRenderer(Renderer renderer) { renderer_ = std::move(renderer); }

    DumpReporter& dumps() { return dumps_; }
    void setDumpDirectory(const std::string& directory) { dumps_.setDumpDirectory(directory); }
    std::string dumpDirectory() const { return dumps_.dumpDirectory(); }

  private:
    // The first place at or after `from` where a frame may start (see the scan above); `length` for none.
    static size_t findNextFrame(const uint8_t* data, size_t from, size_t length);
    // A whole frame, decoded where the parser's state is not needed: true when its checksum matches and its
    // payload (inflated within kWholeInflateLimit) parses whole; `info` then holds the payload's size and
    // the renderer's texts. Any other frame goes through decodeFrame.
    bool decodeClean(const uint8_t* frame, const FrameHeader& header, Inflater& inflater, PBData& envelope,
                     DecodedInfo& info) const;
    // The renderer's texts of an envelope just parsed; none without a renderer.
    Renderings render(const PBData& envelope, size_t encodedSize) const {
        return renderer_ ? renderer_(envelope, encodedSize) : Renderings();
    }
    // Whole frames in a row (offsets into `data`), decoded by the helpers and handed out in order; a large
    // frame ends them: the offset behind it is returned and result.largeFrame set; otherwise the end of
    // the last frame.
    struct WholeFrame {
        size_t offset;
        FrameHeader header;
    };
    size_t decodeRun(const uint8_t* data, const std::vector<WholeFrame>& run,
                     const std::string& connectionKey, Result& result);
    // False when neither the payload nor a prefix of it parses.
    bool parsePayload(const uint8_t* payload, size_t size, const uint8_t* frame, uint64_t frameSize,
                      const std::string& connectionKey, PBData& envelope);
    void noteUndecodable(const uint8_t* frame, uint64_t frameSize, const std::string& connectionKey);

    struct PendingReports {
        uint64_t undecodableBytes = 0;
        std::string undecodablePath;
        uint64_t unrecognizedBytes = 0;
        std::string unrecognizedPath;
        uint64_t partialParsed = 0, partialFrame = 0;
        std::string partialPath;
    };

    logging::LoggingFile& log_;
    std::unique_ptr<DumpReporter> ownDumps_;  // without a shared one
    DumpReporter& dumps_;
    PendingReports pending_;
    Inflater inflater_;  // reused between frames
    std::unique_ptr<LargeFrameDecoder> largeFrame_;
    FrameDecodeHelpers* helpers_ = nullptr;
    Renderer renderer_;
};

}  // namespace dorvane::velmora::collector
