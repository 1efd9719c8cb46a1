#pragma once
// The codecs behind Encoder::encodeDecode, each between a source and a target data stream. Every codec
// returns 0 or the first error number: its own (the encoder's table), or the first one its source or target
// recorded; a source's 17 (no more files) is a normal end. A failing codec stops at once and leaves what it
// wrote. Where a codec may split its output, `parts` is the target as a part file stream (null: no
// splitting) and `maxFileSize` the limit per file (0: no splitting). Codecs read about 1 KB at a time; only
// yEnc encoding, UTF-7 encoding and the HMAC hold the whole input. Never throw.

#include <cstdint>

#include "components/mail/part_file_stream.h"
#include "components/runtime/data_stream.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

// The first error of the pair, the source's 17 counting as none.
int32_t codecStreamError(const DataStream& source, const DataStream& target) noexcept;
// Reads until n bytes or the end (streams may answer a read with fewer bytes than asked): the bytes read.
int32_t readFull(DataStream& source, char* buffer, int32_t n) noexcept;
// Appends the rest of the source to `all`: 0, or 200 when memory runs out.
int32_t readAll(DataStream& source, StringBuffer& all) noexcept;
// Appends one whole line (up to and including its LF, however long) to `line`: the bytes appended, 0 at the
// end of the input; 200 in `code` when memory runs out.
int32_t readWholeLine(DataStream& source, StringBuffer& line, int32_t& code) noexcept;

// Base64: lines of 72 characters (54 bytes); CR LF between lines with `lineBreak`, none after the last.
int32_t encodeBase64Stream(DataStream& source, DataStream& target, uint32_t maxFileSize, bool lineBreak,
                           bool padding, PartFileStream* parts) noexcept;
int32_t decodeBase64Stream(DataStream& source, DataStream& target, bool requireBase64Chars) noexcept;

// Quoted-printable: soft breaks before column 75, "=XX" in upper-case hex, CR LF line ends.
int32_t encodeQuotedPrintableStream(DataStream& source, DataStream& target, uint32_t maxFileSize,
                                    PartFileStream* parts) noexcept;
// -1 for an "=" followed by two characters that are not both hex digits.
int32_t decodeQuotedPrintableStream(DataStream& source, DataStream& target) noexcept;

// Uuencode of the whole source, named `name` with `mode` after "begin"; split over files of at most about
// `maxFileSize` bytes with part and end lines when `parts` is set. `sizeEstimate` is the encoded-size
// estimate the file count is computed from.
int32_t uuencodeStream(DataStream& source, DataStream& target, const char* name, const char* mode,
                       uint32_t maxFileSize, uint32_t sizeEstimate, PartFileStream* parts) noexcept;
struct UudecodeTarget {
    DataStream* memory = nullptr;  // decodes into this when set
    const char* decodedFile = "";  // else into this file, or this folder (ending in "/" or "\") + name
    bool strictLines = true;
    StringBuffer* modeRead = nullptr;  // receives the octal mode of the "begin" line
    ProgressCallback callback = nullptr;
    void* userData = nullptr;
    uint16_t percentStep = 0;
};
int32_t uudecodeStream(DataStream& source, const UudecodeTarget& target) noexcept;

// yEnc: header, escapes, lines of 128 characters and the CRC-32 trailer; `fileName` is the name for the
// header (null or empty: no name).
int32_t encodeYencStream(DataStream& source, DataStream& target, const char* fileName) noexcept;
struct YdecodeTarget {
    DataStream* memory = nullptr;  // decodes into this when set
    const char* decodedFile = "";  // else into this path followed by the base name the header gives
    bool overwrite = false;
    ProgressCallback callback = nullptr;
    void* userData = nullptr;
    uint16_t percentStep = 0;
};
int32_t decodeYencStream(DataStream& source, const YdecodeTarget& target) noexcept;

int32_t encodeUrlStream(DataStream& source, DataStream& target) noexcept;
int32_t decodeUrlStream(DataStream& source, DataStream& target) noexcept;
int32_t encodeHexStream(DataStream& source, DataStream& target) noexcept;
int32_t decodeHexStream(DataStream& source, DataStream& target) noexcept;
int32_t encodeXmlEntitiesStream(DataStream& source, DataStream& target) noexcept;
int32_t decodeXmlEntitiesStream(DataStream& source, DataStream& target) noexcept;

// MD5 (sha1 false) or SHA-1 of the source as lower-case hex.
int32_t digestHexStream(DataStream& source, DataStream& target, bool sha1) noexcept;
// The hash id and output length (-1: whole) an "HMACAlgorithm" text names; false when it names none.
bool parseHmacAlgorithm(const char* text, int32_t& hashId, int32_t& outputLength) noexcept;

// UTF-7 (RFC 2152), or its modified form; the plain side is text in `codePage`.
int32_t encodeUtf7Stream(DataStream& source, DataStream& target, uint32_t codePage, bool modified) noexcept;
int32_t decodeUtf7Stream(DataStream& source, DataStream& target, uint32_t codePage, bool modified) noexcept;
// Line by line between `codePage` and UTF-8 (toUtf8) or back.
int32_t convertUtf8Stream(DataStream& source, DataStream& target, uint32_t codePage, bool toUtf8) noexcept;
// Line by line between Shift-JIS and ISO-2022-JP (toJis) or back.
int32_t convertJisStream(DataStream& source, DataStream& target, bool toJis) noexcept;

// Base32 (RFC 4648) or its extended-hex alphabet, with "=" padding and no line breaks.
int32_t encodeBase32Stream(DataStream& source, DataStream& target, bool extendedHex, uint32_t maxFileSize,
                           PartFileStream* parts) noexcept;
int32_t decodeBase32Stream(DataStream& source, DataStream& target, bool extendedHex) noexcept;

}  // namespace dorvane::components
