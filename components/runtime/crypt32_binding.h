#pragma once
// Typed calls of the crypt32 functions that a module bound at start-up (Module::crypt32), and the clean-up of
// a certificate store that lives beside them.
//
// Crypt32Fn names the 44 slots in the order of kCrypt32Names. Every function this system has behind a slot
// (all but "CryptAcquireContextU") gets a Crypt32Type; callBoundFunction<F>(module, args...) calls through
// the module's slot, and an empty slot (or a null module) calls nothing, sets the last error to
// ERROR_PROC_NOT_FOUND (127) and answers the call's failure value (null, false or 0), so the calling step
// fails with its own text as on a CryptoAPI failure. Slots are written only by the module start-up and
// shut-down (and by ScopedCrypt32Slot in tests, before and after the objects that use them); reading them
// needs no lock. Never throws.

#include <cstdint>
#include <type_traits>

#include "components/runtime/module.h"
#include "components/runtime/scoped_slot.h"
#include "platform/win32/crypt.h"
#include "platform/win32/crypt_encode.h"
#include "platform/win32/crypt_messages.h"
#include "platform/win32/errors.h"

namespace dorvane::components {

enum class Crypt32Fn : int32_t {
    CertDuplicateCertificateContext,
    CertFreeCertificateContext,
    CertCloseStore,
    CertNameToStrA,
    CertFindCertificateInStore,
    CertStrToNameA,
    CertOpenSystemStoreA,
    CertOpenStore,
    CertVerifyCertificateChainPolicy,
    CertGetCertificateChain,
    CertFreeCertificateChain,
    CertEnumSystemStore,
    CertGetPublicKeyLength,
    CertGetIntendedKeyUsage,
    CertCreateCertificateContext,
    CertGetCertificateContextProperty,
    CryptEncryptMessage,
    CryptSignMessage,
    CryptSignAndEncryptMessage,
    CryptDecryptMessage,
    CryptDecryptAndVerifyMessageSignature,
    CryptVerifyDetachedMessageSignature,
    CryptVerifyMessageSignature,
    CertDeleteCertificateFromStore,
    CryptAcquireContextU,
    PFXImportCertStore,
    PFXExportCertStore,
    CryptAcquireCertificatePrivateKey,
    CertSetCertificateContextProperty,
    CertAddEncodedCertificateToStore,
    CertAddCertificateContextToStore,
    CryptSignAndEncodeCertificate,
    CryptExportPublicKeyInfo,
    CryptEncodeObject,
    CryptDecodeObject,
    CryptFindOIDInfo,
    CertGetEnhancedKeyUsage,
    CryptMsgOpenToDecode,
    CryptMsgUpdate,
    CryptMsgGetParam,
    CryptMsgClose,
    CryptVerifyCertificateSignature,
    CertVerifyTimeValidity,
    CryptImportPublicKeyInfo,
    Count
};
static_assert(int32_t(Crypt32Fn::Count) == kCrypt32Slots, "one enumerator per crypt32 slot");

// The function type behind a slot; defined only for the functions that can be bound here.
template <Crypt32Fn F>
struct Crypt32Type;
#define VELMORA_CRYPT32_TYPE(name)           \
    template <>                              \
    struct Crypt32Type<Crypt32Fn::name> {    \
        using type = decltype(&win32::name); \
    };
VELMORA_CRYPT32_TYPE(CertDuplicateCertificateContext)
VELMORA_CRYPT32_TYPE(CertFreeCertificateContext)
VELMORA_CRYPT32_TYPE(CertCloseStore)
VELMORA_CRYPT32_TYPE(CertNameToStrA)
VELMORA_CRYPT32_TYPE(CertFindCertificateInStore)
VELMORA_CRYPT32_TYPE(CertStrToNameA)
VELMORA_CRYPT32_TYPE(CertOpenStore)
VELMORA_CRYPT32_TYPE(CertEnumSystemStore)
VELMORA_CRYPT32_TYPE(CertCreateCertificateContext)
VELMORA_CRYPT32_TYPE(CertGetCertificateContextProperty)
VELMORA_CRYPT32_TYPE(CertDeleteCertificateFromStore)
VELMORA_CRYPT32_TYPE(PFXImportCertStore)
VELMORA_CRYPT32_TYPE(PFXExportCertStore)
VELMORA_CRYPT32_TYPE(CertSetCertificateContextProperty)
VELMORA_CRYPT32_TYPE(CertAddEncodedCertificateToStore)
VELMORA_CRYPT32_TYPE(CertAddCertificateContextToStore)
VELMORA_CRYPT32_TYPE(CryptFindOIDInfo)
VELMORA_CRYPT32_TYPE(CertGetPublicKeyLength)
VELMORA_CRYPT32_TYPE(CertGetIntendedKeyUsage)
VELMORA_CRYPT32_TYPE(CryptAcquireCertificatePrivateKey)
VELMORA_CRYPT32_TYPE(CryptSignAndEncodeCertificate)
VELMORA_CRYPT32_TYPE(CryptExportPublicKeyInfo)
VELMORA_CRYPT32_TYPE(CryptEncodeObject)
VELMORA_CRYPT32_TYPE(CryptDecodeObject)
VELMORA_CRYPT32_TYPE(CertGetEnhancedKeyUsage)
VELMORA_CRYPT32_TYPE(CertGetCertificateChain)
VELMORA_CRYPT32_TYPE(CertVerifyCertificateChainPolicy)
VELMORA_CRYPT32_TYPE(CertFreeCertificateChain)
VELMORA_CRYPT32_TYPE(CertOpenSystemStoreA)
VELMORA_CRYPT32_TYPE(CryptEncryptMessage)
VELMORA_CRYPT32_TYPE(CryptSignMessage)
VELMORA_CRYPT32_TYPE(CryptSignAndEncryptMessage)
VELMORA_CRYPT32_TYPE(CryptDecryptMessage)
VELMORA_CRYPT32_TYPE(CryptDecryptAndVerifyMessageSignature)
VELMORA_CRYPT32_TYPE(CryptVerifyDetachedMessageSignature)
VELMORA_CRYPT32_TYPE(CryptVerifyMessageSignature)
VELMORA_CRYPT32_TYPE(CryptMsgOpenToDecode)
VELMORA_CRYPT32_TYPE(CryptMsgUpdate)
VELMORA_CRYPT32_TYPE(CryptMsgGetParam)
VELMORA_CRYPT32_TYPE(CryptMsgClose)
VELMORA_CRYPT32_TYPE(CryptVerifyCertificateSignature)
VELMORA_CRYPT32_TYPE(CertVerifyTimeValidity)
VELMORA_CRYPT32_TYPE(CryptImportPublicKeyInfo)
#undef VELMORA_CRYPT32_TYPE

template <Crypt32Fn F>
using Crypt32FnType = typename Crypt32Type<F>::type;

template <Crypt32Fn F, typename... Args>
auto callBoundFunction(const Module* m, Args... args) noexcept {
    using Fn = Crypt32FnType<F>;
    using Result = std::invoke_result_t<Fn, Args...>;
    void* slot = m ? m->crypt32[int32_t(F)] : nullptr;
    if (!slot) {
        win32::SetLastError(win32::ERROR_PROC_NOT_FOUND);
        return Result{};
    }
    return reinterpret_cast<Fn>(slot)(args...);
}

// A crypt32 slot replaced or emptied for a scope (see scoped_slot.h).
class ScopedCrypt32Slot : public ScopedSlot {
  public:
    template <Crypt32Fn F>
    static ScopedCrypt32Slot replace(Module& m, Crypt32FnType<F> replacement) noexcept {
        return ScopedCrypt32Slot(m, int32_t(F), reinterpret_cast<void*>(replacement));
    }
    static ScopedCrypt32Slot empty(Module& m, Crypt32Fn f) noexcept {
        return ScopedCrypt32Slot(m, int32_t(f), nullptr);
    }

  private:
    ScopedCrypt32Slot(Module& m, int32_t index, void* replacement) noexcept
        : ScopedSlot(&m.crypt32[index], replacement) {}
};

// Empties a certificate store through the module's bindings and closes it; always 1. Each certificate is
// deleted from the store (its key container stays where it is: a PFX import's containers are volatile and go
// with their last reference). The loop ends when no certificate is left or a deletion fails, so a store that
// refuses deletion is closed as it is instead of being searched forever. A null store does nothing.
int32_t deleteAllCertificates(const Module* m, win32::HCERTSTORE store) noexcept;

}  // namespace dorvane::components
