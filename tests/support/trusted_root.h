#pragma once
// Trust for the TLS tests: the fixture PKI's root (or another of its CAs) becomes a trusted root of the
// current user's ROOT store in the test's VELMORA_HOME, and the system trust bundle is switched off so that
// only the fixture decides a chain. The test switches the bundle on again in its TearDown
// (win32::testing::setSystemTrustBundleEnabled(true)).
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/crypt.h"
#include "platform/win32/crypt_chain.h"
#include "tests/support/test_pki.h"

namespace velmora_test {

inline ::testing::AssertionResult trustOnlyFixtureRoot(const TestPki& pki, const std::string& name = "root") {
    if (!pki.ok()) return ::testing::AssertionFailure() << pki.log();
    win32::testing::setSystemTrustBundleEnabled(false);
    win32::HCERTSTORE root = win32::CertOpenStore(win32::CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                                  win32::CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
    if (!root) return ::testing::AssertionFailure() << "the user's ROOT store does not open";
    const auto der = pki.der(name);
    const bool added = win32::CertAddEncodedCertificateToStore(root, 1, der.data(), uint32_t(der.size()),
                                                               win32::CERT_STORE_ADD_NEW, nullptr);
    win32::CertCloseStore(root, 0);
    if (!added) return ::testing::AssertionFailure() << "the fixture's " << name << " is not added";
    return ::testing::AssertionSuccess();
}

}  // namespace velmora_test
