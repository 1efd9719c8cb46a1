// The HTMLMailerS methods and the creation of the object.
#include "components/mail/html_mailer_component.h"
#include "components/mail/html_mailer_object.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"

namespace dorvane::components {
namespace {

// Fields in order: the component kind, the edition version, the Config method number, the last
// property number (kUser), and the one method another thread may call.
constexpr ComponentDescriptor kHtmlMailerDescriptor = {ComponentKind::HTMLMailerS, kSslEditionVersion,
                                                       HtmlMailerNumbers::kConfig, HtmlMailerNumbers::kUser,
                                                       HtmlMailerNumbers::kInterruptFromAnyThread};

}  // namespace

HtmlMailerObject::HtmlMailerObject(ComponentEventSink sink, void* user) noexcept
    : ComponentObject(kHtmlMailerDescriptor, &core_, sink, user) {
    // Binds the core to the module record of the HTMLMailerS kind, set once here for the object's
    // lifetime.
    core_.setModule(&module(ComponentKind::HTMLMailerS));
}

// Any failure of the core's own setup is reported as kOutOfMemory, whatever its code. attach runs
// only after the core is ready.
int32_t HtmlMailerObject::initialise() noexcept {
    if (core_.initialiseComponent() != kOk) return kOutOfMemory;
    return attach();
}

// Only the three methods that take a text argument get a shape. Queue differs from the other two
// in the second field, and every other id gets the default shape.
MethodShape HtmlMailerObject::methodShape(int32_t id) const noexcept {
    switch (id) {
        case kAddAttachment:
        case kProcessQueue:
            return {1u, -1};
        case kQueue:
            return {1u, 1};
    }
    return {};
}

// Queue and Config each keep their own wide-text answer, so running one does not overwrite the
// answer of the other.
WideText& HtmlMailerObject::methodAnswerCache(int32_t id) noexcept {
    if (id == kQueue) return queueAnswer_;
    if (id == kConfig) return configAnswer_;
    return ComponentObject::methodAnswerCache(id);
}

int32_t HtmlMailerObject::callMethod(int32_t id, int32_t count, intptr_t* params, int32_t*) noexcept {
    // A missing parameter (i beyond count) or a null one reads as "", so the core never receives a
    // null text.
    const auto text = [&](int32_t i) -> const char* {
        return i < count && params[i] ? reinterpret_cast<const char*>(params[i]) : "";
    };
    switch (id) {
        case kAddAttachment:
            // Only AddAttachment clears the error state before its call.
            core_.clearError();
            return core_.addAttachment(text(0));
        case kConnect:
            return core_.runOperation(SmtpClient::kConnect);
        case kDisconnect:
            return core_.runOperation(SmtpClient::kDisconnect);
        case kDoEvents:
            core_.doEvents();
            return kOk;
        case kInterrupt:
            return core_.send(false);
        case kProcessQueue:
            return core_.processQueue(text(0));
        case kQueue: {
            const int32_t rc = core_.queue(text(0));
            // The path goes back through the second parameter slot, and only when the caller
            // passed one. The first slot is never written.
            if (count > 1) params[1] = intptr_t(core_.queuePath());
            return rc;
        }
        case kResetHeaders:
            return core_.resetMessageHeaders();
        case kSend:
            return core_.send(true);
    }
    // Ids not listed here, kConfig among them, fall through and answer kOk.
    return kOk;
}

ComponentObject* createHTMLMailerSObject(ComponentEventSink sink, void* user) noexcept {
    return createInitialised<HtmlMailerObject>(sink, user);
}

}  // namespace dorvane::components
