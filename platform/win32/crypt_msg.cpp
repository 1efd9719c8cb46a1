// The low-level message decoder of crypt32 (CryptMsgOpenToDecode and its calls) on OpenSSL's CMS; see
// crypt_messages.h.
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/crypt_messages.h"
#include "platform/win32/crypt_openssl_der.h"
#include "platform/win32/crypt_records.h"

namespace win32 {
namespace {

using Bytes = std::vector<uint8_t>;
using records::fail;

// Holds one decoding handle: bytes pile up in `encoded` until the final update, and decode then
// fills the answer fields once, so CryptMsgGetParam only reads them. `type` stays 0 when the bytes
// do not parse or name an unknown content type.
struct Decoder {
    uint32_t expectedType = 0;
    Bytes encoded;
    bool final = false;
    uint32_t type = 0;
    std::string innerType;
    bool hasContent = false;
    Bytes content;
    std::vector<Bytes> certificates, crls;
    uint32_t signers = 0;
};

// Live decoders; a handle is the decoder's address, checked against this set before use.
std::mutex gMutex;
std::set<Decoder*> gDecoders;

// The caller must hold gMutex. The handle is only used as a key, so an unknown or closed handle
// answers null and is never dereferenced.
Decoder* find(HCRYPTMSG message) {
    auto it = gDecoders.find(static_cast<Decoder*>(message));
    return it == gDecoders.end() ? nullptr : *it;
}

// Maps the six PKCS #7 content types to their CMSG numbers. Any other type maps to 0, which decode
// reports as CRYPT_E_INVALID_MSG_TYPE.
uint32_t typeOf(int nid) {
    switch (nid) {
        case NID_pkcs7_data:
            return CMSG_DATA;
        case NID_pkcs7_signed:
            return CMSG_SIGNED;
        case NID_pkcs7_enveloped:
            return CMSG_ENVELOPED;
        case NID_pkcs7_signedAndEnveloped:
            return CMSG_SIGNED_AND_ENVELOPED;
        case NID_pkcs7_digest:
            return CMSG_HASHED;
        case NID_pkcs7_encrypted:
            return CMSG_ENCRYPTED;
        default:
            return 0;
    }
}

// Decodes the collected message into the decoder's answers; 0 or the error.
uint32_t decode(Decoder& decoder) {
    const unsigned char* cursor = decoder.encoded.data();
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, long(decoder.encoded.size())), CMS_ContentInfo_free);
    // Trailing bytes are rejected too: 102 bytes holding a 100-byte ContentInfo leave the cursor 2
    // short, giving CRYPT_E_ASN1_BADTAG.
    if (!cms || cursor != decoder.encoded.data() + decoder.encoded.size()) return CRYPT_E_ASN1_BADTAG;
    decoder.type = typeOf(OBJ_obj2nid(CMS_get0_type(cms.get())));
    if (decoder.type == 0) return CRYPT_E_INVALID_MSG_TYPE;
    // An expected type of 0 accepts any of the six types.
    if (decoder.expectedType != 0 && decoder.expectedType != decoder.type) return CRYPT_E_UNEXPECTED_MSG_TYPE;
    // The flag 1 gives the dotted numeric OID rather than a name. If none is found, innerType
    // stays empty, and CMSG_INNER_CONTENT_TYPE_PARAM then fails.
    if (const ASN1_OBJECT* inner = CMS_get0_eContentType(cms.get())) {
        char text[128];
        if (OBJ_obj2txt(text, sizeof text, inner, 1) > 0) decoder.innerType = text;
    }
    if (decoder.type == CMSG_DATA || decoder.type == CMSG_SIGNED) {
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        // A signed message without embedded content has no content pointer here, so hasContent
        // stays false and CMSG_CONTENT_PARAM answers CRYPT_E_INVALID_MSG_TYPE.
        if (content != nullptr && *content != nullptr) {
            decoder.hasContent = true;
            decoder.content.assign((*content)->data, (*content)->data + (*content)->length);
        }
    }
    if (decoder.type == CMSG_SIGNED) {
        decoder.signers = uint32_t(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())));
        // CMS_get1_certs hands back a new stack holding references, so each certificate is copied
        // out as DER before pop_free releases them. A null stack counts -1 in OpenSSL, so the loop
        // is skipped.
        STACK_OF(X509)* certificates = CMS_get1_certs(cms.get());
        for (int i = 0; i < sk_X509_num(certificates); ++i)
            decoder.certificates.push_back(der::encodedOf<X509>(sk_X509_value(certificates, i), i2d_X509));
        sk_X509_pop_free(certificates, X509_free);
        STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms.get());
        for (int i = 0; i < sk_X509_CRL_num(crls); ++i)
            decoder.crls.push_back(der::encodedOf<X509_CRL>(sk_X509_CRL_value(crls, i), i2d_X509_CRL));
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
    }
    return 0;
}

// Answers the four bytes of the value in host byte order, using the same buffer rules as every
// other parameter.
bool answerNumber(uint32_t value, void* data, uint32_t* size) {
    const Bytes bytes(reinterpret_cast<const uint8_t*>(&value), reinterpret_cast<const uint8_t*>(&value) + 4);
    return records::answerBytes(bytes, static_cast<uint8_t*>(data), size);
}

}  // namespace

HCRYPTMSG CryptMsgOpenToDecode(uint32_t encodingType, uint32_t flags, uint32_t messageType, HCRYPTPROV,
                               CERT_INFO* recipientInfo, void* streamInfo) {
    records::registerEncodeTexts();
    // Rejects streaming, detached or recipient-specific decoding, and any type above
    // CMSG_ENCRYPTED. A messageType of 0 means any type.
    if ((encodingType & PKCS_7_ASN_ENCODING) == 0 || flags != 0 || recipientInfo != nullptr ||
        streamInfo != nullptr || messageType > CMSG_ENCRYPTED) {
        SetLastError(E_INVALIDARG);
        return nullptr;
    }
    auto decoder = std::make_unique<Decoder>();
    decoder->expectedType = messageType;
    // The lock guards only the registration. From here the set owns the decoder until
    // CryptMsgClose deletes it.
    std::lock_guard<std::mutex> lock(gMutex);
    gDecoders.insert(decoder.get());
    return decoder.release();
}

bool CryptMsgUpdate(HCRYPTMSG message, const uint8_t* data, uint32_t size, bool final) {
    std::lock_guard<std::mutex> lock(gMutex);
    Decoder* decoder = find(message);
    if (decoder == nullptr) return fail(ERROR_INVALID_HANDLE);
    // A null `data` is allowed only with size 0, which appends nothing.
    if (size > 0 && data == nullptr) return fail(E_INVALIDARG);
    if (decoder->final) return fail(CRYPT_E_MSG_ERROR);  // the message is complete
    decoder->encoded.insert(decoder->encoded.end(), data, data + size);
    if (!final) return true;
    // `final` is set before decoding, so a failed decode cannot be retried by sending more bytes;
    // later updates get CRYPT_E_MSG_ERROR.
    decoder->final = true;
    if (const uint32_t error = decode(*decoder)) return fail(error);
    return true;
}

bool CryptMsgGetParam(HCRYPTMSG message, uint32_t param, uint32_t index, void* data, uint32_t* dataSize) {
    std::lock_guard<std::mutex> lock(gMutex);
    Decoder* decoder = find(message);
    if (decoder == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (dataSize == nullptr) return fail(E_INVALIDARG);
    // A decode that failed before learning the type also lands here.
    if (!decoder->final || decoder->type == 0) return fail(CRYPT_E_STREAM_MSG_NOT_READY);
    // Checks the index against the list: with 2 certificates, index 2 gives CRYPT_E_INVALID_INDEX.
    auto entry = [&](const std::vector<Bytes>& list) {
        if (index >= list.size()) return fail(CRYPT_E_INVALID_INDEX);
        return records::answerBytes(list[index], static_cast<uint8_t*>(data), dataSize);
    };
    switch (param) {
        case CMSG_TYPE_PARAM:
            return answerNumber(decoder->type, data, dataSize);
        case CMSG_CONTENT_PARAM:
            if (!decoder->hasContent) return fail(CRYPT_E_INVALID_MSG_TYPE);
            return records::answerBytes(decoder->content, static_cast<uint8_t*>(data), dataSize);
        case CMSG_INNER_CONTENT_TYPE_PARAM: {
            if (decoder->innerType.empty()) return fail(CRYPT_E_INVALID_MSG_TYPE);
            // The answer includes the terminating NUL, so a 20-character OID answers 21 bytes.
            const Bytes text(decoder->innerType.c_str(),
                             decoder->innerType.c_str() + decoder->innerType.size() + 1);
            return records::answerBytes(text, static_cast<uint8_t*>(data), dataSize);
        }
        case CMSG_SIGNER_COUNT_PARAM:
            if (decoder->type != CMSG_SIGNED) return fail(CRYPT_E_INVALID_MSG_TYPE);
            return answerNumber(decoder->signers, data, dataSize);
        // The counts are answered for every message type; only signed messages fill these lists,
        // so other types answer 0.
        case CMSG_CERT_COUNT_PARAM:
            return answerNumber(uint32_t(decoder->certificates.size()), data, dataSize);
        case CMSG_CERT_PARAM:
            return entry(decoder->certificates);
        case CMSG_CRL_COUNT_PARAM:
            return answerNumber(uint32_t(decoder->crls.size()), data, dataSize);
        case CMSG_CRL_PARAM:
            return entry(decoder->crls);
        default:
            return fail(CRYPT_E_INVALID_MSG_TYPE);
    }
}

// Unknown or already closed handles are ignored. The erase and delete happen under the lock, so no
// concurrent find can return the freed decoder.
bool CryptMsgClose(HCRYPTMSG message) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (Decoder* decoder = find(message)) {
        gDecoders.erase(decoder);
        delete decoder;
    }
    return true;
}

}  // namespace win32
