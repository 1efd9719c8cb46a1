/*
 * Maps Windows library and function names onto functions of this program's win32 layer through
 * constant tables, so code written for LoadLibraryA and GetProcAddress can look functions up at
 * run time. loadSystemLibrary turns a library name into a pointer to one entry of kLibraries.
 * bindSystemFunction then searches that entry's function table by exact name and returns the
 * stored address. Both are linear scans that keep no state and allocate nothing, and the pointers
 * they return point into static tables and are never freed. A name missing from the tables yields
 * null at either step, and a null library from the first step makes the second return null as
 * well.
 */
#include "components/runtime/system_library.h"

#include <strings.h>

#include <cstring>

#include "platform/win32/crypt.h"
#include "platform/win32/crypt_encode.h"
#include "platform/win32/crypt_messages.h"
#include "platform/win32/dns.h"
#include "platform/win32/dns_cache.h"
#include "platform/win32/iphlp.h"
#include "platform/win32/pcap.h"
#include "platform/win32/qos.h"
#include "platform/win32/sspi.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {

// One bindable name: the exported name a caller passes, paired with the address returned for it,
// stored untyped.
struct SystemFunction {
    // Compared with strcmp, so case matters.
    const char* name;
    // The caller casts this back to the function's real type before calling, because the table
    // keeps no type of its own.
    void* address;
};

// One loadable library: its name without ".dll" and its table of functions.
struct SystemLibrary {
    // Matching ignores case on both sides, so the case written here does not matter.
    const char* name;
    // Points at one of the static arrays above, so it lives for the whole program.
    const SystemFunction* functions;
    // The number of entries in functions, computed in kLibraries from the array's own size so the
    // two cannot disagree.
    int32_t count;
};

namespace {

// Name resolution for the socket layer binds only these address-info calls, so any other ws2_32
// name returns null from bindSystemFunction.
const SystemFunction kWs2Functions[] = {
    {"getaddrinfo", reinterpret_cast<void*>(&win32::getaddrinfo)},
    {"freeaddrinfo", reinterpret_cast<void*>(&win32::freeaddrinfo)},
    {"getnameinfo", reinterpret_cast<void*>(&win32::getnameinfo)},
};

// DHCP release and renew and the interface map answer ERROR_NOT_SUPPORTED on this system, but they are bound,
// so callers run their steps and report that code.
const SystemFunction kIpHelperFunctions[] = {
    {"GetNetworkParams", reinterpret_cast<void*>(&win32::GetNetworkParams)},
    {"GetAdaptersAddresses", reinterpret_cast<void*>(&win32::GetAdaptersAddresses)},
    {"GetAdaptersInfo", reinterpret_cast<void*>(&win32::GetAdaptersInfo)},
    {"GetPerAdapterInfo", reinterpret_cast<void*>(&win32::GetPerAdapterInfo)},
    {"SendARP", reinterpret_cast<void*>(&win32::SendARP)},
    {"ResolveIpNetEntry2", reinterpret_cast<void*>(&win32::ResolveIpNetEntry2)},
    {"GetInterfaceInfo", reinterpret_cast<void*>(&win32::GetInterfaceInfo)},
    {"IpReleaseAddress", reinterpret_cast<void*>(&win32::IpReleaseAddress)},
    {"IpRenewAddress", reinterpret_cast<void*>(&win32::IpRenewAddress)},
};

// The DNS client: the cache calls answer ERROR_NOT_SUPPORTED on this system (dns_cache.h).
const SystemFunction kDnsFunctions[] = {
    {"DnsFlushResolverCache", reinterpret_cast<void*>(&win32::DnsFlushResolverCache)},
    {"DnsGetCacheDataTable", reinterpret_cast<void*>(&win32::DnsGetCacheDataTable)},
    {"DnsQuery_W", reinterpret_cast<void*>(&win32::DnsQuery_W)},
    {"DnsRecordListFree", reinterpret_cast<void*>(&win32::DnsRecordListFree)},
    {"DnsFree", reinterpret_cast<void*>(&win32::DnsFree)},
};

// Every function of crypt32 that the component library names: contexts, stores and their searches, name
// texts, PFX import and export, the OID table, encoding and signing, the key length and usages, the chain
// engine with its SSL policy, PKCS #7 messages and the signature and time checks. "CryptAcquireContextU" is
// no crypt32 function and never binds.
const SystemFunction kCrypt32Functions[] = {
    {"CertDuplicateCertificateContext", reinterpret_cast<void*>(&win32::CertDuplicateCertificateContext)},
    {"CertFreeCertificateContext", reinterpret_cast<void*>(&win32::CertFreeCertificateContext)},
    {"CertCloseStore", reinterpret_cast<void*>(&win32::CertCloseStore)},
    {"CertNameToStrA", reinterpret_cast<void*>(&win32::CertNameToStrA)},
    {"CertFindCertificateInStore", reinterpret_cast<void*>(&win32::CertFindCertificateInStore)},
    {"CertStrToNameA", reinterpret_cast<void*>(&win32::CertStrToNameA)},
    {"CertOpenStore", reinterpret_cast<void*>(&win32::CertOpenStore)},
    {"CertEnumSystemStore", reinterpret_cast<void*>(&win32::CertEnumSystemStore)},
    {"CertCreateCertificateContext", reinterpret_cast<void*>(&win32::CertCreateCertificateContext)},
    {"CertGetCertificateContextProperty", reinterpret_cast<void*>(&win32::CertGetCertificateContextProperty)},
    {"CertDeleteCertificateFromStore", reinterpret_cast<void*>(&win32::CertDeleteCertificateFromStore)},
    {"PFXImportCertStore", reinterpret_cast<void*>(&win32::PFXImportCertStore)},
    {"PFXExportCertStore", reinterpret_cast<void*>(&win32::PFXExportCertStore)},
    {"CertSetCertificateContextProperty", reinterpret_cast<void*>(&win32::CertSetCertificateContextProperty)},
    {"CertAddEncodedCertificateToStore", reinterpret_cast<void*>(&win32::CertAddEncodedCertificateToStore)},
    {"CertAddCertificateContextToStore", reinterpret_cast<void*>(&win32::CertAddCertificateContextToStore)},
    {"CryptFindOIDInfo", reinterpret_cast<void*>(&win32::CryptFindOIDInfo)},
    {"CertGetPublicKeyLength", reinterpret_cast<void*>(&win32::CertGetPublicKeyLength)},
    {"CertGetIntendedKeyUsage", reinterpret_cast<void*>(&win32::CertGetIntendedKeyUsage)},
    {"CryptAcquireCertificatePrivateKey", reinterpret_cast<void*>(&win32::CryptAcquireCertificatePrivateKey)},
    {"CryptSignAndEncodeCertificate", reinterpret_cast<void*>(&win32::CryptSignAndEncodeCertificate)},
    {"CryptExportPublicKeyInfo", reinterpret_cast<void*>(&win32::CryptExportPublicKeyInfo)},
    {"CryptEncodeObject", reinterpret_cast<void*>(&win32::CryptEncodeObject)},
    {"CryptDecodeObject", reinterpret_cast<void*>(&win32::CryptDecodeObject)},
    {"CertGetEnhancedKeyUsage", reinterpret_cast<void*>(&win32::CertGetEnhancedKeyUsage)},
    {"CertGetCertificateChain", reinterpret_cast<void*>(&win32::CertGetCertificateChain)},
    {"CertVerifyCertificateChainPolicy", reinterpret_cast<void*>(&win32::CertVerifyCertificateChainPolicy)},
    {"CertFreeCertificateChain", reinterpret_cast<void*>(&win32::CertFreeCertificateChain)},
    {"CertOpenSystemStoreA", reinterpret_cast<void*>(&win32::CertOpenSystemStoreA)},
    {"CryptEncryptMessage", reinterpret_cast<void*>(&win32::CryptEncryptMessage)},
    {"CryptSignMessage", reinterpret_cast<void*>(&win32::CryptSignMessage)},
    {"CryptSignAndEncryptMessage", reinterpret_cast<void*>(&win32::CryptSignAndEncryptMessage)},
    {"CryptDecryptMessage", reinterpret_cast<void*>(&win32::CryptDecryptMessage)},
    {"CryptDecryptAndVerifyMessageSignature",
     reinterpret_cast<void*>(&win32::CryptDecryptAndVerifyMessageSignature)},
    {"CryptVerifyDetachedMessageSignature",
     reinterpret_cast<void*>(&win32::CryptVerifyDetachedMessageSignature)},
    {"CryptVerifyMessageSignature", reinterpret_cast<void*>(&win32::CryptVerifyMessageSignature)},
    {"CryptMsgOpenToDecode", reinterpret_cast<void*>(&win32::CryptMsgOpenToDecode)},
    {"CryptMsgUpdate", reinterpret_cast<void*>(&win32::CryptMsgUpdate)},
    {"CryptMsgGetParam", reinterpret_cast<void*>(&win32::CryptMsgGetParam)},
    {"CryptMsgClose", reinterpret_cast<void*>(&win32::CryptMsgClose)},
    {"CryptVerifyCertificateSignature", reinterpret_cast<void*>(&win32::CryptVerifyCertificateSignature)},
    {"CertVerifyTimeValidity", reinterpret_cast<void*>(&win32::CertVerifyTimeValidity)},
    {"CryptImportPublicKeyInfo", reinterpret_cast<void*>(&win32::CryptImportPublicKeyInfo)},
};

// Packet capture for the raw-frame sender, local devices only (pcap.h).
const SystemFunction kWpcapFunctions[] = {
    {"pcap_findalldevs_ex", reinterpret_cast<void*>(&win32::pcap_findalldevs_ex)},
    {"pcap_open", reinterpret_cast<void*>(&win32::pcap_open)},
    {"pcap_close", reinterpret_cast<void*>(&win32::pcap_close)},
    {"pcap_sendpacket", reinterpret_cast<void*>(&win32::pcap_sendpacket)},
    {"pcap_freealldevs", reinterpret_cast<void*>(&win32::pcap_freealldevs)},
};

// Quality of service: flows mark their sockets' packets (qos.h).
const SystemFunction kQwaveFunctions[] = {
    {"QOSCreateHandle", reinterpret_cast<void*>(&win32::QOSCreateHandle)},
    {"QOSCloseHandle", reinterpret_cast<void*>(&win32::QOSCloseHandle)},
    {"QOSAddSocketToFlow", reinterpret_cast<void*>(&win32::QOSAddSocketToFlow)},
    {"QOSRemoveSocketFromFlow", reinterpret_cast<void*>(&win32::QOSRemoveSocketFromFlow)},
    {"QOSSetFlow", reinterpret_cast<void*>(&win32::QOSSetFlow)},
};

// The security support provider interface: its function table.
const SystemFunction kSecur32Functions[] = {
    {"InitSecurityInterfaceA", reinterpret_cast<void*>(&win32::InitSecurityInterfaceA)},
};

// Libraries with a counterpart on this system. netapi32 is never called and does not load.
const SystemLibrary kLibraries[] = {
    {"ws2_32", kWs2Functions, int32_t(sizeof kWs2Functions / sizeof kWs2Functions[0])},
    {"crypt32", kCrypt32Functions, int32_t(sizeof kCrypt32Functions / sizeof kCrypt32Functions[0])},
    {"iphlpapi", kIpHelperFunctions, int32_t(sizeof kIpHelperFunctions / sizeof kIpHelperFunctions[0])},
    {"dnsapi", kDnsFunctions, int32_t(sizeof kDnsFunctions / sizeof kDnsFunctions[0])},
    {"wpcap", kWpcapFunctions, int32_t(sizeof kWpcapFunctions / sizeof kWpcapFunctions[0])},
    {"qwave", kQwaveFunctions, int32_t(sizeof kQwaveFunctions / sizeof kQwaveFunctions[0])},
    {"secur32", kSecur32Functions, int32_t(sizeof kSecur32Functions / sizeof kSecur32Functions[0])},
};

}  // namespace

// Returns a pointer into kLibraries, never a new object, so there is nothing to release and no
// matching unload call.
const SystemLibrary* loadSystemLibrary(const char* name) noexcept {
    // A null name loads nothing.
    if (!name) return nullptr;
    size_t length = std::strlen(name);
    // Strips one trailing ".dll" in any case, so "WS2_32.DLL" becomes length 6 and matches
    // "ws2_32"; a name that is exactly ".dll" is not longer than 4, so it is compared whole and
    // matches nothing.
    if (length > 4 && strcasecmp(name + length - 4, ".dll") == 0) length -= 4;
    // Comparing lengths first stops a prefix such as "crypt" from matching "crypt32", which
    // strncasecmp alone would accept; a name with a folder path in front never matches, since the
    // whole remaining name must equal a table name.
    for (const auto& library : kLibraries)
        if (std::strlen(library.name) == length && strncasecmp(library.name, name, length) == 0)
            return &library;
    return nullptr;
}

// Function names must match exactly, case included: "GetAdaptersInfo" binds, but "getadaptersinfo"
// does not.
void* bindSystemFunction(const SystemLibrary* library, const char* name) noexcept {
    // Because a null library yields null here, callers can chain loadSystemLibrary and this call
    // without checking in between.
    if (!library || !name) return nullptr;
    // A linear search in table order, where the first equal name wins.
    for (int32_t i = 0; i < library->count; ++i)
        if (std::strcmp(library->functions[i].name, name) == 0) return library->functions[i].address;
    return nullptr;
}

}  // namespace dorvane::components
