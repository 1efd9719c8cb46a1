// The crypt32 binding of the TLS-edition modules: which slots a start-up binds and a last shut-down empties,
// the slot order behind Crypt32Fn, an empty slot behaving as a failing call (also inside the store and
// selection steps, which then report their own texts), and the store clean-up.
#include "components/runtime/crypt32_binding.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "cert_store_fixture.h"

namespace securitytest {
namespace {

using dorvane::components::callBoundFunction;
using dorvane::components::Crypt32Fn;
using dorvane::components::deleteAllCertificates;
using dorvane::components::kCrypt32Names;
using dorvane::components::kCrypt32Slots;
using dorvane::components::Module;
using dorvane::components::ScopedCrypt32Slot;
using dorvane::components::staticDestroy;
using dorvane::components::staticInit;

// Pairs a binding slot with the crypt32 export name the binding must give it.
struct Bound {
    Crypt32Fn slot;
    const char* name;
};
// Every function of crypt32 the library names: what the certificate, TLS and selection code calls, the chain
// engine, the message functions and the signature and time checks.
const Bound kBound[] = {
    {Crypt32Fn::CertDuplicateCertificateContext, "CertDuplicateCertificateContext"},
    {Crypt32Fn::CertFreeCertificateContext, "CertFreeCertificateContext"},
    {Crypt32Fn::CertCloseStore, "CertCloseStore"},
    {Crypt32Fn::CertNameToStrA, "CertNameToStrA"},
    {Crypt32Fn::CertFindCertificateInStore, "CertFindCertificateInStore"},
    {Crypt32Fn::CertStrToNameA, "CertStrToNameA"},
    {Crypt32Fn::CertOpenStore, "CertOpenStore"},
    {Crypt32Fn::CertEnumSystemStore, "CertEnumSystemStore"},
    {Crypt32Fn::CertCreateCertificateContext, "CertCreateCertificateContext"},
    {Crypt32Fn::CertGetCertificateContextProperty, "CertGetCertificateContextProperty"},
    {Crypt32Fn::CertDeleteCertificateFromStore, "CertDeleteCertificateFromStore"},
    {Crypt32Fn::PFXImportCertStore, "PFXImportCertStore"},
    {Crypt32Fn::PFXExportCertStore, "PFXExportCertStore"},
    {Crypt32Fn::CertSetCertificateContextProperty, "CertSetCertificateContextProperty"},
    {Crypt32Fn::CertAddEncodedCertificateToStore, "CertAddEncodedCertificateToStore"},
    {Crypt32Fn::CertAddCertificateContextToStore, "CertAddCertificateContextToStore"},
    {Crypt32Fn::CryptFindOIDInfo, "CryptFindOIDInfo"},
    {Crypt32Fn::CertGetPublicKeyLength, "CertGetPublicKeyLength"},
    {Crypt32Fn::CertGetIntendedKeyUsage, "CertGetIntendedKeyUsage"},
    {Crypt32Fn::CryptAcquireCertificatePrivateKey, "CryptAcquireCertificatePrivateKey"},
    {Crypt32Fn::CryptSignAndEncodeCertificate, "CryptSignAndEncodeCertificate"},
    {Crypt32Fn::CryptExportPublicKeyInfo, "CryptExportPublicKeyInfo"},
    {Crypt32Fn::CryptEncodeObject, "CryptEncodeObject"},
    {Crypt32Fn::CryptDecodeObject, "CryptDecodeObject"},
    {Crypt32Fn::CertGetEnhancedKeyUsage, "CertGetEnhancedKeyUsage"},
    {Crypt32Fn::CertGetCertificateChain, "CertGetCertificateChain"},
    {Crypt32Fn::CertVerifyCertificateChainPolicy, "CertVerifyCertificateChainPolicy"},
    {Crypt32Fn::CertFreeCertificateChain, "CertFreeCertificateChain"},
    {Crypt32Fn::CertOpenSystemStoreA, "CertOpenSystemStoreA"},
    {Crypt32Fn::CryptEncryptMessage, "CryptEncryptMessage"},
    {Crypt32Fn::CryptSignMessage, "CryptSignMessage"},
    {Crypt32Fn::CryptSignAndEncryptMessage, "CryptSignAndEncryptMessage"},
    {Crypt32Fn::CryptDecryptMessage, "CryptDecryptMessage"},
    {Crypt32Fn::CryptDecryptAndVerifyMessageSignature, "CryptDecryptAndVerifyMessageSignature"},
    {Crypt32Fn::CryptVerifyDetachedMessageSignature, "CryptVerifyDetachedMessageSignature"},
    {Crypt32Fn::CryptVerifyMessageSignature, "CryptVerifyMessageSignature"},
    {Crypt32Fn::CryptMsgOpenToDecode, "CryptMsgOpenToDecode"},
    {Crypt32Fn::CryptMsgUpdate, "CryptMsgUpdate"},
    {Crypt32Fn::CryptMsgGetParam, "CryptMsgGetParam"},
    {Crypt32Fn::CryptMsgClose, "CryptMsgClose"},
    {Crypt32Fn::CryptVerifyCertificateSignature, "CryptVerifyCertificateSignature"},
    {Crypt32Fn::CertVerifyTimeValidity, "CertVerifyTimeValidity"},
    {Crypt32Fn::CryptImportPublicKeyInfo, "CryptImportPublicKeyInfo"},
};
// Never bound: crypt32 has no "CryptAcquireContextU".
const Bound kUnbound[] = {
    {Crypt32Fn::CryptAcquireContextU, "CryptAcquireContextU"},
};
// Compares counts only, so each new Crypt32Fn slot must go into one of the two tables for this to
// build.
static_assert(std::size(kBound) + std::size(kUnbound) == size_t(kCrypt32Slots), "every slot is listed");

// Reads the raw slot by the enum's value, without going through callBoundFunction, so an empty
// slot shows as null.
void* slotOf(const Module& m, Crypt32Fn f) { return m.crypt32[int32_t(f)]; }

// kCrypt32Names is indexed by the same enum values as the slots. A reordered enum or name table
// shows up here as a mismatched name.
TEST(Crypt32Binding, SlotOrderFollowsTheNames) {
    for (const auto& b : kBound) EXPECT_STREQ(kCrypt32Names[int32_t(b.slot)], b.name);
    for (const auto& b : kUnbound) EXPECT_STREQ(kCrypt32Names[int32_t(b.slot)], b.name);
}

// Start-up and shut-down are counted per module: two starts need two stops before the slots empty,
// and a later start binds them again. Both the IPDaemonS and CertMgr modules are checked.
TEST(Crypt32Binding, TlsModulesBindAtStartAndEmptyAfterTheLastStop) {
    for (ComponentKind kind : {ComponentKind::IPDaemonS, ComponentKind::CertMgr}) {
        Module& m = dorvane::components::module(kind);
        SCOPED_TRACE(m.componentName);
        staticInit(m, nullptr);
        staticInit(m, nullptr);  // a second user
        EXPECT_TRUE(m.crypt32Loaded);
        for (const auto& b : kBound) EXPECT_NE(slotOf(m, b.slot), nullptr) << b.name;
        // The unbound slot stays null even while the library is loaded, since no export carries
        // its name.
        for (const auto& b : kUnbound) EXPECT_EQ(slotOf(m, b.slot), nullptr) << b.name;

        staticDestroy(m);  // one user left: still bound
        for (const auto& b : kBound) EXPECT_NE(slotOf(m, b.slot), nullptr) << b.name;
        staticDestroy(m);
        EXPECT_FALSE(m.crypt32Loaded);
        // After the last stop every slot, bound or not, must be null, so no call can reach a
        // function of an unloaded library.
        for (int32_t i = 0; i < kCrypt32Slots; ++i) EXPECT_EQ(m.crypt32[i], nullptr) << kCrypt32Names[i];

        staticInit(m, nullptr);  // started again, bound again
        for (const auto& b : kBound) EXPECT_NE(slotOf(m, b.slot), nullptr) << b.name;
        staticDestroy(m);
    }
}

// A caller that tests a binding finds the function behind it: the time check and the message decoder answer
// through the module's slots.
TEST(Crypt32Binding, CallersReachTheMessageAndCheckFunctions) {
    Module& m = dorvane::components::module(ComponentKind::CertMgr);
    staticInit(m, nullptr);
    // FILETIME values are {low, high} pairs, so only the high parts 50, 100, 150 and 200 decide
    // the order. 50 lies before NotBefore and 150 lies between the bounds.
    win32::CERT_INFO info{};
    info.NotBefore = {0, 100};
    info.NotAfter = {0, 200};
    win32::FILETIME early{0, 50}, inside{0, 150};
    // The time check answers -1 for a time before the validity period and 0 for one inside it.
    EXPECT_EQ(
        callBoundFunction<Crypt32Fn::CertVerifyTimeValidity>(&m, static_cast<const win32::FILETIME*>(&early),
                                                             static_cast<const win32::CERT_INFO*>(&info)),
        -1);
    EXPECT_EQ(
        callBoundFunction<Crypt32Fn::CertVerifyTimeValidity>(&m, static_cast<const win32::FILETIME*>(&inside),
                                                             static_cast<const win32::CERT_INFO*>(&info)),
        0);
    // Opening a decode message and closing it again shows both message slots reach working
    // functions; no content is given.
    win32::HCRYPTMSG message = callBoundFunction<Crypt32Fn::CryptMsgOpenToDecode>(
        &m, 0x10001u, 0u, 0u, win32::HCRYPTPROV(0), static_cast<win32::CERT_INFO*>(nullptr),
        static_cast<void*>(nullptr));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(callBoundFunction<Crypt32Fn::CryptMsgClose>(&m, message));
    staticDestroy(m);
}

TEST(Crypt32Binding, EmptySlotCallsNothingAndGivesTheFailureValue) {
    Module& m = dorvane::components::module(ComponentKind::IPDaemonS);
    staticInit(m, nullptr);
    {
        // Both slots are emptied only for this block; leaving it puts the bound functions back.
        auto open = ScopedCrypt32Slot::empty(m, Crypt32Fn::CertOpenStore);
        auto name = ScopedCrypt32Slot::empty(m, Crypt32Fn::CertNameToStrA);
        // Clearing the last error first proves that the empty slot's call set ERROR_PROC_NOT_FOUND
        // itself.
        win32::SetLastError(0);
        EXPECT_EQ(
            callBoundFunction<Crypt32Fn::CertOpenStore>(&m, win32::CERT_STORE_PROV_MEMORY, 0u, uintptr_t(0),
                                                        0u, static_cast<const void*>(nullptr)),
            nullptr);
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_PROC_NOT_FOUND);
        // The buffer is filled beforehand to show that the empty slot writes nothing into it while
        // returning 0.
        char text[8] = "kept";
        EXPECT_EQ(callBoundFunction<Crypt32Fn::CertNameToStrA>(
                      &m, 1u, static_cast<const win32::CERT_NAME_BLOB*>(nullptr), 3u, text, 8u),
                  0u);
        EXPECT_STREQ(text, "kept");
    }
    // The scope restored the slot.
    win32::HCERTSTORE store = callBoundFunction<Crypt32Fn::CertOpenStore>(
        &m, win32::CERT_STORE_PROV_MEMORY, 0u, uintptr_t(0), 0u, static_cast<const void*>(nullptr));
    EXPECT_NE(store, nullptr);
    // The store is closed here, so the null-module call below must not reach CertCloseStore; it
    // returns false without calling anything.
    EXPECT_TRUE(callBoundFunction<Crypt32Fn::CertCloseStore>(&m, store, 0u));
    // A null module binds nothing.
    EXPECT_FALSE(
        callBoundFunction<Crypt32Fn::CertCloseStore>(static_cast<const Module*>(nullptr), store, 0u));
    staticDestroy(m);
}

class Crypt32SelectionTest : public SecurityCertTest {};

// An emptied CertOpenStore makes open return 271, with the empty slot's code in the text. Once the
// slot is restored, the same CertStore finds the certificate.
TEST_F(Crypt32SelectionTest, EmptyOpenStoreSlotFailsTheReselectWithItsOwnText) {
    Made a = makeCertificate("a", "/CN=alpha.example");
    addToSystemStore("MY", false, {&a});
    selection().requestedSubject.assignString("*");
    CertStore stores(*owner_);
    {
        auto empty = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertOpenStore);
        EXPECT_EQ(stores.open(true), 271);
        EXPECT_EQ(errorText(), "The certificate store could not be opened (0x7f).");
        EXPECT_EQ(selection().selected, nullptr);
    }
    EXPECT_EQ(stores.open(true), 0);  // bound again: found
    EXPECT_EQ(selected(), a.der);
}

// The store opens, but the search cannot run. open still returns 0, and the not-found text carries
// the empty slot's code instead of a search result.
TEST_F(Crypt32SelectionTest, EmptyFindSlotLeavesTheNotFoundText) {
    Made a = makeCertificate("a", "/CN=alpha.example");
    addToSystemStore("MY", false, {&a});
    selection().requestedSubject.assignString("alpha");
    CertStore stores(*owner_);
    auto empty = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertFindCertificateInStore);
    EXPECT_EQ(stores.open(true), 0);
    EXPECT_EQ(errorText(), "The certificate could not be found (0x7f).");
    EXPECT_EQ(selection().selected, nullptr);
    EXPECT_EQ(subject(), "");
}

// deleteAllCertificates takes the store handle and returns 1 in every case shown, including a null
// handle. What differs is whether the certificates are gone afterwards.
TEST_F(Crypt32SelectionTest, DeleteAllCertificatesEmptiesAndEndsWhenDeletionFails) {
    Made a = makeCertificate("a", "/CN=alpha.example");
    Made b = makeCertificate("b", "/CN=beta.example");
    addToSystemStore("Work", false, {&a, &b});
    const uint32_t user = win32::CERT_SYSTEM_STORE_CURRENT_USER;

    // A read-only handle refuses every deletion: the clean-up closes it instead of searching for ever.
    EXPECT_EQ(deleteAllCertificates(&module(), openSystem("Work", user | win32::CERT_STORE_READONLY_FLAG)),
              1);
    {
        // With deletion unbound, every attempt fails; the clean-up must end instead of looping,
        // and both certificates remain.
        auto unbound = ScopedCrypt32Slot::empty(module(), Crypt32Fn::CertDeleteCertificateFromStore);
        EXPECT_EQ(deleteAllCertificates(&module(), openSystem("Work", user)), 1);
    }
    win32::HCERTSTORE check = openSystem("Work", user);
    EXPECT_EQ(storeContents(check).size(), 2u);
    win32::CertCloseStore(check, 0);

    // With deletion bound again, a writable handle is emptied.
    EXPECT_EQ(deleteAllCertificates(&module(), openSystem("Work", user)), 1);
    check = openSystem("Work", user);
    EXPECT_TRUE(storeContents(check).empty());
    win32::CertCloseStore(check, 0);
    // A null handle is accepted and also gives 1.
    EXPECT_EQ(deleteAllCertificates(&module(), nullptr), 1);
}

}  // namespace
}  // namespace securitytest
