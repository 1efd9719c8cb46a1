#pragma once
// The CertMgr component's property, method and event numbers: the contract of its exported interface, named
// once for the component object, its core and the program-side wrapper.

#include <cstdint>

namespace dorvane::components {

struct CertMgrNumbers {
    enum Property : int32_t {
        kCertValidFrom = 1,
        kCertEncoded,
        kCertValidTo,
        kCertExtendedKeyUsage,
        kCertSshFingerprint,
        kCertIssuer,
        kUnusedProperty7,  // reads "" and takes any value without effect
        kCertPrivateKey,
        kCertHasPrivateKey,
        kCertKeyContainer,
        kCertPublicKey,
        kCertPublicKeyAlgorithm,
        kCertPublicKeyLength,
        kCertSerialNumber,
        kCertSignatureAlgorithmName,
        kCertSubject,
        kCertSubjectAltName,
        kCertThumbprintMD5,
        kCertThumbprintSHA1,
        kCertUsage,
        kCertUsageFlags,
        kCertVersion,
        kCertExtensionCount,
        kCertExtensionCritical,  // indexed, 24 to 26
        kCertExtensionOID,
        kCertExtensionValue,
        kCertStore,
        kCertStorePassword,
        kCertStoreType,
    };
    enum Method : int32_t {
        kConfig = 2,
        kCreateCertificate,
        kCreateKey,
        kDeleteCertificate,
        kDeleteKey,
        kExportCertificate,
        kGenerateCSR,
        kImportPFX,
        kImportSignedCertificate,
        kIssueCertificate,
        kListStores,
        kListKeys,
        kListMachineStores,
        kListStoreCertificates,
        kReadCertificateFile,
        kReset,
        kSaveCertificate,
        kListCertificateChain,
        kSignCSR,
    };
    enum EventId : int32_t {
        kEventCertChain = 1,
        kEventCertList,
        kEventError,
        kEventKeyList,
        kEventStoreList,
    };
    // The modes of the list operation (CertMgrCore::listStores), which are also the busy mark's values.
    enum ListMode : int32_t {
        kModeUserStores = 1,
        kModeStoreCertificates = 2,
        kModeChain = 3,
        kModeMachineStores = 4,
    };
};

}  // namespace dorvane::components
