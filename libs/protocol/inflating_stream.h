#pragma once
// A zlib-format (deflated) byte string read as the protocol-buffers library's input stream, inflated a piece
// at a time: a payload of hundreds of megabytes is read through one 256 KiB window instead of being inflated
// whole. Fails (Next returns false, failed() true) on damaged data, on bytes behind the end of the compressed
// stream, and once the output would pass `maxOutput`. finished() holds once the whole stream was read and
// checked. The compressed bytes must outlive the stream. One reader at a time; restart() reads from the start
// again.

#include <google/protobuf/io/zero_copy_stream.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvane::velmora {

class InflatingStream : public google::protobuf::io::ZeroCopyInputStream {
  public:
    InflatingStream(const uint8_t* data, size_t length, size_t maxOutput);
    ~InflatingStream() override;
    InflatingStream(const InflatingStream&) = delete;
    InflatingStream& operator=(const InflatingStream&) = delete;

    bool Next(const void** data, int* size) override;
    void BackUp(int count) override;
    bool Skip(int count) override;
    int64_t ByteCount() const override { return int64_t(produced_ - backedUp_); }

    void restart();
    bool failed() const { return failed_; }
    bool finished() const { return ended_ && backedUp_ == 0 && !failed_; }

  private:
    const uint8_t* data_;
    size_t length_;
    size_t maxOutput_;
    z_stream zs_{};
    bool open_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::vector<uint8_t> window_;
    size_t windowUsed_ = 0;  // bytes of the window the last Next handed out
    size_t backedUp_ = 0;
    uint64_t produced_ = 0;
};

}  // namespace dorvane::velmora
