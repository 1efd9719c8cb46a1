#pragma once
// Checks the collector's replies on one connection: every acknowledgement is "<sequence>:<length>\n" with the
// sequence rising by exactly 1 from 1, and the acknowledged lengths add up to the bytes sent.
// "ERROR_SHUTDOWN\n" means the collector refused the data because it is stopping. Anything else is a protocol
// error; the first one is kept and the checker stops counting. An acknowledgement that takes the sum past the
// bytes sent (as far as the caller told feed; else past what 64 bits count) is such an error, found before
// the sum is added up, so the sum never overflows.

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvane::velmora::vlagent {

class AckChecker {
  public:
    static constexpr int64_t kSentUnknown = INT64_MAX;

    // Feeds received bytes (any cut), `sentSoFar` the bytes sent on the connection until now; false once the
    // stream is wrong.
    bool feed(const char* data, size_t length, int64_t sentSoFar = kSentUnknown);
    // Call after the whole stream was sent: false (with error()) when more was acknowledged than sent.
    bool checkAgainstSent(int64_t bytesSent);

    int64_t acknowledgements() const { return acknowledgements_; }
    int64_t acknowledgedBytes() const { return acknowledgedBytes_; }
    bool shutdownSeen() const { return shutdownSeen_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    bool line(const std::string& text, int64_t sentSoFar);

    std::string partial_;
    int64_t acknowledgements_ = 0;
    int64_t acknowledgedBytes_ = 0;
    bool shutdownSeen_ = false;
    std::string error_;
};

}  // namespace dorvane::velmora::vlagent
