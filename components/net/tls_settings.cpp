#include "components/net/tls_settings.h"

#include "components/runtime/component_base.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/security_table.h"
#include "platform/win32/sysinfo.h"

namespace dorvane::components {

void freeCredentialsHandle(const Module* module, SecurityHandle& handle) noexcept {
    if (!handle.held()) return;
    auto free = securityEntry<SecurityFn::FreeCredentialsHandle>(module);
    if (!free) return;
    free(handle.get());
    handle.clear();
}

void deleteSecurityContextHandle(const Module* module, SecurityHandle& handle) noexcept {
    if (!handle.held()) return;
    auto remove = securityEntry<SecurityFn::DeleteSecurityContext>(module);
    if (!remove) return;
    remove(handle.get());
    handle.clear();
}

void SspiHandles::freeCredentials(const Module* module) noexcept {
    freeCredentialsHandle(module, credentials);
}

void SspiHandles::deleteContext(const Module* module) noexcept {
    deleteSecurityContextHandle(module, context);
}

int32_t TlsSettings::reset() noexcept {
    cipherStrength = 40;
    enabledProtocols = 192;
    securityFlags = 0;
    includeCertChain = false;
    reuseSession = false;
    enableRenegotiation = true;
    useDefaultCredentials = false;
    acceptedServerCertificate = nullptr;
    algorithmList.clear();
    return provider.assignString(kDefaultSslProvider);
}

bool TlsSettings::configure(ComponentBase& owner, const ConfigRequest& r, const char** answer,
                            int32_t* result) noexcept {
    auto text = [&](StringBuffer& value) {
        return r.query ? owner.answerString(value.data(), answer) : value.copyFrom(r.value);
    };
    auto number = [&](uint32_t& value) {
        if (r.query) return owner.answerUnsigned(value, answer);
        value = r.uintValue();
        return 0;
    };
    if (r.nameIs("SSLProvider")) {
        *result = text(provider);
    } else if (r.nameIs("SSLCipherStrength")) {
        *result = number(cipherStrength);
    } else if (r.nameIs("SSLAlgorithmList")) {
        *result = text(algorithmList);
    } else if (r.nameIs("UseDefaultCredentials")) {
        *result = owner.boolSetting(r, useDefaultCredentials, answer);
    } else if (r.nameIs("ReuseSSLSession")) {
        *result = owner.boolSetting(r, reuseSession, answer);
    } else if (r.nameIs("SSLSecurityFlags")) {
        *result = number(securityFlags);
    } else if (r.nameIs("SSLIncludeCertChain")) {
        *result = owner.boolSetting(r, includeCertChain, answer);
    } else if (r.nameIs("SSLEnabledProtocols")) {
        *result = number(enabledProtocols);
    } else if (r.nameIs("SSLEnableRenegotiation")) {
        *result = owner.boolSetting(r, enableRenegotiation, answer);
    } else {
        return false;
    }
    return true;
}

int32_t CredentialKey::set(const Values& v) noexcept {
    valid_ = false;
    if (algorithmList_.assignString(v.algorithmList) != kOk || provider_.assignString(v.provider) != kOk)
        return kOutOfMemory;
    direction_ = v.direction;
    certificate_ = v.certificate;
    protocols_ = v.protocols;
    cipherStrength_ = v.cipherStrength;
    useDefaultCredentials_ = v.useDefaultCredentials;
    handle_ = v.handle;
    valid_ = true;
    return 0;
}

bool CredentialKey::matches(const Values& v) const noexcept {
    return valid_ && direction_ == v.direction && certificate_ == v.certificate &&
           protocols_ == v.protocols && cipherStrength_ == v.cipherStrength &&
           algorithmList_.equals(v.algorithmList ? v.algorithmList : "") &&
           provider_.equals(v.provider ? v.provider : "") &&
           useDefaultCredentials_ == v.useDefaultCredentials && handle_.dwLower == v.handle.dwLower &&
           handle_.dwUpper == v.handle.dwUpper;
}

void CredentialKey::clear() noexcept {
    valid_ = false;
    certificate_ = nullptr;
    handle_ = {};
}

bool extendedProtectionDefault() noexcept {
    win32::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    try {
        if (!win32::GetVersionExA(&info)) return false;
    } catch (...) {
        return false;
    }
    return info.dwPlatformId == 2 &&
           (info.dwMajorVersion > 6 || (info.dwMajorVersion == 6 && info.dwMinorVersion != 0));
}

}  // namespace dorvane::components
