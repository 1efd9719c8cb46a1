#pragma once
// Typed access to a module's copy of the SSPI function table (Module::securityTable: the 30 leading entries
// of secur32's SecurityFunctionTableA, copied by the module start-up, null when the library or an entry is
// missing).
//
// securityEntry<F>(module) is the typed entry, or null for an empty entry or a null module; every caller
// tests it and fails with 270 "The security library could not be loaded" when it is null. ScopedSecurityEntry
// puts a double into an entry for a scope (tests: only while no other thread uses the module). Entries are
// written only by start-up and shut-down under the creation lock; reading them needs no lock. Never throws.

#include <cstddef>
#include <cstdint>

#include "components/runtime/module.h"
#include "components/runtime/scoped_slot.h"
#include "platform/win32/sspi.h"

namespace dorvane::components {

inline constexpr int32_t kSecurityLibraryMissing = 270;
inline constexpr const char* kSecurityLibraryMissingText = "The security library could not be loaded";

// The entries the library calls, by their index in the table.
enum class SecurityFn : int32_t {
    AcquireCredentialsHandleA = 3,
    FreeCredentialsHandle = 4,
    InitializeSecurityContextA = 6,
    AcceptSecurityContext = 7,
    DeleteSecurityContext = 9,
    ApplyControlToken = 10,
    QueryContextAttributesA = 11,
    FreeContextBuffer = 16,
    EncryptMessage = 25,
    DecryptMessage = 26,
};

template <SecurityFn F>
struct SecurityType;
#define VELMORA_SECURITY_TYPE(name)                                                                 \
    template <>                                                                                     \
    struct SecurityType<SecurityFn::name> {                                                         \
        using type = win32::name##Fn;                                                               \
    };                                                                                              \
    static_assert(                                                                                  \
        offsetof(win32::SecurityFunctionTableA, name) == int32_t(SecurityFn::name) * sizeof(void*), \
        "entry index of " #name);
VELMORA_SECURITY_TYPE(AcquireCredentialsHandleA)
VELMORA_SECURITY_TYPE(FreeCredentialsHandle)
VELMORA_SECURITY_TYPE(InitializeSecurityContextA)
VELMORA_SECURITY_TYPE(AcceptSecurityContext)
VELMORA_SECURITY_TYPE(DeleteSecurityContext)
VELMORA_SECURITY_TYPE(ApplyControlToken)
VELMORA_SECURITY_TYPE(QueryContextAttributesA)
VELMORA_SECURITY_TYPE(FreeContextBuffer)
VELMORA_SECURITY_TYPE(EncryptMessage)
VELMORA_SECURITY_TYPE(DecryptMessage)
#undef VELMORA_SECURITY_TYPE

template <SecurityFn F>
using SecurityFnType = typename SecurityType<F>::type;

template <SecurityFn F>
SecurityFnType<F> securityEntry(const Module* m) noexcept {
    return m ? reinterpret_cast<SecurityFnType<F>>(m->securityTable[int32_t(F)]) : nullptr;
}

// A security table entry replaced or emptied for a scope (see scoped_slot.h).
class ScopedSecurityEntry : public ScopedSlot {
  public:
    template <SecurityFn F>
    static ScopedSecurityEntry replace(Module& m, SecurityFnType<F> replacement) noexcept {
        return ScopedSecurityEntry(m, int32_t(F), reinterpret_cast<void*>(replacement));
    }
    static ScopedSecurityEntry empty(Module& m, SecurityFn f) noexcept {
        return ScopedSecurityEntry(m, int32_t(f), nullptr);
    }

  private:
    ScopedSecurityEntry(Module& m, int32_t index, void* replacement) noexcept
        : ScopedSlot(&m.securityTable[index], replacement) {}
};

}  // namespace dorvane::components
