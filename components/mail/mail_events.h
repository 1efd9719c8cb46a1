#pragma once
// The mail component's event ids, as its sink receives them (a UTF-16 re-fire adds 10000). Named once here;
// the SMTP core raises them and the exported component hands them on.

#include <cstdint>

namespace dorvane::components::mail_events {

inline constexpr int32_t kConnectionStatus = 1;  // ConnectionEvent, StatusCode, Description
inline constexpr int32_t kEndTransfer = 2;       // Direction
inline constexpr int32_t kError = 3;             // ErrorCode, Description
inline constexpr int32_t kTrace = 4;             // Direction, Message
inline constexpr int32_t kSslServerAuthentication =
    5;                                        // CertEncoded, CertSubject, CertIssuer, Status, Accept
inline constexpr int32_t kSslStatus = 6;      // Message
inline constexpr int32_t kStartTransfer = 7;  // Direction
inline constexpr int32_t kTransfer = 8;       // Direction, BytesTransferred (64-bit), PercentDone

// Directions of the Trace event.
inline constexpr int32_t kTraceSent = 0;      // a command line sent
inline constexpr int32_t kTraceReceived = 1;  // a reply line received
inline constexpr int32_t kTraceInfo = 2;      // the component's own information text

}  // namespace dorvane::components::mail_events
