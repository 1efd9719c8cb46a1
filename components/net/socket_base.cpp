#include "components/net/socket_base.h"

#include <strings.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "components/net/credential_mask.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"
#include "components/runtime/text_helpers.h"
#include "platform/win32/clock.h"
#include "platform/win32/file.h"

namespace dorvane::components {

// The question, the answer and the hand-over of one host-name look-up. The helper thread and the waiting
// owner share it; an owner that stops waiting leaves it to the helper.
struct NameLookup {
    std::mutex mutex;
    std::condition_variable changed;  // the answer came, or the interrupt request changed
    bool finished = false;
    std::string host;
    bool ipv6 = false;
    int flags = 0;
    int socketType = 0;
    const Module* module = nullptr;
    int32_t result = 0;
    uint32_t ipv4 = 0;
    sockaddr_in6 ipv6Address{};
    bool ipv6Found = false;
};

namespace {

// gethostbyname's first IPv4 address: 0, or its Winsock code (10093 counts as 0, none as 11001).
int32_t hostByName(const char* name, uint32_t* out) noexcept {
    *out = 0;
    try {
        const hostent* host = win32::gethostbyname(name ? name : "");
        if (host && host->h_addr_list && host->h_addr_list[0]) {
            std::memcpy(out, host->h_addr_list[0], 4);
            return 0;
        }
        const int32_t code = int32_t(win32::WSAGetLastError());
        return code == 10093 ? 0 : (code != 0 ? code : 11001);
    } catch (...) {
        return kOutOfMemory;
    }
}

// Answers the look-up (on its helper thread, or on the owner's when no thread could be made).
void answerLookup(NameLookup& lookup) noexcept {
    uint32_t ipv4 = 0;
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    int32_t result = 0;
    bool found = false;
    if (lookup.ipv6) {
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_flags = lookup.flags;
        hints.ai_socktype = lookup.socketType;
        addrinfo* list = nullptr;
        result = boundGetAddrInfo(lookup.module, lookup.host.c_str(), &hints, &list);
        found = result == 0 && list && list->ai_addr && list->ai_addrlen >= sizeof(sockaddr_in6);
        if (found) std::memcpy(&ipv6, list->ai_addr, sizeof(sockaddr_in6));
        if (result == 0) boundFreeAddrInfo(lookup.module, list);
    } else {
        result = hostByName(lookup.host.c_str(), &ipv4);
    }
    std::lock_guard<std::mutex> guard(lookup.mutex);
    lookup.result = result;
    lookup.ipv4 = ipv4;
    lookup.ipv6Address = ipv6;
    lookup.ipv6Found = found;
    lookup.finished = true;
    lookup.changed.notify_all();
}

struct QosName {
    const char* name;
    int32_t value;
};
constexpr QosName kQosTrafficTypes[] = {{"BestEffort", 0}, {"Background", 1}, {"ExcellentEffort", 2},
                                        {"AudioVideo", 3}, {"Voice", 4},      {"Control", 5}};

}  // namespace

SocketBase::SocketBase() noexcept { localAddress6_.sin6_family = AF_INET6; }

SocketBase::~SocketBase() {
    if (auth_) auth_->release(module_);
    releaseTlsResources();
    if (window_) {
        if (ownsWindow_) {
            win32::SetWindowLongA(window_, 0, 0);
            win32::DestroyWindow(window_);
        }
        window_ = nullptr;
    }
    closeTraceFile();
}

SocketAuth* SocketBase::auth() noexcept {
    if (!auth_) {
        auth_.reset(new (std::nothrow) SocketAuth());
        if (auth_ && tlsEdition_) auth_->channelBindings = extendedProtectionDefault();
    }
    return auth_.get();
}

int32_t SocketBase::enableCertSelection() noexcept {
    if (!certSelection_) {
        certSelection_.reset(new (std::nothrow) CertSelection(module_));
        if (!certSelection_) return kOutOfMemory;
    }
    return certSelection_->reset();
}

int32_t SocketBase::enableTls() noexcept {
    tlsEdition_ = true;
    if (auth_) auth_->channelBindings = extendedProtectionDefault();  // else the object takes it when made
    if (const int32_t code = enableCertSelection(); code != kOk) return code;
    if (!tlsRecord_) {
        tlsRecord_.reset(new (std::nothrow) TlsRecord());
        if (!tlsRecord_) return kOutOfMemory;
    }
    return tlsRecord_->settings.reset();
}

void SocketBase::releaseTlsResources() noexcept {
    deleteSecurityContext();
    freeCredentials();
    if (tlsRecord_) tlsRecord_->credentialKey.clear();
    if (certSelection_) certSelection_->release();
}

int32_t SocketBase::createWindow() noexcept {
    resetDefaults();
    timeoutMs_ = 0;
    deadline_ = 0;
    if (localHostText_) localHostText_[0] = 0;
    selectWaitMillis_ = 20;
    socket_ = win32::INVALID_SOCKET;
    inBufferSize_ = 0;  // the system's major version is 6 or above here: the system default
    outBufferSize_ = 0;
    timeoutInMilliseconds_ = false;
    localAddress_ = 0;
    localAddress6_ = sockaddr_in6{};
    localAddress6_.sin6_family = AF_INET6;
    useIPv6_ = false;
    secured_ = false;
    absoluteTimeout_ = false;
    interruptRequest_ = false;
    interrupted_ = false;
    dispatching_ = false;
    ignoreExternalEvents_ = false;
    if (tlsEdition_) {
        releaseTlsResources();
        if (certSelection_) certSelection_->reset();
        if (tlsRecord_) tlsRecord_->settings.reset();
    }
    if (!window_) {
        try {
            const char* className = module_ ? module_->windowClassName : kPlainSocketWindowClass;
            const win32::HINSTANCE instance = module_ ? module_->instance : nullptr;
            window_ =
                win32::CreateWindowExA(0, className, "", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
            if (window_) {
                ownsWindow_ = true;
                win32::SetWindowLongA(window_, 0, win32::LONG_PTR(this));
            }
        } catch (...) {
            window_ = nullptr;  // reported later: every wait ends at once
        }
    }
    return 1;
}

void SocketBase::useForeignWindow(win32::HWND window) noexcept {
    window_ = window;
    ownsWindow_ = false;
}

win32::LRESULT SocketBase::handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                               win32::LPARAM lParam) noexcept {
    if (ignoreExternalEvents_ && !dispatching_) return 0;
    try {
        return win32::DefWindowProcA(window_, message, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

int32_t SocketBase::waitEvents(uint32_t milliseconds, win32::HWND window) noexcept {
    try {
        if (interruptRequest_ || interruptFromAnyThreadDue()) {
            interruptRequest_ = false;
            interrupted_ = true;
            setErrorText("Interrupted.");
            return 0;
        }
        win32::MSG msg{};
        if (win32::PeekMessageA(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
            if (msg.message == win32::WM_QUIT) {
                win32::PostQuitMessage(int(msg.wParam));
                return 0;
            }
            const bool wasDispatching = dispatching_;
            dispatching_ = true;
            win32::TranslateMessage(&msg);
            win32::DispatchMessageA(&msg);
            dispatching_ = wasDispatching;
            if (msg.message == win32::WM_CLOSE || !win32::IsWindow(window)) return 0;
            if (active_ == 0) {
                setErrorText("Interrupted.");
                return 0;
            }
        } else if (milliseconds != 0) {
            win32::MsgWaitForMultipleObjects(0, nullptr, false, milliseconds, win32::QS_ALLINPUT);
        }
        if (interruptRequest_ || interruptFromAnyThreadDue()) {
            interruptRequest_ = false;
            interrupted_ = true;
            setErrorText("Interrupted.");
            return 0;
        }
        if (deadline_ != 0 && win32::GetTickCount64() > deadline_) {
            setErrorText("Timeout.");
            return 0;
        }
        return win32::IsWindow(window) ? 1 : 0;
    } catch (...) {
        setErrorText(kOutOfMemoryText);
        return 0;
    }
}

int32_t SocketBase::interruptFromAnyThread(int32_t delayMs) noexcept {
    if (delayMs < 0) {
        interruptDueTick_.store(0);
    } else {
        const uint64_t due = win32::GetTickCount64() + uint64_t(delayMs);
        interruptDueTick_.store(due != 0 ? due : 1);
    }
    try {
        std::shared_ptr<NameLookup> waited;
        {
            std::lock_guard<std::mutex> guard(lookupMutex_);
            waited = waitedLookup_;
        }
        if (waited) {
            std::lock_guard<std::mutex> guard(waited->mutex);
            waited->changed.notify_all();
        }
        // A wait pass sleeping for messages wakes now (the empty message goes to the default procedure).
        if (window_) win32::PostMessageA(window_, win32::WM_NULL, 0, 0);
    } catch (...) {
    }
    return 0;
}

bool SocketBase::interruptFromAnyThreadDue() const noexcept {
    const uint64_t due = interruptDueTick_.load();
    return due != 0 && win32::GetTickCount64() >= due;
}

int32_t SocketBase::waitForLookup(const std::shared_ptr<NameLookup>& lookup) noexcept {
    if (interruptFromAnyThreadDue()) {
        interrupted_ = true;
        setErrorText("Interrupted.");
        return kInterrupted;
    }
    try {
        std::thread([lookup] { answerLookup(*lookup); }).detach();
    } catch (...) {
        answerLookup(*lookup);  // no thread: the look-up runs here, as it always did
        return 0;
    }
    bool cut = false;
    try {
        {
            std::lock_guard<std::mutex> guard(lookupMutex_);
            waitedLookup_ = lookup;
        }
        std::unique_lock<std::mutex> lock(lookup->mutex);
        while (!lookup->finished) {
            const uint64_t due = interruptDueTick_.load();
            const uint64_t now = win32::GetTickCount64();
            if (due != 0 && now >= due) {
                cut = true;
                break;
            }
            const uint32_t wait =
                due == 0 ? win32::INFINITE
                         : uint32_t(due - now < win32::INFINITE ? due - now : win32::INFINITE - 1);
            win32::clock().waitFor(lookup->changed, lock, wait,
                                   [&] { return lookup->finished || interruptDueTick_.load() != due; });
        }
    } catch (...) {
        cut = true;  // a lock that failed: the look-up is not waited for
    }
    {
        std::lock_guard<std::mutex> guard(lookupMutex_);
        waitedLookup_.reset();
    }
    if (!cut) return 0;
    interrupted_ = true;
    setErrorText("Interrupted.");
    return kInterrupted;
}

int32_t SocketBase::drainEvents() noexcept {
    int32_t result = 0;
    for (int i = 0; i < 100; ++i) result = waitEvents(0, window_);
    return result;
}

int32_t SocketBase::setTimeout(int32_t value) noexcept {
    timeoutMs_ = timeoutInMilliseconds_ ? uint32_t(value) : uint32_t(value) * 1000u;
    deadline_ = 0;
    return 0;
}

int32_t SocketBase::timeout() const noexcept {
    return timeoutInMilliseconds_ ? int32_t(timeoutMs_) : int32_t(timeoutMs_ / 1000u);
}

void SocketBase::startDeadline() noexcept {
    deadline_ = timeoutMs_ != 0 ? win32::GetTickCount64() + timeoutMs_ : 0;
}

int32_t SocketBase::resolveIPv6(const char* name, sockaddr_in6* out, int flags, int socketType) noexcept {
    *out = sockaddr_in6{};
    out->sin6_family = AF_INET6;
    if (!name || !*name) return 0;
    StringBuffer host;
    if (host.assignString(name) != kOk) return kOutOfMemory;
    uint32_t scope = 0;
    if (const int32_t percent = host.indexOfChar('%', 0); percent >= 0) {
        scope = uint32_t(parseDecimal(host.data() + percent + 1));
        host.setLength(percent);
        host.data()[percent] = 0;
    }
    std::shared_ptr<NameLookup> lookup;
    try {
        lookup = std::make_shared<NameLookup>();
        lookup->host = host.data();
    } catch (...) {
        return kOutOfMemory;
    }
    lookup->ipv6 = true;
    lookup->flags = flags;
    lookup->socketType = socketType;
    lookup->module = module_;
    in6_addr numeric{};
    if (inet_pton(AF_INET6, host.data(), &numeric) == 1) {
        answerLookup(*lookup);  // an address: nothing to wait for
    } else if (const int32_t rc = waitForLookup(lookup); rc != 0) {
        return rc;
    }
    const int32_t result = lookup->result;
    const bool found = lookup->ipv6Found;
    if (found) *out = lookup->ipv6Address;
    if (found && scope != 0) out->sin6_scope_id = scope;
    return result;
}

int32_t SocketBase::resolveIPv4(const char* name, uint32_t* out) noexcept {
    *out = 0;
    in_addr parsed{};
    if (name && inet_pton(AF_INET, name, &parsed) == 1) {
        *out = parsed.s_addr;
        return 0;
    }
    if (!name || !*name) return hostByName(name, out);
    std::shared_ptr<NameLookup> lookup;
    try {
        lookup = std::make_shared<NameLookup>();
        lookup->host = name;
    } catch (...) {
        return kOutOfMemory;
    }
    if (const int32_t rc = waitForLookup(lookup); rc != 0) return rc;
    *out = lookup->ipv4;
    return lookup->result;
}

int32_t SocketBase::setLocalHost(const char* name) noexcept {
    clearError();
    if (!name || !*name) {
        localAddress_ = 0;
        localAddress6_ = sockaddr_in6{};
        localAddress6_.sin6_family = AF_INET6;
        return 0;
    }
    if (useIPv6_) return resolveIPv6(name, &localAddress6_, 0, 0);
    return resolveIPv4(name, &localAddress_);
}

char* SocketBase::localHostText() noexcept {
    if (!localHostText_) {
        localHostText_.reset(new (std::nothrow) char[kLocalHostTextSize]);
        if (localHostText_) localHostText_[0] = 0;
    }
    return localHostText_.get();
}

const char* SocketBase::localHostName() noexcept {
    char* text = localHostText();
    if (text == nullptr) return "";
    text[0] = 0;
    try {
        if (localAddress_ == 0 &&
            !(useIPv6_ && localAddress6_.sin6_addr.s6_addr32[0] | localAddress6_.sin6_addr.s6_addr32[1] |
                              localAddress6_.sin6_addr.s6_addr32[2] |
                              localAddress6_.sin6_addr.s6_addr32[3])) {
            if (win32::gethostname(text, kLocalHostTextSize - 1) != 0) {
                text[0] = 0;
                setWinsockErrorText(int32_t(win32::WSAGetLastError()));
            }
            text[kLocalHostTextSize - 1] = 0;
            return text;
        }
    } catch (...) {
        return text;
    }
    if (useIPv6_) {
        char numeric[60];
        boundNumericHost(module_, &localAddress6_, numeric);
        std::snprintf(text, kLocalHostTextSize, "%s", numeric);
        return text;
    }
    char dotted[16];
    std::snprintf(text, kLocalHostTextSize, "%s", dottedAddress(localAddress_, dotted));
    return text;
}

int32_t SocketBase::configure(const ConfigRequest& r, const char** answer) noexcept {
    if (r.nameIs("SelectWaitMillis")) {
        if (r.query) return answerInt(selectWaitMillis_, answer);
        selectWaitMillis_ = uint32_t(r.intValue());
        return 0;
    }
    if (r.nameIs("AbsoluteTimeout")) return boolSetting(r, absoluteTimeout_, answer);
    if (r.nameIs("TimeoutInMilliseconds")) {
        if (r.query) return answerInt(timeoutInMilliseconds_ ? 1 : 0, answer);
        const int32_t current = timeout();  // the same number in the new unit
        timeoutInMilliseconds_ = r.boolValue();
        return setTimeout(current);
    }
    if (r.nameIs("WinsockStatus")) {
        if (r.query) return answerInt(module_ ? module_->winsockStatus : -1, answer);
        return 0;
    }
    if (r.nameIs("IgnoreExternalEvents")) return boolSetting(r, ignoreExternalEvents_, answer);
    if (r.nameIs("WinsockVersion")) {
        if (!r.query) return 0;
        const uint16_t v = module_ ? module_->winsockVersion : 0;
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d", v & 0xFF, v >> 8);
        return answerString(text, answer);
    }
    if (r.nameIs("QOSTrafficType")) {
        if (r.query) return answerInt(qosTrafficType_, answer);
        for (const auto& q : kQosTrafficTypes)
            if (strcasecmp(r.value.data(), q.name) == 0) {
                qosTrafficType_ = q.value;
                return 0;
            }
        qosTrafficType_ = r.intValue();
        return 0;
    }
    if (r.nameIs("QOSDSCPValue")) return intSetting(r, qosDscpValue_, answer);
    if (tlsEdition_ && tlsRecord_) {
        int32_t result = 0;
        if (tlsRecord_->settings.configure(*this, r, answer, &result)) return result;
        if (r.nameIs("ExtendedProtection")) {
            SocketAuth* a = auth();
            return a ? boolSetting(r, a->channelBindings, answer) : kOutOfMemory;
        }
    }
    if (r.nameIs("UseIPv6")) return boolSetting(r, useIPv6_, answer);
    if (r.nameIs("KerberosSPN")) {
        if (r.query) return answerString(kerberosSpn_.data(), answer);
        return kerberosSpn_.copyFrom(r.value);
    }
    if (r.nameIs("UseSystemSSPI")) {
        SocketAuth* a = auth();
        return a ? boolSetting(r, a->useSystemSspi, answer) : kOutOfMemory;
    }
    if (r.nameIs("RecordToFile")) {
        if (r.query) return answerString(traceFileName_.data(), answer);
        return setRecordToFile(r.value.data());
    }
    return ComponentBase::configure(r, answer);
}

int32_t SocketBase::setRecordToFile(const char* name) noexcept { return traceFileName_.assignString(name); }

int32_t SocketBase::openTraceFile() noexcept {
    closeTraceFile();
    if (traceFileName_.isEmpty()) return -1;
    try {
        traceFile_ = win32::CreateFileA(traceFileName_.data(), win32::GENERIC_WRITE, 0, nullptr,
                                        win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    } catch (...) {
        traceFile_ = win32::INVALID_HANDLE_VALUE;
    }
    if (traceFile_ == win32::INVALID_HANDLE_VALUE) return kFileOpenWriteFailed;
    // The conversation may hold logins: only the owner may read it. Nothing is written before this.
    ::chmod(traceFileName_.data(), 0600);
    traceAfterChallenge_ = false;
    return 0;
}

void SocketBase::closeTraceFile() noexcept {
    if (traceFile_ != win32::INVALID_HANDLE_VALUE) {
        try {
            win32::CloseHandle(traceFile_);
        } catch (...) {
        }
        traceFile_ = win32::INVALID_HANDLE_VALUE;
    }
}

int32_t SocketBase::traceConversation(int32_t direction, const void* data, int32_t length, const void* more,
                                      int32_t moreLength) noexcept {
    if (traceFile_ == win32::INVALID_HANDLE_VALUE) return 0;
    StringBuffer out;
    out.appendString(direction == 0 ? "\r\nexpect -exact \"" : "\r\nsend -nonewline \"");
    auto escape = [&out](const uint8_t* p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            if (b == 0) {
                out.appendString("\\000");
            } else if (b == '\r' || b == '\n' || (b >= 0x20 && b <= 0x7E)) {
                if (b == '\\' || b == '$' || b == '"' || b == '{' || b == '}' || b == '[' || b == ']')
                    out.appendString("\\");
                const char c = char(b);
                out.append(&c, 1);
            } else {
                char octal[5];
                std::snprintf(octal, sizeof octal, "\\%03o", b);
                out.appendString(octal);
            }
        }
    };
    auto piece = [&](const void* bytes, int32_t n) {
        if (!bytes || n <= 0) return;
        const auto* p = static_cast<const uint8_t*>(bytes);
        if (direction != 0) {
            escape(p, n);
            return;
        }
        // Sent data: mask the credential part of each line that carries one.
        int32_t start = 0;
        while (start < n) {
            int32_t end = start;
            while (end < n && p[end] != '\n') ++end;
            int32_t lineEnd = end;  // the line without its CR LF
            if (lineEnd > start && p[lineEnd - 1] == '\r') --lineEnd;
            const int32_t keep = credentialKeep(reinterpret_cast<const char*>(p + start), lineEnd - start,
                                                traceAfterChallenge_);
            if (keep >= 0 && lineEnd - start > keep) {
                escape(p + start, keep);
                out.appendString("****");
                escape(p + lineEnd, (end < n ? end + 1 : end) - lineEnd);
            } else {
                escape(p + start, (end < n ? end + 1 : end) - start);
            }
            start = end < n ? end + 1 : end;
        }
    };
    piece(data, length);
    piece(more, moreLength);
    out.appendString("\"\r\n");
    if (direction == 1) {
        // A "334" reply asks for the next credential (SMTP AUTH LOGIN); the answer is masked whole.
        traceAfterChallenge_ = isCredentialChallenge(static_cast<const char*>(data), length);
    } else if (length > 0) {
        traceAfterChallenge_ = false;
    }
    uint32_t written = 0;
    bool ok = false;
    try {
        ok = win32::WriteFile(traceFile_, out.data(), uint32_t(out.length()), &written, nullptr);
    } catch (...) {
        ok = false;
    }
    return ok && written == uint32_t(out.length()) ? 0 : kFileWriteFailed;
}

}  // namespace dorvane::components
