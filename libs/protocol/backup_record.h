#pragma once
// Records of an action backup file: the envelope's encoded size n as an unsigned 32-bit little-endian number,
// then the n bytes of the serialised `PBData`. No file header or trailer; a record with length 0, or the end
// of the data, ends the sequence. Unknown fields at any depth are part of the serialised bytes, so a record
// reads back unchanged. Writing does not require a complete envelope (the collector's own action-log
// envelopes may lack `sequenceNr`); reading does, as for every parsed envelope, so such a record reads back
// as unparsable.

#include <cstdint>
#include <istream>
#include <vector>

#include "pb_main.pb.h"

namespace dorvane::velmora {

constexpr size_t kBackupRecordHeaderSize = 4;

// Appends one record to `out`. False (and `out` unchanged) only when the envelope is too large to serialise.
bool appendBackupRecord(const PBData& envelope, std::vector<uint8_t>& out);
// The length field of a record.
uint32_t backupRecordLength(const uint8_t header[kBackupRecordHeaderSize]);

enum class BackupRecordStatus {
    Record,      // `envelope` holds the next record
    End,         // end of the data or a record of length 0
    Truncated,   // the data ended inside a record; nothing after it can be read
    Unparsable,  // a whole record that is not a complete envelope; the next call reads the record after it
};

// Reads records one after the other from a binary stream. Memory grows with the bytes actually read, never
// with a length field alone, so a damaged length cannot make the reader allocate what the file does not hold.
class BackupRecordReader {
  public:
    explicit BackupRecordReader(std::istream& in) : in_(in) {}
    BackupRecordStatus next(PBData& envelope);

  private:
    std::istream& in_;
    std::vector<uint8_t> buffer_;
    bool finished_ = false;
};

}  // namespace dorvane::velmora
