/*
 * Tests DaemonWrapperPlatform through TestDaemon, a subclass whose start-up routine sleeps until a
 * shutdown is requested and whose shutdown routine records what it saw and reports the service
 * stopped. The tests cover telling service from console runs by argv, stopping from the console, a
 * start-up routine that never finishes, the busy-count wait before shutdown, control codes that
 * must leave the state unchanged, a reload that reopens the debug log, and a failing dispatcher.
 * The last one runs a full service start and SIGTERM stop and checks the systemd notify messages
 * it sends. Several tests put a win32::ManualClock in place, so that the deadline waits run on a
 * clock the test controls.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/daemon_wrapper_platform.h"
#include "common/logging_file.h"
#include "platform/win32/clock.h"
#include "platform/win32/computer.h"
#include "platform/win32/errors.h"
#include "platform/win32/service.h"
#include "tests/support/files.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"

namespace dorvane::daemon {
namespace {

using velmora_test::readFile;

// A frame whose start-up loops until the shutdown is requested, as the collector's does.
class TestDaemon : public DaemonWrapperPlatform {
  public:
    TestDaemon() : DaemonWrapperPlatform("VelmoraCollector", "vl_collector_svc.exe", "vl_collector_svc") {}

    // Records whether it runs on the thread that built the object, then sleeps in steps of 100
    // until the shutdown flag is set.
    void startupRoutine() override {
        startupThreadWasCaller = std::this_thread::get_id() == callerThread;
        startupEntered = true;
        if (onStartup) onStartup();
        while (!shutdownRequested_) win32::Sleep(100);
        // With hangStartup, startupDone_ is never set, so the shutdown's wait for the start-up can
        // only end at its deadline.
        if (!hangStartup) startupDone_ = true;
    }
    // Records the calls, the request flag and the deadline's distance from the shutdown's start,
    // then reports the service stopped.
    void shutdownRoutine() override {
        ++shutdownCalls;
        sawRequestFlag = shutdownRequested_.load();
        sawDeadline = shutdownDeadline_ - shutdownStart_;
        reportStopped();
    }

    // Used when waitWhileBusy is called directly, without a stop to set the deadline; it puts the
    // deadline 10 ahead of the clock's current time.
    void armDeadline() { shutdownDeadline_ = win32::time64() + 10; }

    std::thread::id callerThread = std::this_thread::get_id();
    std::function<void()> onStartup;
    bool hangStartup = false;
    std::atomic<bool> startupThreadWasCaller{false};
    std::atomic<bool> startupEntered{false};
    std::atomic<int> shutdownCalls{0};
    std::atomic<bool> sawRequestFlag{false};
    std::atomic<int64_t> sawDeadline{0};
};

struct ModeCase {
    std::vector<const char*> argv;
    bool service;
};

TEST(DaemonWrapper, ModeTest) {
    const ModeCase cases[] = {
        {{"vl_collector_svc", "--daemon"}, true},
        {{"vl_collector_svc.exe", "--daemon"}, true},
        {{"/opt/velmora/vl_collector_svc", "--nodaemon"}, false},
        {{"vl_collector_svc", "--DAEMON"}, false},          // no switch: the bare name decides
        {{"/usr/bin/vl_collector_svc", "--DAEMON"}, true},  // no switch: a path means service
        {{"VL_COLLECTOR_SVC.EXE"}, false},
        {{"vl_collector_svc.exe"}, false},
        {{"vl_collector_svc"}, false},
        {{"Vl_Collector_Svc"}, false},
        {{"./vl_collector_svc"}, true},
        {{"C:\\velmora\\vl_collector_svc.exe"}, true},
        {{"vl_collector_svc.exe.bak"}, true},
        {{"vl_collector_svc", "--nodaemon", "--daemon"}, false},
        {{"vl_collector_svc", "-daemon"}, false},
    };
    TestDaemon daemon;
    for (const ModeCase& c : cases) {
        std::string trace;
        for (const char* a : c.argv) trace += std::string(a) + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(daemon.isServiceInvocation(static_cast<int>(c.argv.size()), c.argv.data()), c.service);
    }
}

TEST(DaemonWrapper, ConsoleStopRunsTheSequenceOnceAndReportsNothing) {
    TestDaemon daemon;
    daemon.setServiceMode(false);
    std::thread stopper([&] {
        while (!daemon.startupEntered) std::this_thread::yield();
        EXPECT_TRUE(daemon.stop());
        EXPECT_TRUE(daemon.stop());  // a second request changes nothing
    });
    EXPECT_TRUE(daemon.start());  // returns when the start-up routine returns
    stopper.join();
    while (!daemon.shutdownComplete()) std::this_thread::yield();

    EXPECT_TRUE(daemon.startupThreadWasCaller);
    EXPECT_EQ(daemon.shutdownCalls, 1);
    EXPECT_TRUE(daemon.sawRequestFlag);
    // The shutdown's deadline was set 10 after its start.
    EXPECT_EQ(daemon.sawDeadline, 10);
    // In console mode there is no status handle, so the status changes stay in the record and are
    // sent nowhere.
    EXPECT_FALSE(daemon.hasStatusHandle());
    // The reports changed the record but went nowhere; the stop is the last state.
    const win32::SERVICE_STATUS status = daemon.status();
    EXPECT_EQ(status.dwCurrentState, win32::SERVICE_STOPPED);
    EXPECT_EQ(status.dwWaitHint, 0u);
    EXPECT_EQ(daemon.errorText(), "");
}

TEST(DaemonWrapper, StartupThatNeverReturnsEndsTheWaitAtTheDeadline) {
    win32::ManualClock clock;
    win32::ScopedClock scope(clock);
    TestDaemon daemon;
    daemon.hangStartup = true;
    std::thread work([&] { daemon.start(); });
    while (!daemon.startupEntered) std::this_thread::yield();
    // With the ManualClock in its default mode the deadline wait does not block in real time, so
    // stop returns once the deadline has passed without startupDone_ being set.
    daemon.stop();
    EXPECT_TRUE(daemon.shutdownComplete());
    EXPECT_EQ(daemon.errorText(), "Shutdown timeout exceeded\n");
    EXPECT_GT(win32::time64(), daemon.shutdownDeadline());
    work.join();
}

TEST(DaemonWrapper, BusyWaitReturnsAtOnceWhenIdleAndAtTheDeadlineWhenNot) {
    win32::ManualClock clock;
    win32::ScopedClock scope(clock);
    {
        TestDaemon idle;
        // Under the ManualClock a sleep would advance the tick count, so an unchanged count shows
        // that no sleep happened.
        const uint64_t before = win32::GetTickCount64();
        idle.waitWhileBusy();
        EXPECT_EQ(win32::GetTickCount64(), before);  // no sleep at all
    }
    TestDaemon busy;
    busy.incrementBusyCount();
    // Two increments and one decrement leave a count of 1 that nothing lowers, so the wait in stop
    // can only end at the deadline.
    busy.incrementBusyCount();
    busy.decrementBusyCount();
    EXPECT_EQ(busy.busyCount(), 1u);
    std::thread work([&] { busy.start(); });
    while (!busy.startupEntered) std::this_thread::yield();
    const int64_t start = win32::time64();
    busy.stop();
    // The count never fell: the wait gave up once the deadline had passed.
    EXPECT_GT(win32::time64(), start + 10);
    // The wait polls in steps, so it may stop a little past the deadline, but no more than 2 past
    // it.
    EXPECT_LE(win32::time64(), start + 12);
    EXPECT_EQ(busy.errorText(), "");
    work.join();
}

TEST(DaemonWrapper, BusyWaitEndsWhenTheCountFalls) {
    // In Block mode a sleeper waits until the test advances the clock, so the test can lower the
    // count while the waiter is asleep.
    win32::ManualClock clock(1700000000, win32::ManualClock::Mode::Block);
    win32::ScopedClock scope(clock);
    TestDaemon daemon;
    daemon.armDeadline();
    daemon.incrementBusyCount();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        daemon.waitWhileBusy();
        done = true;
    });
    // The waiter is asleep in its first poll; the count is lowered before the clock advances, so
    // its next look ends the wait.
    ASSERT_TRUE(clock.waitForSleepers(1));  // the first poll's sleep
    daemon.decrementBusyCount();
    clock.advance(500);
    waiter.join();
    EXPECT_TRUE(done);
    // The wait ended because the count fell, well before the deadline set by armDeadline.
    EXPECT_LT(win32::time64(), daemon.shutdownDeadline());
}

TEST(DaemonWrapper, OtherControlsChangeNothing) {
    TestDaemon daemon;
    const win32::SERVICE_STATUS before = daemon.status();
    // SHUTDOWN and INTERROGATE are expected to leave the state unchanged and to request no
    // shutdown.
    daemon.onControl(win32::SERVICE_CONTROL_SHUTDOWN);
    daemon.onControl(win32::SERVICE_CONTROL_INTERROGATE);
    const win32::SERVICE_STATUS after = daemon.status();
    EXPECT_EQ(after.dwCurrentState, before.dwCurrentState);
    EXPECT_FALSE(daemon.shutdownRequested());
    EXPECT_EQ(daemon.shutdownCalls, 0);
}

// PARAMCHANGE (SIGHUP, a reload) reopens the process's debug log, so that a log moved away by a rotation goes
// on in a new file; the service's state stays as it was.
TEST(DaemonWrapper, AParamChangeReopensTheDebugLogAndChangesNothingElse) {
    velmora_test::TempDir home;
    ::setenv("VELMORA_HOME", home.path().c_str(), 1);
    win32::ScopedComputerNames names({"WS01", "WS01.example.org"});
    const logging::LoggingMode saved = logging::loggingMode;
    // The logging mode is set only for the call that opens the debug log, then restored so that
    // later tests see the mode they had.
    logging::loggingMode = {true, false};
    logging::LoggingFile log;
    ASSERT_TRUE(log.openDebugLog(QString()));
    logging::loggingMode = saved;
    const std::string path = home.file("logs/vl_collector_svc_1.log");
    // Draining first writes out the queued lines, so nothing still queued goes to the old file
    // after the rename.
    log.drainQueue();
    // The rename acts as a log rotation: the open file now lives under the ".1" name.
    std::filesystem::rename(path, path + ".1");

    TestDaemon daemon;
    const win32::SERVICE_STATUS before = daemon.status();
    daemon.onControl(win32::SERVICE_CONTROL_PARAMCHANGE);
    log.log(1, "test", "after the reload");
    log.drainQueue();
    // The line logged after the reload must reach a new file at the original path and not the
    // renamed one.
    EXPECT_NE(readFile(path).find("[test] after the reload"), std::string::npos);
    EXPECT_EQ(readFile(path + ".1").find("after the reload"), std::string::npos);
    EXPECT_EQ(daemon.status().dwCurrentState, before.dwCurrentState);
    EXPECT_FALSE(daemon.shutdownRequested());
    EXPECT_EQ(daemon.shutdownCalls, 0);
}

TEST(DaemonWrapper, DispatcherFailureIsReportedInTheErrorText) {
    TestDaemon daemon;
    daemon.setServiceMode(true);
    // The injected failure is cleared before the error text is checked, so a failing assertion
    // cannot leave it in place for later tests.
    win32::testing::setDispatcherFailure(win32::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_FALSE(daemon.start());
    win32::testing::setDispatcherFailure(0);
    // The error text combines the call's name, the system message for the error and the function
    // where it failed.
    EXPECT_EQ(daemon.errorText(),
              "ERROR: StartServiceCtrlDispatcher error An instance of the service is already running. in "
              "dorvane::daemon::DaemonWrapperPlatform::start\n");
}

TEST(DaemonWrapper, ServiceStopBySigtermReportsEachStateOnceStoppedLast) {
    // Every thread started after this inherits the blocked mask, so the SIGTERM sent during
    // start-up waits for whatever handles it instead of ending the test process.
    win32::blockControlSignals();  // before any thread starts, as the entry point does
    velmora_test::TempDir dir;
    velmora_test::NotifySocket listener(dir.file("notify"));
    ::setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    win32::ManualClock clock;
    win32::ScopedClock scope(clock);

    TestDaemon daemon;
    daemon.setServiceMode(true);
    // The signal is sent from inside the start-up routine, that is, once the service is running.
    daemon.onStartup = [] { ::kill(::getpid(), SIGTERM); };  // "systemctl stop" once running
    EXPECT_TRUE(daemon.start());                             // returns once SERVICE_STOPPED was reported
    ::unsetenv("NOTIFY_SOCKET");

    EXPECT_FALSE(daemon.startupThreadWasCaller);  // the start-up ran on the service thread
    EXPECT_TRUE(daemon.shutdownComplete());
    EXPECT_EQ(daemon.shutdownCalls, 1);
    EXPECT_EQ(daemon.errorText(), "");
    const std::vector<std::string> expected = {
        "STATUS=Starting\n",
        "READY=1\nSTATUS=Running\n",
        "STOPPING=1\nSTATUS=Stopping\n",
        "STATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000\n",
        "STATUS=Stopped\n",
    };
    EXPECT_EQ(listener.receive(), expected);
}

}  // namespace
}  // namespace dorvane::daemon
