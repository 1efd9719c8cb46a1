#pragma once
// The mail component's encoder: picks a codec by format id and connects it to a source and a target that
// are files or memory. Formats: 0 uuencode, 1 base64, 2 quoted-printable, 3 URL, 4 Shift-JIS <-> ISO-2022-JP,
// 5 yEnc, 6 MD5 hex, 7 SHA-1 hex (encode only), 8 hex, 9 XML entities, 10 HMAC (encode only), 11 code page
// <-> UTF-8, 12 UTF-7, 13 base32.
//
// encodeDecode(1) decodes the encoded side (file or data) into the decoded side, encodeDecode(2) encodes the
// other way; any other operation clears the error and answers 0. The result is 0 or an error number of the
// table in text_codec.h (uuencodeErrorText), 200 when memory runs out, 500 "Invalid HMACAlgorithm." or -1
// for a broken quoted-printable escape; the error text follows the result. Encoded files may be a series
// named with a "?" run (part_file_stream.h). Memory targets are reserved from the size estimate and cut to
// the bytes written. Never throws; one object belongs to one thread at a time.

#include <cstdint>

#include "components/runtime/component_base.h"
#include "components/runtime/data_stream.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

struct EncoderSettings {
    int32_t format = 0;
    uint32_t maxFileSize = 0;  // bytes per encoded file; 0: one file
    StringBuffer hmacKey;      // text, or hex digits after "0x"
    StringBuffer hmacAlgorithm;
    bool useModifiedUtf7 = false;
    bool base64LineBreak = true;
    bool useExtendedHexBase32 = false;
    bool requireBase64Chars = true;
    bool overwrite = false;
    bool uuencodeStrictLines = true;
    StringBuffer uuencodeFileName;
    StringBuffer uuencodeMode;
    uint16_t progressStep = 1;
    StringBuffer decodedData;
    StringBuffer decodedFile;
    StringBuffer encodedData;
    StringBuffer encodedFile;
};

class Encoder : public ComponentBase {
  public:
    static constexpr int32_t kDecode = 1;
    static constexpr int32_t kEncode = 2;
    static constexpr int32_t kMaxFormat = 13;

    Encoder() noexcept;
    ~Encoder() override;

    // "MaxFileSize", "HMACKey", "HMACAlgorithm", "UseModifiedUTF7", "Base64LineBreak",
    // "UseExtendedHexBase32", "RequireBase64Chars"; the rest goes to ComponentBase.
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    int32_t encodeDecode(int32_t operation) noexcept;

    EncoderSettings& settings() noexcept { return settings_; }
    const EncoderSettings& settings() const noexcept { return settings_; }
    int32_t partCounter() const noexcept { return partCounter_; }
    // Progress of the source, in steps of the progress-step setting; none without a callback.
    void setProgressCallback(ProgressCallback callback, void* userData) noexcept {
        progressCallback_ = callback;
        progressUserData_ = userData;
    }

  private:
    int32_t decode() noexcept;
    int32_t encode() noexcept;
    int32_t finish(int32_t result) noexcept;

    EncoderSettings settings_;
    int32_t partCounter_ = 0;
    ProgressCallback progressCallback_ = nullptr;
    void* progressUserData_ = nullptr;
};

}  // namespace dorvane::components
