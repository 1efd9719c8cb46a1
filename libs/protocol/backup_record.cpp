/*
 * Writes and reads length-prefixed envelope records. appendBackupRecord puts a four-byte size
 * before the serialised bytes, backupRecordLength decodes that size, and BackupRecordReader::next
 * reads one record per call. The reader reuses one buffer across calls. Once it has reported End
 * or Truncated, every later call returns End without touching the stream.
 */
#include "libs/protocol/backup_record.h"

#include <algorithm>
#include <climits>

namespace dorvane::velmora {

namespace {

constexpr size_t kReadPiece = 1u << 20;

}  // namespace

bool appendBackupRecord(const PBData& envelope, std::vector<uint8_t>& out) {
    const size_t size = envelope.ByteSizeLong();
    // Protobuf's array serialisers take an int, so larger envelopes are refused here, before the
    // resize touches `out`.
    if (size > size_t(INT_MAX)) return false;
    const size_t start = out.size();
    out.resize(start + kBackupRecordHeaderSize + size);
    uint8_t* p = out.data() + start;
    // Writes the size low byte first; a size of 300 gives 2C 01 00 00.
    for (size_t i = 0; i < kBackupRecordHeaderSize; ++i) p[i] = uint8_t(size >> (8 * i));
    // ByteSizeLong above cached the sizes; serialise into a buffer of exactly that size.
    envelope.SerializeWithCachedSizesToArray(p + kBackupRecordHeaderSize);
    return true;
}

uint32_t backupRecordLength(const uint8_t header[kBackupRecordHeaderSize]) {
    return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
           uint32_t(header[3]) << 24;
}

BackupRecordStatus BackupRecordReader::next(PBData& envelope) {
    if (finished_) return BackupRecordStatus::End;
    uint8_t header[kBackupRecordHeaderSize];
    in_.read(reinterpret_cast<char*>(header), kBackupRecordHeaderSize);
    // A short header read (fewer than four bytes left) counts as length 0, so a clean end of data
    // and an explicit zero record both end the sequence.
    const uint32_t length =
        in_.gcount() == std::streamsize(kBackupRecordHeaderSize) ? backupRecordLength(header) : 0;
    if (length == 0) {
        finished_ = true;
        return BackupRecordStatus::End;
    }
    buffer_.clear();
    while (buffer_.size() < length) {
        // The buffer grows only by what is about to be read: a length of 2.5 MiB takes reads of 1,
        // 1 and 0.5 MiB.
        const size_t piece = std::min<size_t>(kReadPiece, length - buffer_.size());
        const size_t at = buffer_.size();
        buffer_.resize(at + piece);
        in_.read(reinterpret_cast<char*>(buffer_.data() + at), std::streamsize(piece));
        if (in_.gcount() != std::streamsize(piece)) {
            finished_ = true;
            return BackupRecordStatus::Truncated;
        }
    }
    envelope.Clear();
    // The record's bytes are already consumed on either failure, so the stream stays at the next
    // record.
    if (length > uint32_t(INT_MAX) || !envelope.ParseFromArray(buffer_.data(), int(length)))
        return BackupRecordStatus::Unparsable;
    return BackupRecordStatus::Record;
}

}  // namespace dorvane::velmora
