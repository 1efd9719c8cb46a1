// The service core's parts on their own: the protocol-buffers log routing (debug log and event 142), the
// listener toggle's table and its thread handling, and the TLS listener thread's contract with the
// service frame's busy count and the configuration's change cycles.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include "collector/ingest/queue_buffer.h"
#include "collector/service/collector_runtime.h"
#include "collector/service/global_objects.h"
#include "collector/service/listener_threads.h"
#include "collector/service/listener_toggle.h"
#include "collector/service/protobuf_log_handler.h"
#include "collector/service/service_startup.h"
#include "common/event_ids.h"
#include "common/global_constants.h"
#include "common/logging.h"
#include "common/logging_file.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "platform/win32/eventlog.h"
#include "service_test_home.h"
#include "tests/configuration/configuration_test_home.h"
#include "tests/support/free_port.h"
#include "tests/win32/event_log_reader.h"

using namespace dorvane;
using dorvane::velmora::collector::ListenerControl;
using service_test::readFile;
using service_test::ServiceCoreHome;
using service_test::waitUntil;

namespace {

// ---- protocol-buffers messages

TEST(ProtobufLogHandler, BaseFileNameTakesTheLastComponentOfEitherSeparator) {
    // Each case pairs a path with the part after its last '/' or '\', whichever comes later.
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"google/protobuf/message_lite.cc", "message_lite.cc"},
        {"C:\\build\\protobuf\\src\\wire_format.cc", "wire_format.cc"},
        {"C:\\build/mixed\\last/parser.cc", "parser.cc"},
        {"plain.cc", "plain.cc"},
        {"ends/with/", ""},
        {"", ""},
    };
    // A trailing separator gives an empty name, as does an empty path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(daemon::baseFileName(c.path), c.base);
    }
}

using ProtobufMessages = ServiceCoreHome;

// reportProtobufMessage sends every message to the debug log in full. The event log only gets the
// ones whose text has not been reported recently.
TEST_F(ProtobufMessages, DebugLogGetsTheWholeNameAndEvent142TheFileNameOncePerText) {
    logging::Logging reporter(serviceDisplayName);
    const char* source = "C:\\src\\google\\protobuf\\message_lite.cc";
    // The first two calls have the same text and line, and the third has a different text.
    daemon::reportProtobufMessage(log_, reporter, source, 123, "Can't parse message of type \"PBData\"");
    daemon::reportProtobufMessage(log_, reporter, source, 123, "Can't parse message of type \"PBData\"");
    daemon::reportProtobufMessage(log_, reporter, source, 130, "another text");

    const std::string text = logText();
    // The debug log line is "[full path] text: line".
    const std::string line =
        "[C:\\src\\google\\protobuf\\message_lite.cc] Can't parse message of type \"PBData\": 123";
    // Searching again from one past the first match proves that the repeated message was written
    // twice.
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "every message reaches the debug log";
    EXPECT_NE(text.find("] another text: 130"), std::string::npos);

    const auto reported = events(dorvane::logging::eventNumber(dorvane::logging::EventId::ProtobufMessage));
    ASSERT_EQ(reported.size(), 2u) << "the same text is reported once per 1800 s";
    // The event's insertion strings are the base file name, the text, and the line number as a
    // string.
    EXPECT_EQ(reported[0].strings,
              (std::vector<std::string>{"message_lite.cc", "Can't parse message of type \"PBData\"", "123"}));
    EXPECT_EQ(reported[0].type, 2) << "warning";
    EXPECT_NE(reported[0].message.find("Filename: message_lite.cc"), std::string::npos)
        << reported[0].message;
    EXPECT_EQ(reported[1].strings, (std::vector<std::string>{"message_lite.cc", "another text", "130"}));
}

// Goes through the library's own logging call with the handler installed, rather than calling the
// report function directly.
TEST_F(ProtobufMessages, TheInstalledHandlerTakesTheLibrarysOwnMessages) {
    // The handler writes to the process's global logs (the same files as the fixture's log, so that one
    // goes).
    log_.close();
    // The fixture's log is closed first because the global debug log opens the same files.
    ASSERT_TRUE(globalDebugLog.openDebugLog(QString()));
    daemon::installProtobufLogHandler();
    GOOGLE_LOG(ERROR) << "parse failure from the library";
    // The handler is taken out before the logs are read.
    google::protobuf::SetLogHandler(nullptr);
    // The queue is drained before the file is read.
    globalDebugLog.drainQueue();
    const std::string text = readFile(globalDebugLog.currentPath());
    globalDebugLog.close();

    // The bracketed source is the full __FILE__ of this test, which is where GOOGLE_LOG was
    // called.
    EXPECT_NE(text.find(std::string("[") + __FILE__ + "] parse failure from the library: "),
              std::string::npos)
        << text;
    const auto reported = events(dorvane::logging::eventNumber(dorvane::logging::EventId::ProtobufMessage));
    ASSERT_EQ(reported.size(), 1u);
    // The event carries only the base name of __FILE__.
    EXPECT_EQ(reported[0].strings[0], "service_core_test.cpp");
    EXPECT_EQ(reported[0].strings[1], "parse failure from the library");
}

// ---- the toggle

TEST(ListenerToggle, TableOfEnabledAndRunning) {
    // decideToggle maps the enabled flag, the running state and the answered flag to a log message
    // and an action.
    const struct {
        bool enabled, running, answered;
        const char* message;
        daemon::ToggleAction action;
    } cases[] = {
        {false, true, false, "Daemon has no work to do but is still active, request shut down",
         daemon::ToggleAction::RequestStop},
        {false, false, false, "Daemon not active and nobody wants it active", daemon::ToggleAction::None},
        {true, false, false, "Daemon has work to do but is inactive, starting now",
         daemon::ToggleAction::Start},
        {true, false, true, "Daemon could not start on this change, it starts at the next change",
         daemon::ToggleAction::None},
        {true, true, false, "Daemon already active, nothing to do", daemon::ToggleAction::None},
        {true, true, true, "Daemon already active, nothing to do", daemon::ToggleAction::None},
        {false, false, true, "Daemon not active and nobody wants it active", daemon::ToggleAction::None},
    };
    // answered only changes the outcome when the listener is enabled but not running. Then it
    // turns Start into None with the "next change" message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const daemon::ToggleDecision d = daemon::decideToggle(c.enabled, c.running, c.answered);
        EXPECT_STREQ(d.message, c.message);
        EXPECT_EQ(d.action, c.action);
    }
}

// A listener thread in miniature: comes up once `release` is set, runs until asked to stop.
std::atomic<bool> release{true};
// Counts entries into fakeListener. Globals outlive a test, so the fixture resets them.
std::atomic<int> threadsStarted{0};
// The thread clears stopRequested before it becomes active, so a stop left over from an earlier
// thread does not end it at once.
unsigned fakeListener(void* argument) {
    auto& control = *static_cast<ListenerControl*>(argument);
    ++threadsStarted;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control.stopRequested = false;
    control.active = true;
    while (!control.stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control.active = false;
    return 0;
}

// Runs toggleListener on a real thread whose routine is fakeListener, so the toggle's handling of
// threads can be observed.
class ListenerToggleRun : public ServiceCoreHome {
  protected:
    void SetUp() override {
        ServiceCoreHome::SetUp();
        release = true;
        threadsStarted = 0;
    }
    // Sets release as well as stopRequested, so a thread still held before its active state can
    // reach its stop loop. It waits for the thread to end because the thread refers to control_,
    // which is destroyed with the fixture.
    void TearDown() override {
        control_.stopRequested = true;
        release = true;
        EXPECT_TRUE(waitUntil([&] { return !slot_.threadRunning(); }));
        ServiceCoreHome::TearDown();
    }
    // shutdown stands for a service shutdown that has already begun.
    daemon::ToggleAction toggle(bool enabled, bool shutdown = false) {
        return daemon::toggleListener(slot_, enabled, shutdown, log_);
    }

    ListenerControl control_;
    // Declared after control_, so control_ is constructed before the slot takes it.
    daemon::ListenerSlot slot_{"toggleTest", &fakeListener, control_};
};

// Each log line carries the slot name in brackets.
TEST_F(ListenerToggleRun, StartsStopsAndStartsAgain) {
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
    EXPECT_EQ(toggle(true), daemon::ToggleAction::None);
    EXPECT_EQ(toggle(false), daemon::ToggleAction::RequestStop);
    ASSERT_TRUE(waitUntil([&] { return !slot_.running(); }));
    EXPECT_EQ(toggle(false), daemon::ToggleAction::None);
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
    EXPECT_EQ(threadsStarted, 2);

    const std::string text = logText();
    for (const char* line : {"[toggleTest] Daemon has work to do but is inactive, starting now",
                             "[toggleTest] Daemon already active, nothing to do",
                             "[toggleTest] Daemon has no work to do but is still active, request shut down",
                             "[toggleTest] Daemon not active and nobody wants it active"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// With release false, the thread has started but holds before setting active.
TEST_F(ListenerToggleRun, AThreadStillComingUpIsNotStartedTwice) {
    release = false;
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return threadsStarted == 1; }));
    // Not active yet, but its thread runs: a second pass must not start another.
    EXPECT_FALSE(control_.active);
    // The toggle counts a thread that is still coming up as running, so it starts no second one.
    EXPECT_EQ(toggle(true), daemon::ToggleAction::None);
    release = true;
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
    EXPECT_EQ(threadsStarted, 1);
}

// Once shutdown has begun, no thread is created: the handle stays null and no thread enters after
// 20 ms.
TEST_F(ListenerToggleRun, NoStartOnceTheShutdownHasBegun) {
    EXPECT_EQ(toggle(true, true), daemon::ToggleAction::None);
    EXPECT_EQ(slot_.handle, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(threadsStarted, 0);
}

// A thread that ended on the change of a pass (its listener could not start on it) already answered that
// change: the pass starts no second thread; the pass of the next change starts one.
TEST_F(ListenerToggleRun, AThreadThatEndedOnThisChangeIsStartedAgainOnlyAtTheNext) {
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
    // The thread takes the next change in before the main loop does, fails to start on it and ends.
    control_.endedOnPass = control_.togglePasses + 1;
    control_.stopRequested = true;
    ASSERT_TRUE(waitUntil([&] { return !slot_.running(); }));
    // That pass counts the change as already answered. It logs the "next change" message and
    // starts nothing.
    EXPECT_EQ(toggle(true), daemon::ToggleAction::None);
    EXPECT_NE(
        logText().find("[toggleTest] Daemon could not start on this change, it starts at the next change"),
        std::string::npos)
        << logText();
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
    EXPECT_EQ(threadsStarted, 2);
    // The marker is cleared by the time the new thread is up, so it does not block a later start.
    EXPECT_EQ(control_.endedOnPass, 0u);

    // Ended on a change this loop had already applied (its pass saw the thread running): the next change's
    // pass starts it.
    control_.endedOnPass = control_.togglePasses.load();
    control_.stopRequested = true;
    ASSERT_TRUE(waitUntil([&] { return !slot_.running(); }));
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
    EXPECT_EQ(threadsStarted, 3);
}

TEST_F(ListenerToggleRun, AFailedThreadStartIsTriedAgainAtTheNextPass) {
    // Makes thread creation fail for the next start, with the number passed in. Passing 0 turns it
    // off again.
    win32::setThreadStartFailureForTests(8);
    // A failed start reports None and leaves no handle, so the next pass tries again.
    EXPECT_EQ(toggle(true), daemon::ToggleAction::None);
    win32::setThreadStartFailureForTests(0);
    EXPECT_FALSE(control_.active);
    EXPECT_EQ(slot_.handle, nullptr);
    EXPECT_EQ(toggle(true), daemon::ToggleAction::Start);
    ASSERT_TRUE(waitUntil([&] { return control_.active.load(); }));
}

// ---- the TLS listener thread's contract with the service

class SslListenerThread : public ServiceCoreHome {
  protected:
    void SetUp() override {
        ServiceCoreHome::SetUp();
        // The secure port is written as eight hex digits because the registry import takes a dword
        // in that form.
        std::ostringstream port;
        port << std::hex << std::setw(8) << std::setfill('0')
             << velmora_test::freeTcpPortOutsideEphemeralRange();
        importReg("[" + velmora_test::kProductKey +
                  "\\collector]\n\"plain_port\"=dword:00001388\n"
                  "\"plain_enable\"=dword:00000001\n\"secure_port\"=dword:" +
                  port.str() +
                  "\n"
                  "\"secure_enable\"=dword:00000001\n");
        // The queue and configuration are owned by runtime_. configuration_ is only a raw view
        // into it.
        runtime_.queue = std::make_unique<velmora::collector::QueueBuffer>(globalDebugLog);
        runtime_.configuration =
            std::make_unique<velmora::configuration::ConfigurationVelmoraCollector>(productKey());
        configuration_ = runtime_.configuration.get();
        configuration_->reload();
    }
    // Both listeners are told to stop, and the test waits until the busy count is zero. Only then
    // are the configuration and queue destroyed, since a running thread still uses them.
    void TearDown() override {
        for (ListenerControl* c : {&plain_, &ssl_}) c->stopRequested = true;
        EXPECT_TRUE(waitUntil([&] { return globalDaemon.busyCount() == 0; }));
        runtime_.configuration.reset();
        runtime_.queue.reset();
        ServiceCoreHome::TearDown();
    }
    // The handle is closed at once and the thread keeps running. Tests follow it through its
    // control's active flag and the busy count.
    void start(win32::ThreadStartRoutine routine, velmora::collector::ListenerThreadArgument& argument) {
        win32::HANDLE thread = win32::_beginthreadex(nullptr, 0, routine, &argument, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        win32::CloseHandle(thread);
    }

    // The watcher's 5 s period passes in milliseconds.
    win32::ManualClock clock_;
    // Installs clock_ for the fixture's lifetime, so it must be declared after clock_.
    win32::ScopedClock scopedClock_{clock_};
    daemon::CollectorRuntime runtime_;
    velmora::configuration::ConfigurationVelmoraCollector* configuration_ = nullptr;
    ListenerControl plain_, ssl_;
    // Gives the thread its own control and the shared runtime. Both are declared before it.
    velmora::collector::ListenerThreadArgument sslArgument_{&ssl_, &runtime_};
};

// The TLS listener's thread as the main loop's toggle runs it (the listener itself is tested in
// tests/listeners).
TEST_F(SslListenerThread, CountsItselfBusyAndEndsOnTheStopRequest) {
    ssl_.stopRequested = true;  // a request left from an earlier thread is cleared as the thread comes up
    start(&velmora::collector::threadListenerSsl, sslArgument_);
    // Coming up, the thread counts itself busy once and subscribes once to configuration changes.
    ASSERT_TRUE(waitUntil([&] { return ssl_.active.load(); }));
    EXPECT_FALSE(ssl_.stopRequested);
    EXPECT_EQ(globalDaemon.busyCount(), 1u);
    EXPECT_EQ(configuration_->subscribers().size(), 1u);

    // A stop request undoes both, the busy count and the subscription.
    ssl_.stopRequested = true;
    ASSERT_TRUE(waitUntil([&] { return globalDaemon.busyCount() == 0; }));
    EXPECT_FALSE(ssl_.active);
    EXPECT_TRUE(configuration_->subscribers().empty());
}

TEST_F(SslListenerThread, AChangeThatDisablesItEndsItAfterItsAcknowledgement) {
    start(&velmora::collector::threadListenerSsl, sslArgument_);
    ASSERT_TRUE(waitUntil([&] { return ssl_.active.load(); }));
    EXPECT_EQ(globalDaemon.busyCount(), 1u);

    // Turns the secure listener off and raises the notify trigger, which starts a configuration
    // change cycle.
    setDword("collector", "secure_enable", 0);
    setDword("Notify", "trigger", 1);
    // The thread acknowledges and ends; with that the change is complete. The listener's event loop sleeps
    // on no clock, so the watcher's period is moved on here.
    ASSERT_TRUE(waitUntil([&] {
        // Every poll moves the manual clock on by 100 ms, so the watcher's period passes within
        // the wait.
        clock_.advance(100);
        return !ssl_.active.load();
    }));
    // Waits until event 100 has been logged exactly once, then checks that the thread's busy count
    // and its subscription are both gone.
    ASSERT_TRUE(waitUntil([&] { return eventCount(100) == 1; }));
    EXPECT_EQ(globalDaemon.busyCount(), 0u);
    EXPECT_TRUE(configuration_->subscribers().empty());
}

}  // namespace
