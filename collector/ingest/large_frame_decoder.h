#pragma once
// Decodes one deflated frame whose payload inflates to more than PacketParser::kWholeInflateLimit, a bounded
// piece of work per step, so that the lane's decoding thread serves other connections between the steps and
// memory holds one piece, not the whole envelope. The envelope comes out as several envelopes ("pieces") in
// order: each carries the envelope's own fields (host, group, actions, sequence number, expiry ...), a run of
// its event-log records of about kPieceBytes, and those records' processed flags; the first piece also
// carries every other kind of data. The sum of the pieces is the envelope.
//   Pass 1 (steps until the payload was read once): inflates the payload and keeps every field but the
//     event-log records (skipped), to learn the fields that follow the records on the wire; a payload that
//     does not inflate, does not parse or lacks a required field fails here, before any piece went out.
//   Pass 2: inflates the payload again and makes one piece per step. A record that does not parse fails the
//     rest of the frame (the pieces before it are delivered).
// The frame's bytes are copied in (the chunk they came in goes away); they are also what a failure dumps.

#include <google/protobuf/io/coded_stream.h>

#include <memory>
#include <string>
#include <vector>

#include "libs/protocol/inflating_stream.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

class LargeFrameDecoder {
  public:
    static constexpr size_t kPieceBytes = size_t(4) << 20;

    enum class Step { kMore, kDone, kFailed };

    LargeFrameDecoder(std::string connectionKey, const uint8_t* frame, const FrameHeader& header,
                      int64_t defaultExpiry);

    // One bounded piece of work; a piece made is appended to `out`.
    Step step(std::vector<PBData>& out);
    // Pass 2 makes pieces, which need room at their actions; `envelope` names them.
    bool makesPieces() const { return header_ != nullptr; }
    const PBData& envelope() const { return *header_; }
    const std::string& connectionKey() const { return connectionKey_; }
    const std::vector<uint8_t>& frame() const { return frame_; }

  private:
    Step scanStep();
    Step pieceStep(std::vector<PBData>& out);
    void startPass();

    std::string connectionKey_;
    std::vector<uint8_t> frame_;
    size_t payloadOffset_;
    size_t payloadLength_;
    int64_t defaultExpiry_;
    InflatingStream stream_;
    std::unique_ptr<google::protobuf::io::CodedInputStream> input_;
    std::string otherFields_;         // pass 1: every field but the records, as on the wire
    std::unique_ptr<PBData> header_;  // after pass 1: the envelope without its records
    int records_ = 0;                 // pass 2: records made so far
    bool firstPiece_ = true;
};

}  // namespace dorvane::velmora::collector
