/*
 * Implements the Encoder declared in encoder.h. configure() maps named settings onto settings_,
 * and encodeDecode() drives one run. Each run clears the error, resets partCounter_, calls
 * decode() or encode(), and hands the result to finish(), which sets the error text and code.
 * decode() and encode() each pick a source and a target, each a file or memory, held in
 * std::optional so that only the chosen kind is built. Buffers are sized from per-format
 * estimates, one codec runs from a switch on the format id, and then the target is flushed and a
 * memory target is finished.
 */
#include "components/mail/encoder.h"

#include <optional>

#include "components/crypto/hmac_stream.h"
#include "components/mail/encoder_codecs.h"
#include "components/mail/encoder_memory_stream.h"
#include "components/mail/encoder_paths.h"
#include "components/mail/part_file_stream.h"
#include "components/runtime/text_codec.h"

namespace dorvane::components {

namespace {

// Set as the error text together with result 500, which finish() passes on without replacing that
// text.
constexpr char kInvalidHmacAlgorithm[] = "Invalid HMACAlgorithm.";

// Formats 6, 7 and 10 produce digests, so decode() rejects them with 19.
bool isDigestFormat(int32_t format) noexcept { return format == 6 || format == 7 || format == 10; }

// Opens a plain output file: create-always with overwrite, create-new without. 0, 3 or 8.
int32_t openOutputFile(FileStream& file, const char* name, bool overwrite) noexcept {
    // Either failure is reported as one fixed code, 3 when overwriting and 8 otherwise. Only an
    // opened file is switched to raw, so its bytes are written as given.
    const int32_t code = overwrite ? file.file().openWrite(name) : file.file().createNew(name);
    if (code != 0) return overwrite ? 3 : 8;
    file.setRaw(true);
    return 0;
}

// Decoded-size guess for n encoded bytes, used as a buffer size or a memory reservation. Example:
// base64 with n = 100 gives 75 + 10 = 85; uuencode with n = 460 gives 460*45/46 = 450, then 1350/4
// = 337, then 338. Formats 4, 5, 11 and 12 fall to the default of n*2 + 2.
uint64_t decodedSizeEstimate(int32_t format, uint64_t n) noexcept {
    switch (format) {
        case 0:
            return (n * 45 / 46 * 3) / 4 + 1;
        case 1:
            return n * 3 / 4 + 10;
        case 2:
        case 3: {
            uint32_t size = 0;
            // A nonzero code from streamBufferSize falls back to n*16/15, for example 150 for n =
            // 150.
            return streamBufferSize(n, size) == 0 ? size : n * 16 / 15;
        }
        case 8:
            return n / 2 + 2;
        case 9:
            return n;
        case 13:
            return n * 5 / 8;
        default:
            return n * 2 + 2;
    }
}

// Encoded-size guess for n source bytes. The digest formats 6 and 7 need a fixed 30. The base64
// fallback for n = 540 is 720 + 20 + 8 = 748, and base32 for n = 100 is 160 + 8 = 168. Formats 4,
// 5, 8, 10, 11 and 12 use n*2 + 2.
uint64_t encodedSizeEstimateFor(int32_t format, uint64_t n) noexcept {
    uint32_t size = 0;
    switch (format) {
        case 0:
            return encodedSizeEstimate(n, nullptr, size) == 0 ? size : n * 63 / 45 + 1181;
        case 1:
            return base64EncodedSize(n, size) == 0 ? size : n / 3 * 4 + n / 54 * 2 + 8;
        case 2:
        case 3:
            return n * 3 + 3;
        case 6:
        case 7:
            return 30;
        case 9:
            return n * 6 + 2;
        case 13:
            return n / 5 * 8 + 8;
        default:
            return n * 2 + 2;
    }
}

}  // namespace

Encoder::Encoder() noexcept {
    settings_.hmacAlgorithm.assignString("MD5");
    settings_.uuencodeMode.assignString("755");
}

// The HMAC key buffer is wiped when the encoder is destroyed.
Encoder::~Encoder() { settings_.hmacKey.wipe(); }

// For each known name, a query answers the current value through `answer`, and a set copies
// r.value in.
int32_t Encoder::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("MaxFileSize")) return intSetting(r, settings_.maxFileSize, answer);
    if (r.nameIs("HMACKey")) {
        // The key is a secret: a query does not show it.
        if (r.query) return answerString("", answer);
        settings_.hmacKey.wipe();
        return settings_.hmacKey.copyFrom(r.value);
    }
    if (r.nameIs("HMACAlgorithm")) {
        if (r.query) return answerString(settings_.hmacAlgorithm.data(), answer);
        return settings_.hmacAlgorithm.copyFrom(r.value);
    }
    if (r.nameIs("UseModifiedUTF7")) return boolSetting(r, settings_.useModifiedUtf7, answer);
    if (r.nameIs("Base64LineBreak")) return boolSetting(r, settings_.base64LineBreak, answer);
    if (r.nameIs("UseExtendedHexBase32")) return boolSetting(r, settings_.useExtendedHexBase32, answer);
    if (r.nameIs("RequireBase64Chars")) return boolSetting(r, settings_.requireBase64Chars, answer);
    return ComponentBase::configure(r, answer);
}

// Operation 1 decodes and 2 encodes. Anything else returns 0 with the error already cleared, and
// leaves partCounter_ untouched.
int32_t Encoder::encodeDecode(int32_t operation) noexcept {
    clearError();
    if (operation != kDecode && operation != kEncode) return 0;
    // Reset on every run, so each run numbers its encoded file series from the start.
    partCounter_ = 0;
    return finish(operation == kDecode ? decode() : encode());
}

int32_t Encoder::finish(int32_t result) noexcept {
    if (result == -1) {  // a broken quoted-printable escape has no text
        setErrorText("");
        setLastErrorCode(-1);
        return -1;
    }
    if (result == 500) {  // keeps the text set with it
        setLastErrorCode(500);
        return 500;
    }
    // Every other result, 0 included, takes its text from the uuencode error table and its code
    // from setErrorFromCode.
    setErrorText(uuencodeErrorText(result));
    return setErrorFromCode(result);
}

int32_t Encoder::decode() noexcept {
    const int32_t format = settings_.format;
    const uint16_t step = settings_.progressStep;
    std::optional<PartFileStream> sourceFile;
    std::optional<BufferStream> sourceMemory;
    DataStream* source = nullptr;
    // A set encoded file name takes precedence over encodedData.
    if (!settings_.encodedFile.isEmpty()) {
        sourceFile.emplace(partCounter_, format, progressCallback_, progressUserData_, step);
        const int32_t code = sourceFile->openForRead(settings_.encodedFile.data());
        if (code != 0) return code;
        source = &*sourceFile;
    } else {
        sourceMemory.emplace(settings_.encodedData.data(),
                             static_cast<uint32_t>(settings_.encodedData.length()), progressCallback_,
                             progressUserData_, step);
        source = &*sourceMemory;
    }
    // Decoders read in text mode by default. Only formats 4 and 11 switch the source back to raw
    // bytes.
    source->setRaw(false);
    // The range is checked only after the source is opened, so a missing encoded file reports its
    // open error before an invalid format does.
    if (format < 0 || format > kMaxFormat) return 25;
    // Checked before any target exists, so an unsupported decode leaves the decoded file alone.
    if (isDigestFormat(format)) return 19;
    if (format == 4 || format == 11) source->setRaw(true);

    const bool toFile = !settings_.decodedFile.isEmpty();
    std::optional<FileStream> targetFile;
    std::optional<MemoryTargetStream> targetMemory;
    DataStream* target = nullptr;
    // Formats 0 and 5 with a decoded file name get no target here: their codecs receive
    // decodedFile and write the file themselves. In every other case `target` is non-null.
    if (toFile && format != 0 && format != 5) {  // uudecode and yEnc name their files themselves
        targetFile.emplace(nullptr, nullptr, 0);
        // Buffer size comes from the estimate for the source's total bytes. Only after the buffer
        // is set is the file opened or created.
        int32_t code = targetFile->setBufferSize(decodedSizeEstimate(format, source->total()));
        if (code == 0) code = openOutputFile(*targetFile, settings_.decodedFile.data(), settings_.overwrite);
        if (code != 0) return code;
        target = &*targetFile;
    } else if (!toFile) {
        targetMemory.emplace(settings_.decodedData, nullptr, nullptr, 0);
        // A failed reservation is reported as 200, the out-of-memory result.
        if (targetMemory->reserve(decodedSizeEstimate(format, source->total())) != 0) return 200;
        target = &*targetMemory;
    }

    int32_t result = 0;
    switch (format) {
        case 0: {
            UudecodeTarget to;
            // For uudecode to a file this is nullptr, because no target was built.
            to.memory = target;
            to.decodedFile = settings_.decodedFile.data();
            to.strictLines = settings_.uuencodeStrictLines;
            to.modeRead = &settings_.uuencodeMode;
            result = uudecodeStream(*source, to);
            break;
        }
        case 1:
            result = decodeBase64Stream(*source, *target, settings_.requireBase64Chars);
            break;
        case 2:
            result = decodeQuotedPrintableStream(*source, *target);
            break;
        case 3:
            result = decodeUrlStream(*source, *target);
            break;
        case 4:
            result = convertJisStream(*source, *target, false);
            break;
        case 5: {
            YdecodeTarget to;
            to.memory = target;
            to.decodedFile = settings_.decodedFile.data();
            to.overwrite = settings_.overwrite;
            result = decodeYencStream(*source, to);
            break;
        }
        case 8:
            result = decodeHexStream(*source, *target);
            break;
        case 9:
            result = decodeXmlEntitiesStream(*source, *target);
            break;
        case 11:
            result = convertUtf8Stream(*source, *target, static_cast<uint32_t>(codePage()), false);
            break;
        case 12:
            result = decodeUtf7Stream(*source, *target, static_cast<uint32_t>(codePage()),
                                      settings_.useModifiedUtf7);
            break;
        case 13:
            result = decodeBase32Stream(*source, *target, settings_.useExtendedHexBase32);
            break;
        default:
            break;
    }
    // A flush error replaces the result only when the codec succeeded, so the first error is the
    // one reported.
    if (target != nullptr) {
        const int32_t flushed = target->flush();
        if (result == 0) result = flushed;
    }
    // Finishing cuts decodedData down to the bytes actually written.
    if (targetMemory) targetMemory->finish();
    return result;
}

int32_t Encoder::encode() noexcept {
    const int32_t format = settings_.format;
    const uint16_t step = settings_.progressStep;
    std::optional<FileStream> sourceFile;
    std::optional<BufferStream> sourceMemory;
    DataStream* source = nullptr;
    // A set decoded file name takes precedence over decodedData as the source.
    if (!settings_.decodedFile.isEmpty()) {
        sourceFile.emplace(progressCallback_, progressUserData_, step);
        if (sourceFile->open(settings_.decodedFile.data(), false) != 0) return 4;
        const int64_t size = sourceFile->file().size();
        // The total is clamped to 32 bits: a negative size reports 0, and anything above
        // 0xFFFFFFFF reports 0xFFFFFFFF. The buffer size is taken from the unclamped size.
        sourceFile->setTotal(size < 0 ? 0 : size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
        if (sourceFile->setBufferSize(size < 0 ? 0 : static_cast<uint64_t>(size)) != 0) return 200;
        source = &*sourceFile;
    } else {
        sourceMemory.emplace(settings_.decodedData.data(),
                             static_cast<uint32_t>(settings_.decodedData.length()), progressCallback_,
                             progressUserData_, step);
        source = &*sourceMemory;
    }
    // Quoted-printable reads text (its line ends become CR LF); every other format reads the bytes as they
    // are.
    source->setRaw(format != 2);
    if (format < 0 || format > kMaxFormat) return 25;
    int32_t hmacId = 0;
    int32_t hmacLength = -1;
    // The algorithm name is parsed only for format 10. A name that fails to parse yields 500 with
    // kInvalidHmacAlgorithm as its text.
    if (format == 10 && !parseHmacAlgorithm(settings_.hmacAlgorithm.data(), hmacId, hmacLength)) {
        setErrorText(kInvalidHmacAlgorithm);
        return 500;
    }
    // The uuencode header name is the explicit setting, or else the base name of the decoded file.
    // With memory input and no name this can be empty, which only format 0 rejects, with 7.
    const char* uuName = !settings_.uuencodeFileName.isEmpty()
                             ? settings_.uuencodeFileName.data()
                             : dataFileBaseName(settings_.decodedFile.data());
    if (format == 0 && *uuName == '\0') return 7;

    const uint64_t estimate = encodedSizeEstimateFor(format, source->total());
    uint32_t maxFileSize = settings_.maxFileSize;
    std::optional<PartFileStream> targetFile;
    std::optional<MemoryTargetStream> targetMemory;
    DataStream* target = nullptr;
    PartFileStream* parts = nullptr;
    if (!settings_.encodedFile.isEmpty()) {
        targetFile.emplace(partCounter_, format, nullptr, nullptr, 0);
        // A buffer of one part, or of the whole output when it is one file.
        int32_t code = targetFile->setBufferSize(maxFileSize != 0 ? maxFileSize : estimate);
        if (code == 0) code = targetFile->openForWrite(settings_.encodedFile.data(), settings_.overwrite);
        if (code != 0) return code;
        // Only XML-entity output is written in text mode; every other format writes raw.
        targetFile->setRaw(format != 9);
        target = parts = &*targetFile;
    } else {
        maxFileSize = 0;  // memory is one part
        targetMemory.emplace(settings_.encodedData, nullptr, nullptr, 0);
        if (targetMemory->reserve(estimate) != 0) return 200;
        targetMemory->setRaw(format != 9);
        target = &*targetMemory;
    }

    int32_t result = 0;
    switch (format) {
        case 0:
            result =
                uuencodeStream(*source, *target, uuName, settings_.uuencodeMode.data(), maxFileSize,
                               estimate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(estimate), parts);
            break;
        case 1:
            result =
                encodeBase64Stream(*source, *target, maxFileSize, settings_.base64LineBreak, true, parts);
            break;
        case 2:
            result = encodeQuotedPrintableStream(*source, *target, maxFileSize, parts);
            break;
        case 3:
            result = encodeUrlStream(*source, *target);
            break;
        case 4:
            result = convertJisStream(*source, *target, true);
            break;
        case 5:
            result = encodeYencStream(
                *source, *target, settings_.encodedFile.isEmpty() ? nullptr : settings_.encodedFile.data());
            break;
        case 6:
            result = digestHexStream(*source, *target, false);
            break;
        case 7:
            result = digestHexStream(*source, *target, true);
            break;
        case 8:
            result = encodeHexStream(*source, *target);
            break;
        case 9:
            result = encodeXmlEntitiesStream(*source, *target);
            break;
        case 10:
            result = hmacStream(*source, *target, settings_.hmacKey, hmacId, hmacLength);
            // After a successful HMAC, any error recorded on either stream still fails the run.
            if (result == 0) result = codecStreamError(*source, *target);
            break;
        case 11:
            result = convertUtf8Stream(*source, *target, static_cast<uint32_t>(codePage()), true);
            break;
        case 12:
            result = encodeUtf7Stream(*source, *target, static_cast<uint32_t>(codePage()),
                                      settings_.useModifiedUtf7);
            break;
        case 13:
            result = encodeBase32Stream(*source, *target, settings_.useExtendedHexBase32, maxFileSize, parts);
            break;
        default:
            break;
    }
    // Unlike in decode(), the target always exists here, so it is always flushed, and its error
    // counts only when the codec succeeded.
    const int32_t flushed = target->flush();
    if (result == 0) result = flushed;
    if (targetMemory) targetMemory->finish();
    return result;
}

}  // namespace dorvane::components
