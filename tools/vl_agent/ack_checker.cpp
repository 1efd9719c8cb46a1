/*
 * Validates the collector's reply bytes one line at a time. feed collects bytes into partial_
 * until a newline and passes each finished line to line(). line() either records ERROR_SHUTDOWN or
 * parses "sequence:length" and advances the counters. Once error_ is set, feed's loop stops, so
 * the first error is the one kept. checkAgainstSent is the final check once the stream has ended.
 */
#include "tools/vl_agent/ack_checker.h"

#include <charconv>

namespace dorvane::velmora::vlagent {
namespace {

// The longest valid reply is two 19-digit numbers and a colon, 39 bytes, so 64 leaves room while
// still bounding an endless line.
constexpr size_t kLongestLine = 64;

bool parseDecimal(const std::string& text, int64_t& out) {
    // Signs are refused explicitly because from_chars accepts '-' for a signed type. The whole
    // text must be consumed, so "12x" fails, and values outside int64_t fail through ec.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool AckChecker::feed(const char* data, size_t length, int64_t sentSoFar) {
    for (size_t i = 0; i < length && !failed(); ++i) {
        if (data[i] != '\n') {
            partial_ += data[i];
            // Only error_ is set here; the loop's failed() test stops at the next byte.
            if (partial_.size() > kLongestLine) error_ = "reply line too long";
            continue;
        }
        // line()'s return value is not needed; a failure shows through error_, which the loop
        // tests.
        line(partial_, sentSoFar);
        partial_.clear();
    }
    return !failed();
}

bool AckChecker::line(const std::string& text, int64_t sentSoFar) {
    if (text == "ERROR_SHUTDOWN") {
        shutdownSeen_ = true;
        return true;
    }
    const size_t colon = text.find(':');
    int64_t sequence = 0, length = 0;
    if (colon == std::string::npos || !parseDecimal(text.substr(0, colon), sequence) ||
        !parseDecimal(text.substr(colon + 1), length)) {
        error_ = "unexpected reply \"" + text + "\"";
        return false;
    }
    // Sequences must follow each other with no gap or repeat: after 3 accepted acknowledgements
    // only 4 is taken.
    if (sequence != acknowledgements_ + 1) {
        error_ = "acknowledgement " + std::to_string(sequence) + " where " +
                 std::to_string(acknowledgements_ + 1) + " was due";
        return false;
    }
    // A zero-length acknowledgement is refused as well as a negative one.
    if (length <= 0) {
        error_ = "acknowledgement of " + std::to_string(length) + " bytes";
        return false;
    }
    // acknowledgedBytes_ never passes sentSoFar, so the difference is the room left, without overflow.
    if (length > sentSoFar - acknowledgedBytes_) {
        // With kSentUnknown the message leaves out the sent count, since the caller never gave
        // one.
        error_ = "acknowledgement " + std::to_string(sequence) + " of " + std::to_string(length) +
                 " bytes: more than was sent (" + std::to_string(acknowledgedBytes_) +
                 " bytes acknowledged before" +
                 (sentSoFar == kSentUnknown ? std::string() : ", " + std::to_string(sentSoFar) + " sent") +
                 ")";
        return false;
    }
    ++acknowledgements_;
    acknowledgedBytes_ += length;
    return true;
}

bool AckChecker::checkAgainstSent(int64_t bytesSent) {
    // Bytes left without a newline when the stream ends count as an error.
    if (!failed() && !partial_.empty()) error_ = "incomplete reply \"" + partial_ + "\"";
    // When feed was called with kSentUnknown, this is where an excess over the real byte count is
    // caught.
    if (!failed() && acknowledgedBytes_ > bytesSent)
        error_ = std::to_string(acknowledgedBytes_) + " bytes acknowledged, " + std::to_string(bytesSent) +
                 " sent";
    return !failed();
}

}  // namespace dorvane::velmora::vlagent
