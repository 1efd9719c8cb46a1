#pragma once
// A connection's bytes as the agent session drives them: non-blocking steps that say what they wait for, so
// one poll loop serves clear text and TLS alike (a TLS read may need the socket writable, and a write
// readable). One thread per stream.

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvane::velmora::vlagent {

// The outcome of one step: done (with the bytes moved), blocked until the socket is readable (`wantEvents`
// POLLIN) or writable (POLLOUT), the peer's orderly close (reads only), or a failure (see error()).
struct IoStep {
    enum Status { kDone, kBlocked, kClosed, kFailed };
    Status status = kDone;
    size_t bytes = 0;
    short wantEvents = 0;
};

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    virtual IoStep read(char* buffer, size_t size) = 0;
    // May move fewer bytes than asked; the caller sends the rest later.
    virtual IoStep write(const uint8_t* data, size_t size) = 0;
    virtual const std::string& error() const = 0;
};

// Clear text on a connected, non-blocking socket (not owned).
class PlainStream : public ByteStream {
  public:
    explicit PlainStream(int fd) : fd_(fd) {}
    IoStep read(char* buffer, size_t size) override;
    IoStep write(const uint8_t* data, size_t size) override;
    const std::string& error() const override { return error_; }

  private:
    int fd_;
    std::string error_;
};

}  // namespace dorvane::velmora::vlagent
