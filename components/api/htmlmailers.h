#pragma once
// The program-side wrapper of the mail component, HTMLMailerS. The collector's e-mail client derives from it
// and overrides the events it needs; each event operation receives its parameters as a record in the
// component's order (SSLServerAuthentication also carries the certificate's byte length, and its Accept is
// written back to the component after the call; a text the component did not pass reads as ""). The
// defaults return 0 and leave Accept as it is.
// Thin helpers drive the component through its exports (property and method numbers from
// html_mailer_numbers.h, event ids from mail_events.h), so a host writes no number. Another thread may end
// its blocking work through interruptFromAnyThread (component_wrapper.h).

#include <cstdint>

#include "components/api/component_wrapper.h"
#include "components/mail/html_mailer_numbers.h"

namespace dorvane::components::api {

struct HTMLMailerSConnectionStatusEventParams {
    const char* ConnectionEvent;
    int32_t StatusCode;
    const char* Description;
    int32_t reserved;
};
struct HTMLMailerSEndTransferEventParams {
    int32_t Direction;
    int32_t reserved;
};
struct HTMLMailerSErrorEventParams {
    int32_t ErrorCode;
    const char* Description;
    int32_t reserved;
};
struct HTMLMailerSTraceEventParams {
    int32_t Direction;  // 0 a command line sent, 1 a reply line received, 2 the component's own text
    const char* Message;
    int32_t reserved;
};
struct HTMLMailerSSSLServerAuthenticationEventParams {
    const char* CertEncoded;
    int32_t lenCertEncoded;
    const char* CertSubject;
    const char* CertIssuer;
    const char* Status;
    int32_t Accept;  // by reference
    int32_t reserved;
};
struct HTMLMailerSSSLStatusEventParams {
    const char* Message;
    int32_t reserved;
};
struct HTMLMailerSStartTransferEventParams {
    int32_t Direction;
    int32_t reserved;
};
struct HTMLMailerSTransferEventParams {
    int32_t Direction;
    int64_t BytesTransferred;
    int32_t PercentDone;
    int32_t reserved;
};

class HTMLMailerS : public ComponentWrapper, public HtmlMailerNumbers {
  public:
    HTMLMailerS();

    virtual int32_t FireConnectionStatus(HTMLMailerSConnectionStatusEventParams*) { return 0; }
    virtual int32_t FireEndTransfer(HTMLMailerSEndTransferEventParams*) { return 0; }
    virtual int32_t FireError(HTMLMailerSErrorEventParams*) { return 0; }
    virtual int32_t FireTrace(HTMLMailerSTraceEventParams*) { return 0; }
    virtual int32_t FireSSLServerAuthentication(HTMLMailerSSSLServerAuthenticationEventParams*) { return 0; }
    virtual int32_t FireSSLStatus(HTMLMailerSSSLStatusEventParams*) { return 0; }
    virtual int32_t FireStartTransfer(HTMLMailerSStartTransferEventParams*) { return 0; }
    virtual int32_t FireTransfer(HTMLMailerSTransferEventParams*) { return 0; }

    // Properties and the last error: ComponentWrapper (a setter answers the result code, 0 for success).
    int32_t getByteCount(int32_t property);  // the length of a bytes property (0 when it holds none)
    // One Config setting ("name=value") or query ("name"); the answer, when asked for, in `answer`.
    int32_t config(const char* text, const char** answer = nullptr);
    int32_t addAttachment(const char* file);
    int32_t connect();
    int32_t disconnect();
    int32_t resetHeaders();
    int32_t send();

  protected:
    int32_t anyThreadInterruptMethod() const override { return kInterruptFromAnyThread; }
    int32_t dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) override;
};

}  // namespace dorvane::components::api
