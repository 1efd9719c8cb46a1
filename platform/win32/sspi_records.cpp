// The TLS record framer; see sspi_records.h.
#include "platform/win32/sspi_records.h"

namespace win32::sspi {

RecordScan scanRecord(const uint8_t* data, size_t available, size_t& size) {
    size = 0;
    // The header is judged as soon as each byte of it is there, so that garbage fails at once.
    if (available >= 1 && (data[0] < 20 || data[0] > 24)) return RecordScan::Bad;
    if (available >= 2 && data[1] != 3) return RecordScan::Bad;
    if (available < kRecordHeaderSize) return RecordScan::Incomplete;
    const size_t body = (size_t(data[3]) << 8) | data[4];
    if (body > kMaxRecordBody) return RecordScan::Bad;
    if (available - kRecordHeaderSize < body) return RecordScan::Incomplete;
    size = kRecordHeaderSize + body;
    return RecordScan::Complete;
}

}  // namespace win32::sspi
