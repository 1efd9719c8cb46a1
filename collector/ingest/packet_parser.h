#pragma once
// Cuts one connection's byte stream into agent frames and decodes each into a PBData envelope.
// One parser per decoding thread; not shared. extractCompleteDataObjects consumes a chunk from its start:
//   - a complete frame with a valid checksum is decoded (an envelope without an expiry time gets the decoding
//     time plus 1800 s); a payload that does not parse is dumped (event 140), or, when a prefix of it parses,
//     dumped and the partial envelope kept (event 143);
//   - a complete frame whose checksum does not match is dumped and skipped by its size (event 140);
//   - a bad version byte or an impossible header (identifier, sizes) means frame boundaries are lost: the
//   rest
//     of the chunk is dumped (event 141);
//   - an incomplete frame (too few bytes for its header or its announced size) ends the call: its bytes are
//     left in remainingData_/bytesLeft_ for the caller to keep as the connection's fragment.
// Invariant: remainingData_ never holds a complete frame. Dump files go to the dump directory (set by the
// main loop from any thread; read under a lock), named by minute and connection, appended in binary with
// "#\n" after every dumped stretch.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/logging_file.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"

namespace dorvane::velmora::collector {

class PacketParser : public PacketEncoderDecoderV1 {
  public:
    static constexpr int64_t kDefaultExpirySeconds = 1800;
    static constexpr size_t kPartialParseLimit = 2048;

    explicit PacketParser(logging::LoggingFile& log);
    ~PacketParser() override;

    // Decodes the frames at the start of `data`; see above. Envelopes come back in stream order.
    std::vector<PBData> extractCompleteDataObjects(const uint8_t* data, int32_t length,
                                                   const std::string& connectionKey);
    // Appends the bytes and "#\n" to this minute's dump file of the connection; returns its path (also when
    // the file could not be opened, which is logged).
    std::string dumpToFile(const uint8_t* data, int32_t length, const std::string& connectionKey);

    void setDumpDirectory(const std::string& directory);
    std::string dumpDirectory() const;

    // The unconsumed tail of the last call.
    int32_t bytesLeft_ = 0;
    std::vector<uint8_t> remainingData_;

  private:
    // The rest of the chunk cannot be framed: dump it and report 141.
    void dumpUnrecognized(const uint8_t* data, int32_t length, const std::string& connectionKey);
    // Parses the payload in payload_; false when neither it nor a prefix parses.
    bool parsePayload(const uint8_t* position, int32_t left, const std::string& connectionKey,
                      PBData& envelope);

    logging::LoggingFile& log_;
    logging::Logging eventLog_;
    mutable std::mutex directoryLock_;
    std::string dumpDirectory_;
};

}  // namespace dorvane::velmora::collector
