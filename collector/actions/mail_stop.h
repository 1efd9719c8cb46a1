#pragma once
// Lets a stop end the e-mail action's SMTP work from the stopping thread, through the interrupt that the mail
// components offer to any thread (ComponentWrapper::interruptFromAnyThread). What the worker is doing decides
// when:
//   - setting up a connection (beginSetup: the mail exchangers' look-up, resolving the server, connecting,
//     the TLS handshake, greeting, hello, authentication): at once, as no mail is under way yet;
//   - submitting a mail (beginSubmit): after a grace of kGraceMs from the stop's request, so that a mail
//     under way to a slow but working server is still submitted; whatever is not sent by then is cut and
//     its records stay with the action. A mail cut after its data reached the server and before the
//     server's reply may arrive twice;
//   - between operations (end): nothing runs. The next setup does not start, a submit starts only within the
//     grace, and anything else (the closing QUIT) ends at once instead of waiting for the server.
// The worker registers the components it drives (attach) and withdraws them before it releases them; a stop
// reaches them under the same lock, so it never touches a component that is going.
// Threads: request and requested from any thread; the rest from the worker's thread.

#include <cstdint>
#include <mutex>

namespace dorvane::components::api {
class ComponentWrapper;
}

namespace dorvane::velmora::collector {

class MailStop {
  public:
    // Inside the thread's stop limit (ThreadWrapper, 10 s), with room for the pass's end and the QUIT.
    static constexpr uint32_t kGraceMs = 5000;
    enum class Slot { Mailer, Lookup };

    // Any thread: the stop. The first request's time starts the grace; later ones change nothing.
    void request();
    bool requested() const;
    // The worker, when it (re)starts: a former stop no longer counts, and no component stays interrupted.
    void clear();

    // The worker: the component of `slot` (the e-mail client, or a mail-exchanger query while it runs); null
    // withdraws it. A component attached after a stop is interrupted as the worker's state says.
    void attach(Slot slot, components::api::ComponentWrapper* component);
    // The worker: a connection is set up now; false after a stop (nothing is to be started).
    bool beginSetup();
    // The worker: a mail is submitted now; false once a stop's grace is over (it is not to be started).
    bool beginSubmit();
    // The worker: the setup or submit has ended.
    void end();

  private:
    enum class Phase { Idle, Setup, Submit };
    // Under mutex_: interrupts the attached components as the phase asks, when a stop was requested.
    void apply();
    // Under mutex_: milliseconds of the grace left (0 when it is over).
    uint32_t graceLeft() const;

    mutable std::mutex mutex_;
    bool requested_ = false;
    uint64_t requestTick_ = 0;
    Phase phase_ = Phase::Idle;
    components::api::ComponentWrapper* mailer_ = nullptr;
    components::api::ComponentWrapper* lookup_ = nullptr;
};

}  // namespace dorvane::velmora::collector
