#pragma once
// The certificate selection of a TLS-edition object (the cores of CertMgr, HTMLMailerS and IPDaemonS): where
// its certificate comes from (store bytes: a store name, a file name or a blob, by kind; the store password;
// the kind, CertStoreType), the subject asked for, the certificate selected and the temporary store that
// holds certificates loaded from a file or blob. This layer only holds it: the operations that open stores
// and select live in components/security (CertStore).
//
// Ownership: the selected certificate is a duplicated context the record owns; the temporary store is a store
// the record owns. release() frees both through the bound calls of the owner's module (the certificate, then
// the temporary store emptied by deleteAllCertificates and closed); the destructor runs it. The plain edition
// never makes one. One record belongs to one object and its thread. Never throws.

#include <cstdint>

#include "components/runtime/string_buffer.h"
#include "platform/win32/crypt.h"

namespace dorvane::components {

struct Module;

class CertSelection {
  public:
    explicit CertSelection(const Module* module) noexcept : module_(module) {}
    ~CertSelection() { release(); }
    CertSelection(const CertSelection&) = delete;
    CertSelection& operator=(const CertSelection&) = delete;

    // The defaults of a new object: store "MY" of the current user (kind 0), no password, nothing asked for,
    // nothing selected, no temporary store (what was held is released). 0 or 200.
    int32_t reset() noexcept;
    // Frees the selected certificate and drops the temporary store (its certificates deleted, then closed).
    void release() noexcept;

    const Module* module() const noexcept { return module_; }

    StringBuffer store;             // CertStore: bytes with their length
    StringBuffer password;          // CertStorePassword
    int32_t kind = 0;               // CertStoreType
    StringBuffer requestedSubject;  // the subject asked for; the selected certificate's subject text
    win32::PCCERT_CONTEXT selected = nullptr;
    win32::HCERTSTORE temporaryStore = nullptr;

  private:
    const Module* module_;
};

}  // namespace dorvane::components
