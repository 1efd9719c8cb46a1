/*
 * Runs the two passes over one frame's deflated payload through a protobuf reader that is rebuilt
 * over the restarted inflating stream at each pass. step dispatches on header_. While it is null,
 * scanStep copies every non-record field into otherFields_ and finally parses them into header_.
 * After that, pieceStep turns the records into pieces. A step ends once the reader has advanced
 * about kPieceBytes.
 */
#include "collector/ingest/large_frame_decoder.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>

#include "libs/protocol/zlib_buffer.h"

namespace dorvane::velmora::collector {

namespace {

using google::protobuf::internal::WireFormatLite;
constexpr int kEventlogField = PBData::kEventlogFieldNumber;

// A field with the record's number but another wire type is not a record and is skipped or copied
// like any other field.
bool isRecordTag(uint32_t tag) {
    return WireFormatLite::GetTagFieldNumber(tag) == kEventlogField &&
           WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

}  // namespace

LargeFrameDecoder::LargeFrameDecoder(std::string connectionKey, const uint8_t* frame,
                                     const FrameHeader& header, int64_t defaultExpiry)
    : connectionKey_(std::move(connectionKey)),
      frame_(frame, frame + header.frameSize()),
      payloadOffset_(header.headerLength),
      payloadLength_(header.payloadLength),
      defaultExpiry_(defaultExpiry),
      stream_(frame_.data() + payloadOffset_, payloadLength_, kMaxInflatedSize) {
    startPass();
}

void LargeFrameDecoder::startPass() {
    // The old reader goes before the restart: its destructor hands buffered unread bytes back to
    // stream_.
    input_.reset();
    stream_.restart();
    input_ = std::make_unique<google::protobuf::io::CodedInputStream>(&stream_);
    input_->SetTotalBytesLimit(INT_MAX);
}

LargeFrameDecoder::Step LargeFrameDecoder::step(std::vector<PBData>& out) {
    return header_ == nullptr ? scanStep() : pieceStep(out);
}

LargeFrameDecoder::Step LargeFrameDecoder::scanStep() {
    google::protobuf::io::StringOutputStream sink(&otherFields_);
    google::protobuf::io::CodedOutputStream copy(&sink);
    const int start = input_->CurrentPosition();
    // The bound is checked only between fields, so one step may run past kPieceBytes by one field.
    while (input_->CurrentPosition() - start < int(kPieceBytes)) {
        const uint32_t tag = input_->ReadTag();
        // Tag 0 counts as the end only if the reader stopped cleanly at its input's end and the
        // inflater finished. Otherwise the payload was malformed or cut off.
        if (tag == 0) {
            copy.Trim();
            if (!input_->ConsumedEntireMessage() || !stream_.finished()) return Step::kFailed;
            auto header = std::make_unique<PBData>();
            if (!header->ParseFromString(otherFields_)) return Step::kFailed;
            std::string().swap(otherFields_);
            // The default expiry is set once here, so every piece copies the same expiry.
            if (!header->has_timestampexpire()) header->set_timestampexpire(defaultExpiry_);
            header_ = std::move(header);
            startPass();
            return Step::kMore;
        }
        if (isRecordTag(tag)) {
            uint32_t length = 0;
            if (!input_->ReadVarint32(&length) || !input_->Skip(int(length))) return Step::kFailed;
            continue;
        }
        if (!WireFormatLite::SkipField(input_.get(), tag, &copy)) return Step::kFailed;
    }
    return Step::kMore;
}

LargeFrameDecoder::Step LargeFrameDecoder::pieceStep(std::vector<PBData>& out) {
    PBData piece;
    if (firstPiece_) {
        piece = *header_;
    } else {
        // The envelope's own fields; the other kinds of data went with the first piece.
        piece.CopyFrom(*header_);
        // Later pieces clear every message-typed field by reflection, so the other kinds of data
        // go out only once.
        const auto* descriptor = PBData::descriptor();
        const auto* reflection = PBData::GetReflection();
        for (int i = 0; i < descriptor->field_count(); ++i)
            if (descriptor->field(i)->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
                reflection->ClearField(&piece, descriptor->field(i));
    }
    // processed is rebuilt below with the flags of this piece's own records.
    piece.clear_processed();
    const int first = records_;
    const int start = input_->CurrentPosition();
    bool ended = false;
    while (input_->CurrentPosition() - start < int(kPieceBytes)) {
        const uint32_t tag = input_->ReadTag();
        if (tag == 0) {
            ended = true;
            break;
        }
        if (!isRecordTag(tag)) {
            if (!WireFormatLite::SkipField(input_.get(), tag)) return Step::kFailed;
            continue;
        }
        uint32_t length = 0;
        if (!input_->ReadVarint32(&length)) return Step::kFailed;
        // The limit bounds the merge to the record's length, and ConsumedEntireMessage checks that
        // the record ended exactly there.
        const auto limit = input_->PushLimit(int(length));
        if (!piece.add_eventlog()->MergeFromCodedStream(input_.get()) || !input_->ConsumedEntireMessage())
            return Step::kFailed;
        input_->PopLimit(limit);
        ++records_;
    }
    // Flags follow the records' overall index. If the first piece holds records 0 to 9, the second
    // gets processed(10) onward. Records beyond processed_size get no flag.
    for (int i = first; i < records_ && i < header_->processed_size(); ++i)
        piece.add_processed(header_->processed(i));
    // The first piece always goes out, even without records, because it carries the other data. A
    // later piece without records is dropped.
    if (records_ > first || firstPiece_) out.push_back(std::move(piece));
    firstPiece_ = false;
    return ended ? Step::kDone : Step::kMore;
}

}  // namespace dorvane::velmora::collector
