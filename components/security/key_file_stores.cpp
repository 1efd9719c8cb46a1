/*
 * Turns public key bytes into the parts of a SubjectPublicKeyInfo, and those parts into a
 * certificate store. loadPublicKeyFile unwraps the PEM or SSH2 armor, then publicKeyDerToInfo
 * (through dsaInfo and subjectPublicKeyInfo) or the SSH reader fills a PublicKeyInfoParts.
 * fillPublicKey points a CERT_PUBLIC_KEY_INFO at those parts; the owner's placeholder certificate
 * is built from it, exported to a PFX and imported by `stores`. readXmlKey first turns an XML key
 * into text and hands it to loadPublicKeyFile or to the PEM private key importer. The `dss` flag
 * travels by reference through these steps and picks the provider type of the placeholder.
 */
#include "components/security/key_file_stores.h"

#include <cstring>

#include "components/runtime/result_codes.h"
#include "components/security/cert_store.h"
#include "components/security/der_toolkit.h"
#include "components/security/pem_codec.h"
#include "components/security/pem_keys.h"
#include "components/security/ssh_keys.h"
#include "components/security/xml_keys.h"

namespace dorvane::components {
namespace {

// oid.equals compares what getOid wrote with these texts, and info.algorithm keeps a pointer to
// them, so they are string literals that outlive any parts.
constexpr const char* kRsaOid = "1.2.840.113549.1.1.1";
constexpr const char* kDsaOid = "1.2.840.10040.4.1";

// The DSA rule: the outer SEQUENCE's header and its first element's header dropped, the elements that follow
// are the OID, the parameters SEQUENCE { p, q, g } and the element holding y. A BIT STRING there (as in a
// SubjectPublicKeyInfo) starts with its unused-bits byte, which is skipped; any other holder is read from its
// first byte.
int32_t dsaInfo(const void* der, int32_t length, PublicKeyInfoParts& info) noexcept {
    const uint8_t* p = static_cast<const uint8_t*>(der);
    size_t remaining = size_t(length);
    der::Header outer, first;
    if (!der::readHeader(p, remaining, outer)) return kDerMalformed;
    const uint8_t* q = outer.content;
    size_t inside = outer.length;
    if (!der::readHeader(q, inside, first)) return kDerMalformed;
    // n runs from the algorithm SEQUENCE's content to the end of the outer SEQUENCE, not just to
    // the end of the algorithm SEQUENCE. Counting elements from q therefore goes past it: the OID
    // is element 0, the parameters element 1, and y's holder (the outer SEQUENCE's second element)
    // element 2.
    const size_t n = inside;

    StringBuffer oid, parameters, holder, parts[4];
    uint8_t holderTag = 0;
    int32_t rc = der::getOid(q, n, 0, oid);
    if (rc == kOk) rc = der::getElement(q, n, 1, parameters);
    // parts[0], parts[1] and parts[2] take p, q and g in that order from the parameters' content;
    // a parameters element with fewer than three elements stops here with getElement's code.
    for (int32_t i = 0; i < 3 && rc == kOk; ++i)
        rc = der::getElement(parameters.data(), size_t(parameters.length()), i, parts[i]);
    if (rc == kOk) rc = der::getElement(q, n, 2, holder, &holderTag);
    // Only the BIT STRING's leading unused-bits byte is dropped; an empty BIT STRING has no such
    // byte and is malformed rather than read as y.
    if (rc == kOk && holderTag == kDerBitString)
        rc = holder.isEmpty() ? kDerMalformed : holder.removeFront(1);
    // parts[3] holds y's INTEGER content, which dsaPublicKeyInfoFromSsh takes as it is, the same
    // bytes an SSH mpint carries.
    if (rc == kOk) rc = der::getElement(holder.data(), size_t(holder.length()), 0, parts[3]);
    if (rc != kOk) return rc;
    return dsaPublicKeyInfoFromSsh(parts[0].data(), parts[0].length(), parts[1].data(), parts[1].length(),
                                   parts[2].data(), parts[2].length(), parts[3].data(), parts[3].length(),
                                   info);
}

// A whole SubjectPublicKeyInfo of an RSA or DSA key.
int32_t subjectPublicKeyInfo(const void* der, int32_t length, const StringBuffer& outer,
                             const StringBuffer& algorithm, PublicKeyInfoParts& info, bool& dss) noexcept {
    StringBuffer oid, bits;
    uint8_t tag = 0;
    int32_t rc = der::getOid(algorithm.data(), size_t(algorithm.length()), 0, oid);
    if (rc != kOk) return rc;
    // A DSA key is read again from the whole DER by dsaInfo, which walks the same SEQUENCE {
    // algorithm, y holder } shape, and `dss` tells the caller to use the DSS provider type.
    if (oid.equals(kDsaOid)) {
        dss = true;
        return dsaInfo(der, length, info);
    }
    // Any algorithm other than these two keys gives 446 here rather than being passed on with
    // unknown parameters.
    if (!oid.equals(kRsaOid)) return kDerMalformed;
    rc = der::getElement(outer.data(), size_t(outer.length()), 1, bits, &tag);
    if (rc != kOk) return rc;
    // The BIT STRING's first byte counts unused bits; only 0 is taken, so everything after it is
    // whole bytes of the RSAPublicKey.
    if (tag != kDerBitString || bits.isEmpty() || bits.data()[0] != 0) return kDerMalformed;
    info.algorithm = kRsaOid;
    info.parameters.clear();
    // RSA's algorithm identifier carries an explicit NULL, written as an empty element of that
    // tag.
    rc = der::appendEmpty(info.parameters, kDerNull);
    // keyBits gets the BIT STRING content without its unused-bits byte: a 271-byte content gives
    // 270 key bytes.
    if (rc == kOk) rc = info.keyBits.assign(bits.data() + 1, bits.length() - 1);
    return rc;
}

// The CERT_PUBLIC_KEY_INFO only points into `parts` (the const_casts fit the API's non-const
// fields), so `parts` must outlive `key` and stay unchanged while it is used; no unused bits are
// declared.
void fillPublicKey(const PublicKeyInfoParts& parts, win32::CERT_PUBLIC_KEY_INFO& key) noexcept {
    key.Algorithm.pszObjId = const_cast<char*>(parts.algorithm);
    key.Algorithm.Parameters = {uint32_t(parts.parameters.length()),
                                const_cast<uint8_t*>(parts.parameters.bytes())};
    key.PublicKey = {uint32_t(parts.keyBits.length()), const_cast<uint8_t*>(parts.keyBits.bytes()), 0};
}

}  // namespace

int32_t publicKeyDerToInfo(const void* der, int32_t length, PublicKeyInfoParts& info, bool& dss) noexcept {
    info.algorithm = "";
    info.parameters.clear();
    info.keyBits.clear();
    // The parts are cleared first, so a failing call leaves no leftover result from an earlier
    // one.
    if (!der || length <= 0) return kDerMalformed;
    // A caller's dss means a DSA body, which is never tried as RSA.
    if (dss) return dsaInfo(der, length, info);

    // The certificate manager writes a whole SubjectPublicKeyInfo under "RSA PUBLIC KEY": its first element
    // is the algorithm identifier, where the PKCS #1 key has the modulus.
    StringBuffer outer, first;
    uint8_t tag = 0;
    // A PKCS #1 RSAPublicKey's first element is the modulus INTEGER, so a SEQUENCE tag there marks
    // the SubjectPublicKeyInfo form; a body where either lookup fails falls through to the PKCS #1
    // case.
    if (der::getElement(der, size_t(length), 0, outer) == kOk &&
        der::getElement(outer.data(), size_t(outer.length()), 0, first, &tag) == kOk && tag == kDerSequence)
        return subjectPublicKeyInfo(der, length, outer, first, info, dss);
    // A PKCS #1 body becomes the key bits unchanged, under rsaEncryption with NULL parameters; its
    // content is not checked here.
    info.algorithm = kRsaOid;
    int32_t rc = der::appendEmpty(info.parameters, kDerNull);
    if (rc == kOk) rc = info.keyBits.assign(der, length);
    return rc;
}

win32::HCERTSTORE loadPublicKeyFile(CertStore& stores, SocketBase& owner, const void* data, int32_t length,
                                    bool sshForm) noexcept {
    // Null data or a negative length is treated as no bytes at all.
    if (!data || length < 0) length = 0;
    PublicKeyInfoParts parts;
    bool dss = false;
    StringBuffer decoded;
    int32_t rc = kOk;
    if (sshForm) {
        // The SSH2 file's header lines (a quoted, continued Comment) go with the PEM reader.
        rc = pemDecode(decoded, "SSH2 PUBLIC KEY", data, length, "", true);
        // Without an SSH2 block the bytes go on undecoded, as the OpenSSH line or the blob, for
        // readSsh2PublicKey to take.
        if (rc == kPemNotFound) rc = decoded.assign(data, length);
        if (rc == kOk) rc = readSsh2PublicKey(owner, decoded.data(), decoded.length(), parts, dss);
    } else {
        rc = pemDecode(decoded, "RSA PUBLIC KEY", data, length, "", true);
        // Only a missing RSA block leads to the DSA attempt; any other RSA decoding code ends
        // here. dss is set before the attempt, so the DER reader takes the DSA path.
        if (rc == kPemNotFound) {
            dss = true;
            rc = pemDecode(decoded, "DSA PUBLIC KEY", data, length, "", false);
        }
        if (rc == kOk) rc = publicKeyDerToInfo(decoded.data(), decoded.length(), parts, dss);
    }
    if (rc != kOk) return nullptr;

    win32::CERT_PUBLIC_KEY_INFO key{};
    fillPublicKey(parts, key);
    CertSelection& selection = *owner.certSelection();
    // The placeholder is made in the owner's selection with the DSS or full RSA provider type that
    // `dss` picks; if that fails, the selection is dropped.
    if (makePemPlaceholderCertificate(owner, 0, dss ? win32::PROV_DSS : win32::PROV_RSA_FULL, &key,
                                      selection.selected) != kOk)
        return dropSelection(owner);
    stores.notePlaceholder();

    StringBuffer pfx, password;
    win32::HCERTSTORE store = nullptr;
    // The placeholder reaches the caller only through a PFX, exported under a password and then
    // imported by `stores`; a failed export skips the import and leaves store null.
    if (exportSelectionAsPfx(owner, pfx, password))
        store = stores.importPfxBlob(pfx.data(), pfx.length(), password.data());
    // Both buffers are wiped whatever the outcome, since they held the exported PFX and its
    // password.
    pfx.wipe();
    password.wipe();
    return store ? store : dropSelection(owner);
}

win32::HCERTSTORE readXmlKey(CertStore& stores, SocketBase& owner, const void* data,
                             int32_t length) noexcept {
    StringBuffer text;
    XmlKeyText kind{};
    win32::HCERTSTORE store = nullptr;
    // kind separates the SSH2 public key text, which goes through the SSH reader, from the other
    // texts, which go to the PEM private key importer with an empty password.
    if (xmlKeyToText(owner, data, length, text, kind) == kOk) {
        store = kind == XmlKeyText::kSsh2PublicKey
                    ? loadPublicKeyFile(stores, owner, text.data(), text.length(), true)
                    : importPemPrivateKey(stores, owner, text.data(), text.length(), "");
    }
    text.wipe();  // it may hold a private key
    return store;
}

}  // namespace dorvane::components
