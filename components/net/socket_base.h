#pragma once
// The base of every networked component core: one hidden window per object (Winsock notifications of the
// object's sockets arrive there, and the object posts to itself through it), one socket handle, the wait
// loop that pumps the calling thread's messages while a method blocks, the timeout with its deadline,
// interruption, name resolution of the local bind address, the socket Config keys and the conversation
// trace (RecordToFile).
//
// An object belongs to the thread that created it (its window belongs to that thread); its events fire on
// that thread inside a wait pass: the host's DoEvents or a blocking method of the component. The window
// procedure and the wait loop are re-entrant: a handler may run a blocking method of the same object.
// Deadlines are 64-bit tick counts (no wrap). The trace file is created with mode 0600 and credentials
// sent in it are masked. Never throws.
//
// One operation belongs to no thread: interruptFromAnyThread, for a host that must end the object's blocking
// work from elsewhere (a stop). The owner's Interrupt is a plain flag for event handlers and is consumed by
// the next wait; this one is an atomic time from which every wait, name look-up, connect and command of the
// object ends with 301 "Interrupted.", until it is withdrawn. A name look-up (a host name, not an address)
// runs on a helper thread while the owner waits for it, so that it can be interrupted too; one that is cut
// short finishes on its own and its answer is dropped.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "components/net/auth_settings.h"
#include "components/net/cert_selection.h"
#include "components/net/tls_settings.h"
#include "components/runtime/component_base.h"
#include "components/runtime/string_buffer.h"
#include "platform/win32/handle.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {

// Messages of the library's hidden windows.
inline constexpr uint32_t kSocketMessage = win32::WM_USER + 101;     // client and connection sockets
inline constexpr uint32_t kUdpSocketMessage = win32::WM_USER + 102;  // UDP sockets
inline constexpr uint32_t kListenMessage = win32::WM_USER + 104;     // listening sockets
inline constexpr int32_t kInterrupted = 301;                         // "Interrupted." or "Timeout."

struct NameLookup;  // one look-up of a host name on a helper thread (socket_base.cpp)

class SocketBase : public ComponentBase {
  public:
    SocketBase() noexcept;
    ~SocketBase() override;

    win32::HWND hiddenWindow() const noexcept override { return window_; }
    win32::LRESULT handleWindowMessage(uint32_t message, win32::WPARAM wParam,
                                       win32::LPARAM lParam) noexcept override;
    int32_t configure(const ConfigRequest& request, const char** answer) noexcept override;

    // The local host text: the machine's name while no bind address is set, else the bind address.
    virtual const char* localHostName() noexcept;
    // Resolves the local bind address (IPv4, or IPv6 with UseIPv6; "%n" gives a scope id); 0 or a Winsock
    // code. An empty name resets it to "any".
    virtual int32_t setLocalHost(const char* name) noexcept;
    // One wait pass: 1 to go on waiting, 0 to stop (interrupt, deadline, WM_QUIT, WM_CLOSE, window gone, or
    // the core's active flag cleared).
    virtual int32_t waitEvents(uint32_t milliseconds, win32::HWND window) noexcept;

    // Initialisation: resets the error state and the members, and creates the hidden window when the
    // object has none (a connection gets its daemon's window first). Always 1.
    int32_t createWindow() noexcept;
    // Uses a window the object does not own (accepted connections use their daemon's); null detaches.
    void useForeignWindow(win32::HWND window) noexcept;

    int32_t doEvents() noexcept { return waitEvents(selectWaitMillis_, window_); }
    int32_t drainEvents() noexcept;  // 100 passes without waiting; the last result
    void interrupt() noexcept {
        interruptRequest_ = true;
        interrupted_ = false;
    }
    bool interrupted() const noexcept { return interrupted_; }

    // Any thread, while the object lives (the caller makes sure of that): from `delayMs` milliseconds on (0:
    // at once) every wait pass ends with "Interrupted.", and no look-up, connect, command or data block
    // starts (their methods answer 301); a negative delay withdraws the request. The latest call holds: a
    // request stays until it is withdrawn or replaced. Wakes the owner's wait at once. Always 0.
    int32_t interruptFromAnyThread(int32_t delayMs) noexcept override;
    // The owner's thread: a request of interruptFromAnyThread has come due.
    bool interruptFromAnyThreadDue() const noexcept;

    int32_t setTimeout(
        int32_t value) noexcept;  // seconds, or ms with TimeoutInMilliseconds; clears the deadline
    int32_t timeout() const noexcept;
    void startDeadline() noexcept;
    void clearDeadline() noexcept { deadline_ = 0; }
    // Restarts the deadline after activity unless AbsoluteTimeout is set.
    void noteActivity() noexcept {
        if (!absoluteTimeout_) startDeadline();
    }

    // RecordToFile: opens the trace afresh (-1 when no name is set, else 0 or a file code) and writes one
    // record (direction 0: data sent, 1: data received). Nothing happens while no trace is open.
    int32_t openTraceFile() noexcept;
    void closeTraceFile() noexcept;
    int32_t traceConversation(int32_t direction, const void* data, int32_t length, const void* more = nullptr,
                              int32_t moreLength = 0) noexcept;
    int32_t setRecordToFile(const char* name) noexcept;

    // The certificate selection of a TLS-edition object (null in the plain edition). enableCertSelection
    // makes it with the defaults, for the object's module (set the module first); 0 or 200. It goes with the
    // object.
    int32_t enableCertSelection() noexcept;
    CertSelection* certSelection() noexcept { return certSelection_.get(); }

    // --- TLS edition -------------------------------------------------------------------------------------
    // Makes this object one of the TLS edition: the certificate selection and the TLS settings with their
    // defaults; from then on Config handles the TLS keys and createWindow resets them. 0 or 200.
    int32_t enableTls() noexcept;
    bool tlsEdition() const noexcept { return tlsEdition_; }
    // The TLS settings and the remembered credentials: an object of the TLS edition only (enableTls made
    // them). An object that never runs TLS of its own, a daemon's accepted connection, carries neither.
    TlsSettings& tlsSettings() noexcept { return tlsRecord_->settings; }
    const TlsSettings& tlsSettings() const noexcept { return tlsRecord_->settings; }
    SecurityHandle& credentials() noexcept { return credentials_; }
    SecurityHandle& securityContext() noexcept { return securityContext_; }
    CredentialKey& credentialKey() noexcept { return tlsRecord_->credentialKey; }
    bool extendedProtection() const noexcept {
        return auth_ ? auth_->channelBindings : tlsEdition_ && extendedProtectionDefault();
    }

    bool hasCredentials() const noexcept { return credentials_.held(); }
    // FreeCredentialsHandle / DeleteSecurityContext through the module's SSPI table, then zero; nothing when
    // the handle is not held or the entry is empty.
    void freeCredentials() noexcept { freeCredentialsHandle(module_, credentials_); }
    void deleteSecurityContext() noexcept { deleteSecurityContextHandle(module_, securityContext_); }
    // Everything TLS holds: the context, the credentials, the selected certificate and the temporary store
    // with its certificates. The destructor runs it before the socket's own members go.
    void releaseTlsResources() noexcept;

    // The socket's authentication object (SSPI settings, own NTLM state, UseSystemSSPI, channel bindings),
    // made at its first use with the defaults (the channel bindings of the edition); null when memory runs
    // out. Most sockets never authenticate (a daemon's accepted connections), and the object is about as
    // large as the rest of the socket, so they do not carry it. The const form does not make it: null while
    // nothing used it.
    SocketAuth* auth() noexcept;
    const SocketAuth* auth() const noexcept { return auth_.get(); }
    const char* kerberosSpn() const noexcept { return kerberosSpn_.data(); }

    win32::SOCKET socket() const noexcept { return socket_; }
    bool useIPv6() const noexcept { return useIPv6_; }
    void setUseIPv6(bool on) noexcept { useIPv6_ = on; }
    bool absoluteTimeout() const noexcept { return absoluteTimeout_; }
    bool secured() const noexcept { return secured_; }
    int32_t inBufferSize() const noexcept { return inBufferSize_; }
    int32_t outBufferSize() const noexcept { return outBufferSize_; }
    int32_t selectWaitMillis() const noexcept { return selectWaitMillis_; }
    uint32_t localAddress() const noexcept { return localAddress_; }
    const sockaddr_in6& localAddress6() const noexcept { return localAddress6_; }

    // The IPv6 resolver: "name%scope" into a 28-byte address; 0, getaddrinfo's code, or -1 when unbound.
    int32_t resolveIPv6(const char* name, sockaddr_in6* out, int flags, int socketType) noexcept;
    // IPv4 resolution: dotted text or a host name; 0 with the address, or a Winsock code (10093 counts as 0).
    int32_t resolveIPv4(const char* name, uint32_t* out) noexcept;

  protected:
    // A host name's look-up on a helper thread, waited for here until it is answered or an interrupt from
    // another thread comes due (301, "Interrupted."; the helper's answer is then dropped). 0 otherwise, with
    // the answer in `lookup`.
    int32_t waitForLookup(const std::shared_ptr<NameLookup>& lookup) noexcept;

    win32::HWND window_ = nullptr;
    bool ownsWindow_ = false;
    uint32_t timeoutMs_ = 0;
    uint64_t deadline_ = 0;  // 64-bit tick at which the running operation times out; 0 = none
    // The text localHostName answers with (kLocalHostTextSize bytes), made at its first call: an accepted
    // connection, of which a crowd holds thousands, is seldom asked. Null when no memory was left.
    static constexpr size_t kLocalHostTextSize = 101;
    char* localHostText() noexcept;
    std::unique_ptr<char[]> localHostText_;
    uint32_t selectWaitMillis_ = 20;
    win32::SOCKET socket_ = win32::INVALID_SOCKET;
    int32_t inBufferSize_ = 0;
    int32_t outBufferSize_ = 0;
    bool timeoutInMilliseconds_ = false;
    uint32_t localAddress_ = 0;
    sockaddr_in6 localAddress6_{};
    bool useIPv6_ = false;
    bool secured_ = false;
    bool absoluteTimeout_ = false;
    bool interruptRequest_ = false;
    bool interrupted_ = false;
    bool dispatching_ = false;
    bool ignoreExternalEvents_ = false;
    bool traceAfterChallenge_ = false;  // the peer's last data asked for a credential (SMTP "334")
    bool tlsEdition_ = false;
    SeldomStringBuffer kerberosSpn_;
    std::unique_ptr<SocketAuth> auth_;  // its handles go in the destructor, before the texts
    SeldomStringBuffer traceFileName_;
    win32::HANDLE traceFile_ = win32::INVALID_HANDLE_VALUE;
    int32_t qosTrafficType_ = 0;
    int32_t qosDscpValue_ = 0;
    std::unique_ptr<CertSelection> certSelection_;
    // What only an object of the TLS edition uses (about 550 bytes), made by enableTls.
    struct TlsRecord {
        TlsSettings settings;
        CredentialKey credentialKey;
    };
    std::unique_ptr<TlsRecord> tlsRecord_;
    SecurityHandle credentials_;
    SecurityHandle securityContext_;

    // The interrupt from another thread: the tick from which it holds (0: none), and the look-up the owner
    // waits for, which a request wakes.
    std::atomic<uint64_t> interruptDueTick_{0};
    std::mutex lookupMutex_;
    std::shared_ptr<NameLookup> waitedLookup_;
};

}  // namespace dorvane::components
