#pragma once
// The HTMLMailerS component's property and method numbers: the contract of its exported interface, named
// once for the component object, its tests and a program-side wrapper. The event ids are in mail_events.h.

#include <cstdint>

namespace dorvane::components {

struct HtmlMailerNumbers {
    enum Property : int32_t {
        kAttachmentCount = 1,
        kAttachmentFile,  // indexed, 2 and 3
        kAttachmentName,
        kAuthMechanism,
        kBCc,
        kCc,
        kCommand,
        kConnected,
        kReturnReceiptTo,
        kFirewallAutoDetect,  // 10 to 15: the proxy settings of the TCP client
        kFirewallType,
        kFirewallHost,
        kFirewallPassword,
        kFirewallPort,
        kFirewallUser,
        kFrom,
        kHTMLFile,
        kIdle,  // read only
        kImageCount,
        kImageFile,  // indexed, 20 to 22
        kImageId,
        kImageType,
        kImportance,
        kLastReply,  // read only
        kLocalHost,
        kMailPort,
        kMailServer,
        kMessageDate,
        kMessageHTML,
        kMessageId,
        kRecipientCount,
        kRecipientAddress,  // indexed, 32 to 35
        kRecipientName,
        kRecipientOptions,
        kRecipientType,
        kMessageText,
        kOtherHeaders,
        kParseHTML,
        kPassword,
        kPriority,
        kDispositionNotificationTo,
        kReplyTo,
        kSendTo,
        kSensitivity,
        kSSLAcceptServerCert,  // 45 to 51: the TLS client's certificates
        kSSLCertEncoded,
        kSSLCertStore,
        kSSLCertStorePassword,
        kSSLCertStoreType,
        kSSLCertSubject,
        kSSLServerCert,  // read only
        kSSLStartMode,
        kSubject,
        kTimeout,
        kUser,
    };
    enum Method : int32_t {
        kAddAttachment = 2,
        kConfig,
        kConnect,
        kDisconnect,
        kDoEvents,
        kInterrupt,
        kProcessQueue,
        kQueue,
        kResetHeaders,
        kSend,
        // The one method another thread may call: Interrupt's counterpart for a host's stop (parameter: the
        // delay in milliseconds, negative to withdraw; socket_base.h says what it ends).
        kInterruptFromAnyThread,
    };
    static constexpr int32_t kMaxImages = 256;
};

}  // namespace dorvane::components
