/*
 * Carries out the stop that the header describes, with every member working under mutex_. request
 * records the first stop's tick and calls apply. The worker's beginSetup, beginSubmit and end move
 * phase_, and apply re-runs on attach, beginSubmit and end, so the interrupt delay given to the
 * attached components follows the current phase. graceLeft and apply expect the lock to be held
 * already. clear drops the stop and calls each attached component with -1.
 */
#include "collector/actions/mail_stop.h"

#include "components/api/component_wrapper.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

void MailStop::request() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returning here keeps the first request's tick, so a repeated stop cannot restart the grace.
    if (requested_) return;
    requested_ = true;
    requestTick_ = win32::GetTickCount64();
    apply();
}

bool MailStop::requested() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requested_;
}

void MailStop::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    requested_ = false;
    phase_ = Phase::Idle;
    for (components::api::ComponentWrapper* c : {mailer_, lookup_})
        if (c != nullptr) c->interruptFromAnyThread(-1);
}

void MailStop::attach(Slot slot, components::api::ComponentWrapper* component) {
    std::lock_guard<std::mutex> guard(mutex_);
    (slot == Slot::Mailer ? mailer_ : lookup_) = component;
    apply();
}

bool MailStop::beginSetup() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (requested_) return false;
    phase_ = Phase::Setup;
    return true;
}

bool MailStop::beginSubmit() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Within the grace a submit still starts and apply hands the remaining time as the delay. For
    // example, a request at tick 1000 and a submit at tick 3000 give 6000 - 3000 = 3000 ms.
    if (requested_ && graceLeft() == 0) return false;
    phase_ = Phase::Submit;
    apply();
    return true;
}

void MailStop::end() {
    std::lock_guard<std::mutex> guard(mutex_);
    phase_ = Phase::Idle;
    apply();
}

uint32_t MailStop::graceLeft() const {
    const uint64_t end = requestTick_ + kGraceMs;
    const uint64_t now = win32::GetTickCount64();
    // The comparison comes before the subtraction so that the unsigned difference cannot wrap once
    // the tick passes the end.
    return now < end ? uint32_t(end - now) : 0;
}

void MailStop::apply() {
    if (!requested_) return;
    // Only a mail under way has its grace; a setup, and whatever runs between operations, ends now.
    const int32_t delay = phase_ == Phase::Submit ? int32_t(graceLeft()) : 0;
    for (components::api::ComponentWrapper* c : {mailer_, lookup_})
        if (c != nullptr) c->interruptFromAnyThread(delay);
}

}  // namespace dorvane::velmora::collector
