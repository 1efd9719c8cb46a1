// The stop of the e-mail action decides when the components it reaches are interrupted: a connection's setup
// at once, a mail under way after the grace from the stop's request, anything between operations at once;
// after a stop no setup starts and no submit once the grace is over; a withdrawn component is never reached.
// The components here record the interrupts they are given (their exports are the test's), on the test clock.
#include "collector/actions/mail_stop.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "components/api/component_wrapper.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {
namespace {

using components::api::ComponentExports;
using components::api::ComponentWrapper;

constexpr int32_t kInterruptMethod = 12;

// The interrupts each recording component was given: its object and the delay.
std::vector<std::pair<void*, int32_t>>& interrupts() {
    static std::vector<std::pair<void*, int32_t>> calls;
    return calls;
}

char objects[8];
int created = 0;
void* create(QuillnetEventSink, void*, const char*) { return &objects[created++ % 8]; }
int32_t destroy(void*) { return 0; }
int32_t doMethod(void* object, int32_t method, int32_t count, intptr_t* params, int32_t*) {
    if (method == kInterruptMethod && count == 1) interrupts().emplace_back(object, int32_t(params[0]));
    return 0;
}
constexpr ComponentExports kRecording = {&create, &destroy, nullptr, nullptr, &doMethod,
                                         nullptr, nullptr,  nullptr, nullptr, nullptr};

class Recording : public ComponentWrapper {
  public:
    Recording() : ComponentWrapper(kRecording) {}
    // The delays this component was given since the last look.
    std::vector<int32_t> given() {
        std::vector<int32_t> out;
        auto& all = interrupts();
        for (auto it = all.begin(); it != all.end();) {
            if (it->first == object()) {
                out.push_back(it->second);
                it = all.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

  protected:
    int32_t anyThreadInterruptMethod() const override { return kInterruptMethod; }
};

using Delays = std::vector<int32_t>;
constexpr int32_t kGrace = int32_t(MailStop::kGraceMs);

class MailStopTest : public ::testing::Test {
  protected:
    // The stop is requested from another thread, as the service's stop does.
    void requestFromAnotherThread() {
        std::thread([this] { stop_.request(); }).join();
    }
    win32::ManualClock clock_{1700000000, win32::ManualClock::Mode::Block};
    win32::ScopedClock scope_{clock_};
    MailStop stop_;
    Recording mailer_;
    Recording lookup_;
};

TEST_F(MailStopTest, AStopDuringTheSetupEndsItAtOnceAndNoSetupStartsAfterIt) {
    stop_.attach(MailStop::Slot::Mailer, &mailer_);
    ASSERT_TRUE(stop_.beginSetup());
    stop_.attach(MailStop::Slot::Lookup, &lookup_);
    requestFromAnotherThread();
    EXPECT_TRUE(stop_.requested());
    EXPECT_EQ(mailer_.given(), Delays{0});
    EXPECT_EQ(lookup_.given(), Delays{0});
    // A query that starts after the stop (the next mail exchanger) is interrupted as it comes.
    stop_.attach(MailStop::Slot::Lookup, nullptr);
    stop_.attach(MailStop::Slot::Lookup, &lookup_);
    EXPECT_EQ(lookup_.given(), Delays{0});
    stop_.attach(MailStop::Slot::Lookup, nullptr);
    stop_.end();
    EXPECT_FALSE(stop_.beginSetup());
    requestFromAnotherThread();  // a second request changes nothing
    EXPECT_EQ(lookup_.given(), Delays{});
    // The worker's next start: the stop no longer counts and the component is no longer interrupted.
    mailer_.given();
    stop_.clear();
    EXPECT_FALSE(stop_.requested());
    EXPECT_EQ(mailer_.given(), Delays{-1});
    EXPECT_TRUE(stop_.beginSetup());
    stop_.end();
    EXPECT_EQ(mailer_.given(), Delays{});
}

TEST_F(MailStopTest, AMailUnderWayHasTheGraceAndWhatComesAfterItEndsAtOnce) {
    stop_.attach(MailStop::Slot::Mailer, &mailer_);
    ASSERT_TRUE(stop_.beginSubmit());
    requestFromAnotherThread();
    EXPECT_EQ(mailer_.given(), Delays{kGrace});
    clock_.advance(1500);
    stop_.end();  // the mail went; the QUIT that follows does not wait
    EXPECT_EQ(mailer_.given(), Delays{0});
    // The pending mail of the pass is submitted with the grace that is left.
    ASSERT_TRUE(stop_.beginSubmit());
    EXPECT_EQ(mailer_.given(), Delays{kGrace - 1500});
    stop_.end();
    EXPECT_EQ(mailer_.given(), Delays{0});
    clock_.advance(uint32_t(kGrace));
    EXPECT_FALSE(stop_.beginSubmit());
    EXPECT_EQ(mailer_.given(), Delays{});
}

TEST_F(MailStopTest, AStopBetweenOperationsEndsAnyWaitAndLeavesTheGraceToTheNextMail) {
    stop_.attach(MailStop::Slot::Mailer, &mailer_);
    requestFromAnotherThread();
    EXPECT_EQ(mailer_.given(), Delays{0});
    ASSERT_TRUE(stop_.beginSubmit());
    EXPECT_EQ(mailer_.given(), Delays{kGrace});
    stop_.end();
    // The component goes (the worker releases it): a stop no longer reaches it.
    stop_.attach(MailStop::Slot::Mailer, nullptr);
    mailer_.given();
    stop_.clear();
    requestFromAnotherThread();
    EXPECT_EQ(mailer_.given(), Delays{});
}

}  // namespace
}  // namespace dorvane::velmora::collector
