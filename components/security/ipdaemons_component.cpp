/*
 * Wraps the TLS daemon core in the IPDaemon object so that the TLS properties read and write the
 * core's certificate selection and flags. The object owns the core and hands it to the
 * IPDaemonObject base. initialise sets the core up, turns on TLS and attaches. Each read of
 * SSLCertEncoded encodes the selected certificate into a member buffer. Writes to the store,
 * subject or encoded certificate load the certificate again through CertStore, while password and
 * store type are only kept for the next load.
 */
#include "components/security/ipdaemons_component.h"

#include "components/net/ipdaemon_component.h"
#include "components/runtime/result_codes.h"
#include "components/security/cert_files.h"
#include "components/security/cert_store.h"
#include "components/security/ipdaemons_core.h"

namespace dorvane::components {
namespace {

class IPDaemonSObject final : public IPDaemonObject {
  public:
    IPDaemonSObject(ComponentEventSink sink, void* user) noexcept
        : IPDaemonObject(kIPDaemonSDescriptor, core_, sink, user) {
        core_.setModule(&module(ComponentKind::IPDaemonS));
    }

    // A failure in the core's own setup or in enableTls is reported as kOutOfMemory, and attach
    // runs only after both succeed.
    int32_t initialise() noexcept {
        if (!core_.initialise()) return kOutOfMemory;
        if (core_.enableTls() != kOk) return kOutOfMemory;
        return attach();
    }

  protected:
    int32_t getTlsProperty(int32_t id, PropertyValue& out) noexcept override {
        CertSelection& selection = *core_.certSelection();
        switch (id) {
            case kSslRequestClientCertificate:
                out.number = core_.requestClientCertificate ? 1 : 0;
                return 0;
            // Each read encodes the selected certificate anew into encoded_, and an encoding error
            // code is returned as it is.
            case kSslCertEncoded: {
                const char* text = "";
                int32_t length = 0;
                if (const int32_t rc = encodeBase64Property(selection.selected, encoded_, &text, &length))
                    return rc;
                return bytesValue(out, text, length);
            }
            case kSslCertStore:
                return bytesValue(out, selection.store.data(), selection.store.length());
            case kSslCertStorePassword:
                return textValue(out, selection.password.data());
            case kSslCertStoreType:
                out.number = selection.kind;
                return 0;
            case kSslCertSubject:
                return textValue(out, selection.requestedSubject.data());
            case kSslStartMode:
                out.number = core_.startMode();
                return 0;
        }
        return kUnknownId;
    }

    int32_t setTlsProperty(int32_t id, intptr_t value, int32_t length) noexcept override {
        CertSelection& selection = *core_.certSelection();
        // For text and byte ids, value carries a char pointer. For the byte ids, a null pointer
        // forces the length to 0.
        const auto* data = reinterpret_cast<const char*>(value);
        switch (id) {
            case kSslRequestClientCertificate:
                // Read when listening starts, where setListening acquires the server credentials.
                // A change made while already listening takes effect only at the next start.
                core_.requestClientCertificate = value != 0;
                return 0;
            case kSslCertEncoded: {
                if (const int32_t rc =
                        loadPemCertificate(core_, selection.selected, data, data ? length : 0, false))
                    return rc;
                // The PEM text replaces the selected certificate, then the store lookup runs with
                // the new selection.
                return CertStore(core_).findCertificate(true);
            }
            case kSslCertStore:
                // The store bytes are kept before open runs, so a failed open still leaves the new
                // store in the selection.
                if (const int32_t rc = selection.store.assign(data, data ? length : 0); rc != kOk) return rc;
                return CertStore(core_).open(true);
            case kSslCertStorePassword:
                // Only stored. The store is opened with it at the next set of SSLCertStore or
                // SSLCertSubject, so the password, like the store type, must be set before them.
                return selection.password.assignString(data);
            case kSslCertStoreType:
                selection.kind = int32_t(value);
                return 0;
            case kSslCertSubject:
                if (const int32_t rc = selection.requestedSubject.assignString(data); rc != kOk) return rc;
                return CertStore(core_).open(true);
            case kSslStartMode:
                // setStartMode keeps only the low byte. Modes 2 and 3 turn off TLS at accept, and
                // mode 2 still requires a selected certificate when listening starts.
                return core_.setStartMode(int32_t(value));
        }
        return kUnknownId;
    }

    // Every TLS setting can be set.
    bool hasTlsSetter(int32_t id) const noexcept override {
        // Treats the TLS ids as one consecutive run from SSLRequestClientCertificate to
        // SSLStartMode.
        return id >= kSslRequestClientCertificate && id <= kSslStartMode;
    }

    // The core passes the connection id on to its TLS engine's start request.
    int32_t startSsl(int32_t c) noexcept override { return core_.startSsl(c); }

  private:
    IPDaemonSCore core_;
    StringBuffer encoded_;  // the base64 text of SSLCertEncoded
};

}  // namespace

ComponentObject* createIPDaemonSObject(ComponentEventSink sink, void* user) noexcept {
    return createInitialised<IPDaemonSObject>(sink, user);
}

}  // namespace dorvane::components
