/*
 * Binds HTMLMailerS to the mail component's ten exports and turns the component's event callbacks
 * into typed records for the overridable Fire operations. An event arrives as an id, a count and
 * parallel arrays of words and lengths; EventWords reads them by position, and the chosen case
 * builds the record in the component's parameter order. Commands go the other way: each helper
 * packs its arguments into word and length arrays and calls the component's Do export with a
 * method number from HtmlMailerNumbers.
 */
#include "components/api/htmlmailers.h"

#include "components/mail/mail_events.h"

namespace dorvane::components::api {
namespace {

// Aggregate initialization is positional, so these ten entries must follow the member order of
// ComponentExports; a swapped pair would send, say, Get calls to Set.
constexpr ComponentExports kHtmlMailerSExports = {
    &_QuillnetSSL_HTMLMailerS_Create,       &_QuillnetSSL_HTMLMailerS_Destroy,
    &_QuillnetSSL_HTMLMailerS_Get,          &_QuillnetSSL_HTMLMailerS_Set,
    &_QuillnetSSL_HTMLMailerS_Do,           &_QuillnetSSL_HTMLMailerS_CheckIndex,
    &_QuillnetSSL_HTMLMailerS_GetLastError, &_QuillnetSSL_HTMLMailerS_GetLastErrorCode,
    &_QuillnetSSL_HTMLMailerS_StaticInit,   &_QuillnetSSL_HTMLMailerS_StaticDestroy};

}  // namespace

HTMLMailerS::HTMLMailerS() : ComponentWrapper(kHtmlMailerSExports) {}

// An id with no case answers 0, so an event the wrapper does not know is passed over rather than
// reaching a handler.
int32_t HTMLMailerS::dispatchEvent(int32_t id, int32_t count, intptr_t* params, int32_t* lengths) {
    const EventWords w{count, params, lengths};
    switch (id) {
        case mail_events::kConnectionStatus: {
            // The trailing 0 in each record fills its reserved field.
            HTMLMailerSConnectionStatusEventParams e{w.textOrEmpty(0), w.number(1), w.textOrEmpty(2), 0};
            return FireConnectionStatus(&e);
        }
        case mail_events::kEndTransfer: {
            HTMLMailerSEndTransferEventParams e{w.number(0), 0};
            return FireEndTransfer(&e);
        }
        case mail_events::kError: {
            HTMLMailerSErrorEventParams e{w.number(0), w.textOrEmpty(1), 0};
            return FireError(&e);
        }
        case mail_events::kTrace: {
            HTMLMailerSTraceEventParams e{w.number(0), w.textOrEmpty(1), 0};
            return FireTrace(&e);
        }
        case mail_events::kSslServerAuthentication: {
            // The certificate is read as text plus its own length from lengths[0], so bytes past
            // an embedded zero are kept; Accept starts from word 4, the component's current
            // choice.
            HTMLMailerSSSLServerAuthenticationEventParams e{w.textOrEmpty(0),
                                                            w.length(0),
                                                            w.textOrEmpty(1),
                                                            w.textOrEmpty(2),
                                                            w.textOrEmpty(3),
                                                            w.number(4),
                                                            0};
            const int32_t result = FireSSLServerAuthentication(&e);
            // The handler's decision reaches the component only through this write into word 4; a
            // handler that leaves Accept alone writes back the value it was given.
            w.setWord(4, e.Accept);
            return result;
        }
        case mail_events::kSslStatus: {
            HTMLMailerSSSLStatusEventParams e{w.textOrEmpty(0), 0};
            return FireSSLStatus(&e);
        }
        case mail_events::kStartTransfer: {
            HTMLMailerSStartTransferEventParams e{w.number(0), 0};
            return FireStartTransfer(&e);
        }
        case mail_events::kTransfer: {
            // BytesTransferred is read as a 64-bit word, so a transfer past 2^31 bytes is not cut
            // short.
            HTMLMailerSTransferEventParams e{w.number(0), w.number64(1), w.number(2), 0};
            return FireTransfer(&e);
        }
        default:
            return 0;
    }
}

// Reads index 0 and trusts the length only when a value came back: a null value, or a length of 0
// or below, answers 0 even if `n` was set.
int32_t HTMLMailerS::getByteCount(int32_t property) {
    int32_t n = 0;
    const intptr_t value = exports().get(object(), property, 0, &n);
    return value != 0 && n > 0 ? n : 0;
}

int32_t HTMLMailerS::config(const char* setting, const char** answer) {
    return configMethod(kConfig, setting, answer);
}

// The file name travels as a pointer word with a length of 0, the same form sendLine uses for its
// text.
int32_t HTMLMailerS::addAttachment(const char* file) {
    intptr_t params[1] = {reinterpret_cast<intptr_t>(file)};
    int32_t lengths[1] = {0};
    return exports().doMethod(object(), kAddAttachment, 1, params, lengths);
}

// The methods without parameters share the wrapper's call helper, which takes only the method
// number.
int32_t HTMLMailerS::connect() { return call(kConnect); }
int32_t HTMLMailerS::disconnect() { return call(kDisconnect); }
int32_t HTMLMailerS::resetHeaders() { return call(kResetHeaders); }
int32_t HTMLMailerS::send() { return call(kSend); }

}  // namespace dorvane::components::api
