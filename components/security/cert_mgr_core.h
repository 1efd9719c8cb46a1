#pragma once
// The certificate manager's core on the TLS edition's socket base: it holds no connection and uses the base
// for its configuration chain and its certificate selection (CertStore, CertStoreType, the password, the
// requested subject, the selected certificate). It carries the settings of certificate and key creation
// and runs the operations that make keys, certificates and requests and import and export them, each with
// a KeyProvider of its own released at its end. Keys never leave CryptoAPI except through PFX export.
//
// It also selects the certificate whose fields the component shows (by store and subject, or from encoded
// bytes), deletes it, and lists system stores and store certificates. The list operations set a busy mark
// while they run: a list operation started from inside one of their events answers 143 and leaves the
// running listing (and its list text) as it was.
//
// Results: 0 or the code of the failed step, with its text on the core (texts of the form "... (error
// 0x%x)." carry the thread's last error). Nothing is rolled back: a key container made before a later step
// fails stays, as does a certificate added to a store whose key link then fails. CertChain, CertList,
// KeyList and StoreList events are raised through the core's listener on the calling thread, each after its
// line was added to the list text. One thread at a time; never throws.

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "components/net/socket_base.h"
#include "components/runtime/string_buffer.h"
#include "components/security/cert_mgr_numbers.h"
#include "components/security/key_provider.h"
#include "components/security/random_source.h"
#include "components/security/xml_keys.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

inline constexpr int32_t kKeyListEvent = CertMgrNumbers::kEventKeyList;
inline constexpr int32_t kCertMgrBusy = 143;
inline constexpr int32_t kNoCertificateSelected = 144;
inline constexpr int32_t kCertificateNotFound = 272;
inline constexpr int32_t kSubjectNotEncoded = 280;
inline constexpr int32_t kNoIssuerSelected = 281;
inline constexpr int32_t kCertificateNotMade = 282;
inline constexpr int32_t kCsrNotMade = 285;
inline constexpr int32_t kIssuerKeyNotAcquired = 286;
inline constexpr int32_t kCertificateNotExported = 288;
inline constexpr int32_t kStoresNotEnumerated = 279;
inline constexpr int32_t kChainNotBuilt = 275;
inline constexpr int32_t kCertificateNotDeleted = 287;
inline constexpr int32_t kExtensionIndexOutOfRange = 289;
inline constexpr int32_t kNotAvailable = 306;
inline constexpr const char* kNotAvailableText = "This functionality is not currently available.";
inline constexpr const char* kExtensionIndexText = "Invalid extension index (out of range).";

inline constexpr const char* kDefaultCsp = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr int32_t kMaxExtendedKeyUsages = 20;

// One custom extension of a new certificate: critical when the flag byte is not 0, an OID text and the DER
// value as given.
struct CustomExtension {
    uint8_t critical = 0;
    StringBuffer oid;
    StringBuffer value;
};

// The custom extensions in index order. setCount grows with empty entries or shrinks from the end; 0 or 200.
class CustomExtensionList {
  public:
    int32_t count() const noexcept { return count_; }
    int32_t setCount(int32_t count) noexcept;
    CustomExtension* at(int32_t index) noexcept {
        return index >= 0 && index < count_ ? &items_[index] : nullptr;
    }
    const CustomExtension* at(int32_t index) const noexcept {
        return index >= 0 && index < count_ ? &items_[index] : nullptr;
    }

  private:
    std::unique_ptr<CustomExtension[]> items_;
    int32_t count_ = 0;
};

// The creation settings of the core, per object.
struct CreationSettings {
    StringBuffer csp;                 // CSP: provider name, optionally ":" and a type number
    int32_t keyType = 1;              // CertKeyType: the key spec (1 exchange, 2 signature)
    int32_t keyLength = 1024;         // CertKeyLength, bits
    int32_t validityDays = 365;       // CertValidityTime
    StringBuffer signatureAlgorithm;  // CertSignatureAlgorithm
    StringBuffer csrSubject;          // CSRSubjectHex, as the bytes the hex spells
    int32_t usageFlags = 0;           // CertUsageFlags
    StringBuffer extendedKeyUsage;    // CertExtendedKeyUsage: comma-separated OIDs
    CustomExtensionList customExtensions;
    bool replaceKey = false;       // ReplaceKey
    int32_t importCertAction = 3;  // ImportCertAction: the add disposition of ImportPFX
    int32_t keyFormat = 0;         // KeyFormat: 1 asks for the XML forms of the key and certificate texts
    StringBuffer comment;          // CertComment
    StringBuffer outputFormat;     // CertificateOutputFormat
};

// The to-be-signed certificate with the storage its pointers refer to. Filled by buildCertificateInfo; the
// issuer and the subject public key are set by the caller. Lives no longer than the core's settings.
struct CertificateRecord {
    win32::CERT_INFO info{};
    uint8_t serial[4] = {};
    StringBuffer oid;
    std::unique_ptr<win32::CERT_EXTENSION[]> extensions;
    StringBuffer keyUsage;
    StringBuffer extendedKeyUsage;
};

class CertMgrCore : public SocketBase {
  public:
    CertMgrCore() noexcept;
    ~CertMgrCore() override;

    // Makes the certificate selection (set the module first) and sets the defaults: CSP, CertKeyType 1,
    // ReplaceKey off, ImportCertAction 3, then resetCertificateState. 0 or 200.
    int32_t initialise() noexcept;
    // Restores the creation settings that follow the selection: CertKeyLength 1024, CertValidityTime 365, no
    // signature algorithm, no CSRSubjectHex, no usages, no custom extensions; empties the list buffer and the
    // property texts and clears the busy mark.
    void resetCertificateState() noexcept;

    CreationSettings& settings() noexcept { return settings_; }
    const char* listText() const noexcept { return list_.data(); }
    // The text a property read hands out, kept until the next read of that property or the next reset.
    StringBuffer& propertyText(int32_t id) noexcept;
    int32_t busyMode() const noexcept { return busy_; }

    // The CertMgr keys (creation settings, custom extensions, CertSubjectAltName, CertFriendlyName and
    // CertThumbprintSHA256 queries), then the TLS socket keys and the component base.
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // --- Selection ---
    // Frees the selection; with CertStore and a requested subject, opens the store and searches it. 0, -1
    // (unknown CertStoreType) or 271.
    int32_t reselect(bool readOnly) noexcept;
    // resetCertificateState, the new store bytes, reselect.
    int32_t setStore(const void* bytes, int32_t length) noexcept;
    // Searches the current store for `subject`; when nothing is found and it begins with "CN=", again for
    // the text after those three characters. The last search's result.
    int32_t selectBySubject(const char* subject) noexcept;
    // Loads a PEM or DER certificate and selects the current store's instance of it; a certificate that is
    // in no store (or bytes that are no certificate) is tried again on its own, with CertStore emptied and
    // the creation settings reset. 0, or the load's result (280 for bytes that are no certificate).
    int32_t setEncoded(const void* bytes, int32_t length) noexcept;
    // Nothing selected, CertStore "MY" of the current user without a password, the creation settings reset.
    int32_t reset() noexcept;
    // Deletes the selected certificate from its store (opened for writing) and selects none. 272 without a
    // selection, 287 when the store refuses.
    int32_t deleteCertificate() noexcept;
    // The SHA-256 of the selected certificate's encoded form in lower-case hex; "" without one. 0 or 200.
    int32_t thumbprintSha256(StringBuffer& out) noexcept;

    // --- Lists (the answer is listText()) ---
    // Mode 1 and 4: the user's or the machine's system stores, one line and one StoreList each (279 when
    // they cannot be enumerated). Mode 2: the certificates of the current store, "subject\tissuer\tserial\t1
    // or 0" and one CertList each (271 when it cannot be opened). Mode 3: the chain of the selected
    // certificate, "subject\tissuer\tserial\t0x<chain error status>\t0x<chain info status>" and one CertChain
    // per element (272 without a selection; 275 when no chain is built). 143 while another list runs.
    int32_t listStores(int32_t mode) noexcept;

    // --- Keys ---
    // A new exportable key of CertKeyType and CertKeyLength in a new container (made when missing). An
    // existing container is deleted and made again with ReplaceKey, else 221 "already exists".
    int32_t generateKey(KeyProvider& provider, const char* container) noexcept;
    int32_t createKey(const char* container) noexcept;
    int32_t deleteKey(const char* container) noexcept;
    // One line per key ("name\tspec\talgorithm\t0x%x\r\n") and one KeyList per key; a container that cannot
    // be opened raises KeyList(name, 0, "", 0) and adds no line. The answer is listText().
    int32_t listKeys() noexcept;

    // --- Certificates and requests ---
    // A new key in a new container "qlnkey_0x%x" (a random number, drawn again while the name is taken) and a
    // certificate for `subject` with it: self-signed, or signed with the selected certificate's key. It is
    // added to the current store, linked to the container and selected.
    int32_t createCertificate(const char* subject, int32_t serial, bool selfSigned) noexcept;
    // Signs `record` with the selected certificate's key (its subject becomes the issuer) into `out`, at most
    // `room` bytes.
    int32_t issueCertificate(CertificateRecord& record, StringBuffer& out, uint32_t room) noexcept;
    // The request of `container`'s key (made when missing) for `subject` (or CSRSubjectHex) as PEM "NEW
    // CERTIFICATE REQUEST" text in `out`; `out` is empty on failure.
    int32_t createCsr(const char* subject, const char* container, StringBuffer& out) noexcept;

    // The signature algorithm OID of a name: MD2, MD5, SHA1, SHA256, SHA384, SHA512 (any case, with or
    // without the dash) give their RSA OIDs, "" SHA-1's, anything else is taken as the OID itself. The answer
    // points at a constant or into `name`.
    static const char* signatureAlgorithmOid(const char* name) noexcept;
    // Version 3, the serial's four bytes least significant first, `oid` without parameters, `subject` (DER),
    // validity from the clock seam's now for CertValidityTime days, and the extensions: custom ones in index
    // order, key usage when CertUsageFlags is set, extended key usage when its text is set (at most 20). 0,
    // 282 "Can't encode key usage extension." or 200.
    int32_t buildCertificateInfo(CertificateRecord& record, const StringBuffer& subject, int32_t serial,
                                 const char* oid) noexcept;
    // The DER name of CSRSubjectHex text "oid=value,oid=value": each pair one RDN whose value is a BIT
    // STRING of the value's bytes. 0, 285 (a pair without "=") or 280 (an OID that cannot be encoded).
    static int32_t parseCsrSubject(const void* bytes, int32_t length, StringBuffer& out) noexcept;

    // --- Import and export ---
    // The selected certificate with its private key as a PFX file under `password`: written to a new file of
    // mode 0600 in the same folder and renamed over `file`, so a failed write leaves an older file whole.
    int32_t exportCertificate(const char* file, const char* password) noexcept;
    // The certificate of `subject` ("" or "*": the first with a private key) of a PFX file, added to the
    // current store with ImportCertAction and selected.
    int32_t importPfx(const char* file, const char* password, const char* subject) noexcept;
    // A PEM or DER certificate added to the current store, linked to `container` and selected.
    int32_t importCertificate(const void* bytes, int32_t length, const char* container) noexcept;

    // --- Files and texts ---
    // resetCertificateState, then the whole file as Set CertEncoded. A file that cannot be opened gives
    // "Can't open certificate file." and a failed read "Can't read from certificate file.", each with the
    // file layer's code as the result; the file is closed on every path.
    int32_t loadCertificateFile(const char* fileName) noexcept;
    // A certificate for a PKCS #10 request (PEM "CERTIFICATE REQUEST" or "NEW CERTIFICATE REQUEST", or DER):
    // its subject and public key, `serial`, sha1WithRSAEncryption, the validity and extensions of the
    // creation settings, signed with the selected certificate's key. *text is the PEM "CERTIFICATE" text (""
    // on failure). 0, 280 "The CSR could not be decoded" (with the error suffix), or a code of
    // issueCertificate.
    int32_t signCsr(const void* request, int32_t length, int32_t serial, const char** text) noexcept;
    // The selected certificate's exportable private key as PEM: "RSA PRIVATE KEY" holding the PKCS #1
    // structure, "DSA PRIVATE KEY" holding SEQUENCE { 0, p, q, g, y, x }. "" when there is no such key.
    const char* privateKeyText() noexcept;

    // --- Key texts, XML and SSH forms ---
    // The parts of the selected certificate's "RSA_RSA" or "X957_DSA" key (the name without regard to case)
    // as big-endian bytes: the public ones from the certificate, the private ones (unless publicOnly, and
    // only when a key is linked) from its exported key blob. 0, 144 (nothing selected), 288 (another key
    // kind, or a DSS blob that is not version 3), 446 (malformed parts) or a code of the export.
    int32_t readRsaKeyParts(KeyPartRecord& record, bool publicOnly) noexcept;
    int32_t readDsaKeyParts(KeyPartRecord& record, bool publicOnly) noexcept;
    // The key XML of the selected certificate into `out` (emptied first; empty for other key kinds).
    int32_t keyXml(bool withPrivate, StringBuffer& out) noexcept;
    // The key XML without private parts, and with them ("" when no key is linked), kept in the texts of
    // CertPublicKey and CertPrivateKey; "" on failure.
    const char* publicKeyXml() noexcept;
    const char* privateKeyXml() noexcept;
    // Whether the selected certificate is a placeholder a key reader made only to carry a bare key (set by
    // the store opening that left it selected; another opening clears it).
    bool selectedIsPlaceholder() noexcept;
    // The certificate XML of the selected certificate, or for a placeholder its key XML (with private parts
    // when asked for and a key is linked; *privateParts then tells that the text holds them). "" without a
    // selection. 0 or 200.
    int32_t certificateXml(const char** text, int32_t* length, bool withPrivate, bool* privateParts) noexcept;
    // The texts of CertEncoded, CertPublicKey and CertPrivateKey: XML with KeyFormat 1, else the PEM forms.
    int32_t certificateTextProperty(const char** text, int32_t* length) noexcept;
    const char* publicKeyTextProperty() noexcept;
    const char* privateKeyTextProperty() noexcept;
    // The MD5 fingerprint of the selected certificate's SSH public key blob ("aa:bb:..." 47 characters); ""
    // without a selection or for a key that has no SSH form.
    const char* sshFingerprintText() noexcept;
    // SaveCertificate: the selected certificate in the format CertificateOutputFormat names ("Name" or
    // "Name|line length", 72 by default): "OpenSSHPublicKey" (a line and CertComment), "SSH2PublicKey" (the
    // armoured SSH2 file with CertComment as its header text), "XML", any other name the PEM certificate.
    // The SSH forms without a selection write nothing and give 0. An empty text gives 144 "No certificate
    // selected.  Please select a certificate first."; a file that cannot be made 4 "Can't open certificate
    // file.", a failed write 7 "Can't write to certificate file.". Private parts go to a new file of mode
    // 0600 renamed into place.
    int32_t exportPublicKeyText(const char* fileName) noexcept;

    // --- Seams for tests ---
    void setRandomSource(RandomSource source) noexcept { random_ = source ? source : systemRandom; }
    using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);
    void setFileWriter(WriteFn writer) noexcept;

  protected:
    // The event raisers: each forwards to the listener when one is attached and answers 0.
    virtual int32_t fireCertChain(const char* pem, int32_t length, const char* subject, const char* issuer,
                                  const char* serial, int32_t trustStatus, int32_t trustInfo) noexcept;
    virtual int32_t fireCertList(const char* pem, int32_t length, const char* subject, const char* issuer,
                                 const char* serial, int32_t hasPrivateKey) noexcept;
    virtual int32_t fireError(int32_t code, const char* description) noexcept;
    virtual int32_t fireKeyList(const char* container, int32_t spec, const char* algorithm,
                                int32_t length) noexcept;
    virtual int32_t fireStoreList(const char* name) noexcept;

  private:
    static bool storeNameCallback(const void* systemStore, uint32_t flags,
                                  win32::CERT_SYSTEM_STORE_INFO* info, void* reserved, void* arg);
    int32_t listSystemStores(bool machine) noexcept;
    int32_t listStoreCertificates() noexcept;
    int32_t listChain() noexcept;
    void freeChain(win32::PCCERT_CHAIN_CONTEXT chain) noexcept;
    int32_t customExtensionSetting(const ConfigRequest& request, const char** answer) noexcept;

    int32_t makeKey(KeyProvider& provider, const char* container, bool mayReplace) noexcept;
    int32_t reportKey(const char* container) noexcept;
    int32_t linkKey(win32::PCCERT_CONTEXT context, const char* container, const char* providerName,
                    uint32_t providerType, uint32_t flags) noexcept;
    int32_t drawContainerName(KeyProvider& provider, StringBuffer& name) noexcept;

    static constexpr int32_t kPropertyTexts = CertMgrNumbers::kCertStoreType + 1;

    CreationSettings settings_;
    StringBuffer list_;
    StringBuffer texts_[kPropertyTexts];
    StringBuffer signedText_;         // the answer of signCsr
    int32_t busy_ = 0;                // the running list operation's mode, 0 when none
    int32_t enumerationFailure_ = 0;  // what stopped a store enumeration from inside its callback
    RandomSource random_ = systemRandom;
    WriteFn writer_ = nullptr;
    StringBuffer placeholder_;  // the encoded placeholder certificate the last store opening selected
};

}  // namespace dorvane::components
