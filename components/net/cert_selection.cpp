/*
 * Returns a certificate selection to its defaults and frees what it holds, through the owner
 * module's bound Crypt32 calls.
 */
#include "components/net/cert_selection.h"

#include "components/runtime/crypt32_binding.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {

int32_t CertSelection::reset() noexcept {
    release();
    // Wiped before it is cleared, so the old bytes are overwritten and not just dropped.
    password.wipe();
    password.clear();
    requestedSubject.clear();
    kind = 0;
    return store.assignString("MY");
}

void CertSelection::release() noexcept {
    if (selected) callBoundFunction<Crypt32Fn::CertFreeCertificateContext>(module_, selected);
    // Nulling both pointers lets release run again harmlessly, as the destructor does after a
    // reset.
    selected = nullptr;
    if (temporaryStore) deleteAllCertificates(module_, temporaryStore);
    temporaryStore = nullptr;
}

}  // namespace dorvane::components
