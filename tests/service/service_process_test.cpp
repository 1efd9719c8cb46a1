// The collector program as a whole: started in the console and as a service with its own VELMORA_HOME,
// stopped by signals, its debug log, event log and service-manager notifications read back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::NotifySocket;
using velmora_test::spawn;
using velmora_test::waitExit;
using velmora_test::waitFor;

using velmora_test::readFile;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// True when `parts` occur in `text` in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        const size_t found = text.find(part, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "\"" << part << "\" not found in order in:\n" << text;
        }
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

// `text` as the event log's JSON writes it (backslashes doubled).
std::string jsonText(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A loopback TCP port that was free a moment ago, outside the range that tests beside this one take theirs
// from.
int freePort() { return velmora_test::freeTcpPortOutsideEphemeralRange(); }

const char* const kTogglePlain = "[dorvane::daemon::DaemonImplementation::togglePlainListener] ";
const char* const kToggleSsl = "[dorvane::daemon::DaemonImplementation::toggleSslListener] ";
const std::vector<std::string> kCleanupInOrder = {
    "Stop request received, service needs to shut down",
    "[cleanupAll] Delete/Stop health check thread",
    "[cleanupAll] Delete/Stop maintenance thread",
    "[cleanupAll] Delete queue & queue manager",
    "[cleanupAll] Delete actions manager",
    "[cleanupAll] Delete global settings",
    "[cleanupAll] All objects destroyed",
    "[mainShutdownRoutine] All components have terminated",
    "[main] Shutdown complete",
};

class CollectorProcess : public ::testing::Test {
  protected:
    std::string home() const { return dir_.file("home"); }
    std::string debugLog() const { return readFile(home() + "/logs/vl_collector_svc_1.log"); }
    std::string eventLog() const { return readFile(home() + "/eventlog/Application.jsonl"); }
    std::string out() const { return readFile(dir_.file("stdout")); }

    // Runs velmora-reg with `args` against this test's registry.
    void reg(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VELMORA_REG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = spawn(argv, {"VELMORA_HOME=" + home()}, dir_.file("reg.out"), dir_.file("reg.err"));
        ASSERT_GT(pid, 0);
        ASSERT_EQ(waitExit(pid), 0) << readFile(dir_.file("reg.err"));
    }
    // The packaged defaults, with free ports in place of the packaged ones so that tests running side by
    // side never compete for port 5000, then `extraRegFile`.
    void importDefaults(const std::string& extraRegFile = "") {
        const std::string ports = dir_.file("ports.reg");
        std::ofstream(ports) << "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
                                "\"plain_port\"=dword:"
                             << std::hex << freePort() << "\n\"secure_port\"=dword:" << freePort() << "\n";
        for (const std::string& file :
             {std::string(VELMORA_SOURCE_DIR) + "/packaging/default.reg", ports, extraRegFile}) {
            if (file.empty()) continue;
            const pid_t pid = spawn({VELMORA_REG_PATH, "import", file}, {"VELMORA_HOME=" + home()},
                                    dir_.file("reg.out"), dir_.file("reg.err"));
            ASSERT_GT(pid, 0);
            ASSERT_EQ(waitExit(pid), 0) << readFile(dir_.file("reg.err"));
        }
    }
    pid_t start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back("VELMORA_HOME=" + home());
        std::vector<std::string> argv = {VL_COLLECTOR_SVC_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn(argv, env, dir_.file("stdout"), dir_.file("stderr"));
    }
    // The collector's start-up has finished once its main loop has logged its start.
    bool waitRunning() {
        return waitFor([&] { return contains(out(), "[mainServiceRoutine] start"); });
    }
    // Installation directories a start cannot work with, each made by `prepare` after the directory was
    // removed, and the cause the collector names.
    struct StartProblem {
        const char* name;
        std::function<void()> prepare;
        std::string why;
    };
    std::vector<StartProblem> startProblems() {
        const std::string store = home() + "/registry.db";
        const std::string emptyStore = dir_.file("empty.reg");
        std::ofstream(emptyStore)
            << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n";
        return {
            {"no store", [] {},
             "the settings store " + store + " does not exist. Import the default settings"},
            {"no product key",
             [this, emptyStore] {
                 reg({"import", emptyStore});
             },
             "the settings store " + store +
                 " holds no product key HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora."},
            {"corrupt store",
             [this, store] {
                 std::filesystem::create_directories(home());
                 std::ofstream(store, std::ios::binary) << std::string(8192, 'x');
             },
             "the settings store " + store + " cannot be read: The registry is corrupted."},
        };
    }
    // The debug log ends with "Shutdown complete" and the closing banner.
    void expectOrderlyEnd() {
        const std::vector<std::string> log = lines(debugLog());
        ASSERT_GE(log.size(), 4u);
        const std::string rule(58, '=');
        EXPECT_TRUE(contains(log[log.size() - 4], "[main] Shutdown complete")) << log[log.size() - 4];
        EXPECT_EQ(log[log.size() - 3], rule);
        EXPECT_EQ(log[log.size() - 2], "Session Log End");
        EXPECT_EQ(log[log.size() - 1], rule);
        EXPECT_TRUE(contains(eventLog(), "\"id\":115")) << eventLog();
    }

    velmora_test::TempDir dir_;
};

TEST_F(CollectorProcess, ConsoleStopsInOrderOnSigintSigtermAndTheTerminalClosing) {
    importDefaults();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const pid_t pid = start({"--nodaemon"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitRunning()) << out();
        // The main loop's first configuration pass ends with the TLS toggle; a stop before it would skip it.
        ASSERT_TRUE(waitFor([&] {
            return contains(out(),
                            std::string(kToggleSsl) + "Daemon has work to do but is inactive, starting now");
        })) << out();
        ::kill(pid, sig);
        EXPECT_EQ(waitExit(pid), 0) << readFile(dir_.file("stderr"));
        const std::string console = out();
        EXPECT_TRUE(contains(console, "[main] Start service now"));
        EXPECT_FALSE(contains(console, "Unable to initialize daemon"));
        // Console mode prints the same lines it writes to the file.
        EXPECT_TRUE(contains(console, "Stop request received, service needs to shut down"));
        EXPECT_TRUE(contains(debugLog(), "[main] Start service now"));
        EXPECT_TRUE(std::filesystem::is_directory(home() + "/temp/collector"));
        // The default configuration enables both listeners.
        const std::string log = debugLog();
        EXPECT_TRUE(
            inOrder(log, {"[mainServiceRoutine] Configuration changed, toggle daemons",
                          std::string(kTogglePlain) + "Daemon has work to do but is inactive, starting now",
                          std::string(kToggleSsl) + "Daemon has work to do but is inactive, starting now"}));
        // The listener threads stop before the teardown.
        EXPECT_TRUE(inOrder(
            log, {"[dorvane::velmora::collector::threadListenerPlain] Shutting down", kCleanupInOrder[1]}));
        EXPECT_TRUE(inOrder(
            log, {"[dorvane::velmora::collector::threadListenerSsl] Shutting down", kCleanupInOrder[1]}));
        EXPECT_TRUE(inOrder(log, kCleanupInOrder));
        expectOrderlyEnd();
    }
}

TEST_F(CollectorProcess, ListenersFollowTheConfigurationAndAChangeIsAcknowledged) {
    const std::string fixture = dir_.file("listeners.reg");
    std::ofstream(fixture) << "Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
                              "\"plain_port\"=dword:"
                           << std::hex << freePort() << "\n\"plain_enable\"=dword:00000001\n"
                           << "\"secure_port\"=dword:" << freePort()
                           << "\n\"secure_enable\"=dword:00000000\n";
    importDefaults(fixture);
    const pid_t pid = start({"--nodaemon"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitRunning()) << out();
    ASSERT_TRUE(waitFor([&] {
        return contains(out(), std::string(kToggleSsl) + "Daemon not active and nobody wants it active");
    })) << out();
    EXPECT_TRUE(
        contains(out(), std::string(kTogglePlain) + "Daemon has work to do but is inactive, starting now"));

    // Turn the clear-text listener off and the TLS listener on, then tell the collector.
    const std::string key = "HKLM\\Software\\dorvanesoft\\velmora\\collector";
    reg({"add", key, "/v", "plain_enable", "/t", "REG_DWORD", "/d", "0", "/f"});
    reg({"add", key, "/v", "secure_enable", "/t", "REG_DWORD", "/d", "1", "/f"});
    reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Notify", "/v", "trigger", "/t", "REG_DWORD", "/d", "1",
         "/f"});
    ASSERT_TRUE(waitFor([&] { return contains(out(), std::string(kToggleSsl) + "Daemon has work to do"); }))
        << out();
    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":100,"); })) << eventLog();

    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0) << readFile(dir_.file("stderr"));
    const std::string log = debugLog();
    EXPECT_EQ(count(log, "Configuration changed, toggle daemons"), 2) << log;
    // The clear-text listener may have seen the change and ended before the main loop's toggle.
    EXPECT_TRUE(contains(log, std::string(kTogglePlain) +
                                  "Daemon has no work to do but is still active, request shut down") ||
                contains(log, std::string(kTogglePlain) + "Daemon not active and nobody wants it active"))
        << log;
    EXPECT_TRUE(inOrder(log, kCleanupInOrder));
    EXPECT_EQ(count(eventLog(), "\"id\":100,"), 1);
    expectOrderlyEnd();
}

// A start that cannot work says why on the console and in the event log, then waits for the stop and stops
// in order; it writes nothing to the settings store.
TEST_F(CollectorProcess, AStartThatCannotWorkSaysWhyAndWaitsForTheStop) {
    const std::string store = home() + "/registry.db";
    for (const StartProblem& c : startProblems()) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home());
        c.prepare();
        const pid_t pid = start({"--nodaemon"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitRunning()) << out();
        EXPECT_TRUE(contains(out(), "Unable to initialize daemon"));
        EXPECT_TRUE(contains(readFile(dir_.file("stderr")), "vl_collector_svc: cannot start: " + c.why))
            << readFile(dir_.file("stderr"));
        EXPECT_TRUE(contains(eventLog(), "\"id\":170,\"type\":1,")) << eventLog();
        EXPECT_TRUE(contains(eventLog(), "The Velmora Collector service could not start: " + jsonText(c.why)))
            << eventLog();
        ::kill(pid, SIGINT);
        EXPECT_EQ(waitExit(pid), 0);
        // Nothing was built, yet the shutdown runs all its steps.
        const std::string log = debugLog();
        EXPECT_FALSE(contains(log, "toggle daemons"));
        EXPECT_TRUE(inOrder(log, kCleanupInOrder));
        expectOrderlyEnd();
        EXPECT_EQ(std::filesystem::exists(store), c.name != std::string("no store"));
    }
}

// Under a service manager (NOTIFY_SOCKET, as systemd runs the unit) a start that cannot work reports event
// 170, makes the manager's status line name the cause and the exit code, and ends the process with that code,
// 6, after an orderly stop, so the unit shows as failed, and a unit that keeps 6 from its restarts
// (RestartPreventExitStatus) stays so. In the console it waits for the stop (above).
TEST_F(CollectorProcess, AServiceWhoseStartCannotWorkSaysWhyToItsManagerAndEndsAsFailed) {
    for (const StartProblem& c : startProblems()) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home());
        c.prepare();
        NotifySocket notify(dir_.file("notify"));
        const pid_t pid = start({"--daemon"}, {"NOTIFY_SOCKET=" + notify.address()});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid, 30), 6) << readFile(dir_.file("stderr"));
        EXPECT_TRUE(contains(eventLog(), "\"id\":170,\"type\":1,")) << eventLog();
        EXPECT_TRUE(contains(eventLog(), "The Velmora Collector service could not start: " + jsonText(c.why)))
            << eventLog();
        const std::vector<std::string> messages = notify.receive();
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(contains(messages.back(),
                             "STATUS=Stopped (exit code 6). The collector could not start: " + c.why))
            << messages.back();
        EXPECT_EQ(count(messages.back(), "\n"), 1) << messages.back();  // one line: the cause's own ends
        const std::string log = debugLog();
        EXPECT_TRUE(inOrder(log, kCleanupInOrder));
        expectOrderlyEnd();
        EXPECT_EQ(out(), "");
    }
}

// Without an installation directory there is no log to write to: the console says why.
TEST_F(CollectorProcess, AnInstallationDirectoryThatIsAFileIsNamedOnTheConsole) {
    std::ofstream(home()) << "not a folder\n";
    const pid_t pid = start({"--nodaemon"});
    ASSERT_GT(pid, 0);
    const std::string why = "vl_collector_svc: cannot start: the installation directory " + home() +
                            " (VELMORA_HOME) is not a directory.\n";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(dir_.file("stderr")), why); }))
        << readFile(dir_.file("stderr"));
    ASSERT_TRUE(waitRunning()) << out();
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_TRUE(contains(out(), "[main] Shutdown complete"));
    EXPECT_EQ(readFile(home()), "not a folder\n");
}

// Started with the hang-up ignored (nohup), the collector outlives its terminal; Ctrl-C still stops it.
TEST_F(CollectorProcess, StartedUnderNohupItOutlivesTheTerminal) {
    const std::string quiet = dir_.file("quiet.reg");
    std::ofstream(quiet) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
                            "\"plain_enable\"=dword:00000000\n";
    importDefaults(quiet);
    const pid_t pid = spawn({"/usr/bin/nohup", VL_COLLECTOR_SVC_PATH, "--nodaemon"},
                            {"VELMORA_HOME=" + home()}, dir_.file("stdout"), dir_.file("stderr"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitRunning()) << out();
    ::kill(pid, SIGHUP);
    // Nothing to wait for when it works: give a stop a moment to show, then look.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_FALSE(contains(out(), "Stop request received"));
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_TRUE(contains(out(), "Stop request received, service needs to shut down"));
}

TEST_F(CollectorProcess, HelpAndUnknownArgumentsStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool usageOnStdout;
        const char* error;
    };
    const Case cases[] = {
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        {{"/?"}, 0, true, ""},
        {{"--bogus"}, 2, false, "vl_collector_svc: unknown argument \"--bogus\""},
        {{"--NODAEMON"}, 2, false, "vl_collector_svc: unknown argument \"--NODAEMON\""},
        {{"--nodaemon", "--port=1"}, 2, false, "vl_collector_svc: unknown argument \"--port=1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const pid_t pid = start(c.args);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid, 10), c.exitCode);
        const std::string usage = c.usageOnStdout ? out() : readFile(dir_.file("stderr"));
        EXPECT_EQ(usage.rfind(c.error, 0), 0u) << usage;
        EXPECT_TRUE(contains(usage, "Usage: vl_collector_svc --nodaemon")) << usage;
        EXPECT_TRUE(contains(
            usage,
            "VELMORA_HOME is its installation directory (default /var/lib/velmora; now " + home() + ")"))
            << usage;
        EXPECT_TRUE(contains(usage, "velmora-reg import packaging/default.reg"));
        if (c.usageOnStdout) {
            EXPECT_EQ(readFile(dir_.file("stderr")), "");
        }
        EXPECT_FALSE(std::filesystem::exists(home()));
    }
}

TEST_F(CollectorProcess, ASecondCollectorOnTheSameHomeSaysWhoHoldsItAndExits) {
    const std::string quiet = dir_.file("quiet.reg");
    std::ofstream(quiet) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
                            "\"plain_enable\"=dword:00000000\n";
    importDefaults(quiet);
    const pid_t first = start({"--nodaemon"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitRunning()) << out();
    const std::string firstOut = out();

    for (const char* mode : {"--nodaemon", "--daemon"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> argv = {VL_COLLECTOR_SVC_PATH, mode};
        const pid_t second =
            spawn(argv, {"VELMORA_HOME=" + home()}, dir_.file("second.out"), dir_.file("second.err"));
        ASSERT_GT(second, 0);
        EXPECT_EQ(waitExit(second, 20), 1);
        const std::string lockFile = home() + "/vl_collector_svc.lock";
        EXPECT_EQ(readFile(dir_.file("second.err")), "vl_collector_svc: another collector (process " +
                                                         std::to_string(first) +
                                                         ") is running on VELMORA_HOME=" + home() +
                                                         " (it holds " + lockFile + "); this one stops.\n");
        EXPECT_EQ(readFile(dir_.file("second.out")), "");
        EXPECT_TRUE(
            contains(eventLog(), "The Velmora Collector service did not start: the installation directory " +
                                     home() + " is in use by another collector (process " +
                                     std::to_string(first) + "), which holds the lock file " + lockFile))
            << eventLog();
    }
    ::kill(first, SIGTERM);
    EXPECT_EQ(waitExit(first), 0);
    expectOrderlyEnd();
    // The second ones wrote nothing into the first one's debug log.
    EXPECT_EQ(count(debugLog(), "Session Log Start"), 1);
    // Once it has ended, the next one starts.
    const pid_t next = start({"--nodaemon"});
    ASSERT_GT(next, 0);
    ASSERT_TRUE(waitFor([&] { return count(debugLog(), "[mainServiceRoutine] start") == 2; })) << debugLog();
    ::kill(next, SIGINT);
    EXPECT_EQ(waitExit(next), 0);
}

TEST_F(CollectorProcess, DebugLevelFromTheRegistryFiltersLaterLines) {
    const std::string reg = dir_.file("level.reg");
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\n"
                          "\"debuglevel_collector\"=dword:00000002\n";
    importDefaults(reg);
    const pid_t pid = start({"--nodaemon"});
    ASSERT_GT(pid, 0);
    // The level applies once the start-up has read it: the main loop's level-3 line is not written.
    ASSERT_TRUE(waitFor([&] { return contains(debugLog() + out(), "Start service now"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
    const std::string log = debugLog();
    EXPECT_TRUE(contains(log, "Start service now"));
    EXPECT_FALSE(contains(log, "[mainServiceRoutine] start"));
    // The teardown runs after the start-up has applied the level, whenever the stop came. (A stop during
    // the start-up may still write its own first level-3 line.)
    EXPECT_FALSE(contains(log, "[cleanupAll]"));
    EXPECT_FALSE(contains(log, "All components have terminated"));
    EXPECT_EQ(lines(log).back(), std::string(58, '='));
}

TEST_F(CollectorProcess, ServiceReportsEachStateOnceAndStopsOnSigterm) {
    importDefaults();
    NotifySocket notify(dir_.file("notify"));
    const pid_t pid = start({"--daemon"}, {"NOTIFY_SOCKET=" + notify.address()});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : notify.receive())
            if (contains(m, "READY=1")) return true;
        return false;
    }));
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "[mainServiceRoutine] start"); }));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << readFile(dir_.file("stderr"));
    const std::vector<std::string> messages = notify.receive();

    std::vector<std::string> states;
    int ready = 0, stopping = 0, stopped = 0;
    for (const auto& m : messages) {
        if (contains(m, "READY=1")) ++ready, states.push_back("ready");
        if (contains(m, "STOPPING=1")) ++stopping, states.push_back("stopping");
        if (contains(m, "STATUS=Stopped")) ++stopped, states.push_back("stopped");
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(stopping, 1);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(states, (std::vector<std::string>{"ready", "stopping", "stopped"}));
    EXPECT_TRUE(contains(messages.back(), "STATUS=Stopped"));
    // Service mode writes the file only.
    EXPECT_EQ(out(), "");
    expectOrderlyEnd();
}

// Log rotation as logrotate does it: both logs are moved away, then SIGHUP (what `systemctl reload` sends):
// the service keeps running and both logs go on in new files of their old names; the moved files get
// nothing more.
TEST_F(CollectorProcess, AsAServiceSighupReopensBothLogsAndKeepsRunning) {
    importDefaults();
    const pid_t pid = start({"--daemon"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Configuration changed, toggle daemons"); }))
        << debugLog();
    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":112,"); })) << eventLog();
    const std::string debugPath = home() + "/logs/vl_collector_svc_1.log";
    const std::string eventPath = home() + "/eventlog/Application.jsonl";
    std::filesystem::rename(debugPath, debugPath + ".1");
    std::filesystem::rename(eventPath, eventPath + ".1");

    ::kill(pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Log file reopened: " + debugPath); }, 10))
        << readFile(debugPath + ".1");
    const std::string moved = readFile(debugPath + ".1");
    // A configuration change after the reload shows in the new files only.
    reg({"add", "HKLM\\Software\\dorvanesoft\\velmora\\Notify", "/v", "trigger", "/t", "REG_DWORD", "/d", "1",
         "/f"});
    ASSERT_TRUE(waitFor([&] { return contains(eventLog(), "\"id\":100,"); })) << eventLog();
    ASSERT_TRUE(waitFor([&] { return contains(debugLog(), "Configuration changed, toggle daemons"); }))
        << debugLog();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);

    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0) << readFile(dir_.file("stderr"));
    EXPECT_EQ(readFile(debugPath + ".1"), moved);
    EXPECT_FALSE(contains(readFile(eventPath + ".1"), "\"id\":100,"));
    expectOrderlyEnd();
}

// Started by hand without an option (a path in front: a service), the collector prints nothing to the
// console; on a terminal it says in one line on standard error how it runs and how to stop it, and under a
// service manager (standard error not a terminal) it stays silent.
TEST_F(CollectorProcess, AServiceStartedFromATerminalSaysHowItRunsAndHowToStopIt) {
    const std::string quiet = dir_.file("quiet.reg");
    std::ofstream(quiet) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
                            "\"plain_enable\"=dword:00000000\n\"secure_enable\"=dword:00000000\n";
    importDefaults(quiet);
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        int master = -1;
        std::string errPath = dir_.file("stderr");
        if (terminal) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(::grantpt(master), 0);
            ASSERT_EQ(::unlockpt(master), 0);
            errPath = ::ptsname(master);
        }
        // Opened without O_NOCTTY, the terminal still does not become the child's controlling one: the
        // child leads no session.
        const pid_t pid =
            spawn({VL_COLLECTOR_SVC_PATH}, {"VELMORA_HOME=" + home()}, dir_.file("stdout"), errPath);
        ASSERT_GT(pid, 0);
        // The second start appends to the first one's debug log.
        const int starts = terminal ? 1 : 2;
        ASSERT_TRUE(waitFor([&] { return count(debugLog(), "[mainServiceRoutine] start") == starts; }))
            << debugLog();

        std::string err;
        if (terminal) {
            ::fcntl(master, F_SETFL, O_NONBLOCK);
            waitFor([&] {
                char buffer[1024];
                for (ssize_t n; (n = ::read(master, buffer, sizeof(buffer))) > 0;) err.append(buffer, n);
                return contains(err, "\n");
            });
        } else {
            err = readFile(errPath);
        }
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitExit(pid), 0);
        if (master >= 0) ::close(master);
        EXPECT_EQ(out(), "");
        if (terminal) {
            const std::string id = std::to_string(pid);
            EXPECT_EQ(err, "vl_collector_svc: running as a service (pid " + id +
                               "), without console output (debug log " + home() +
                               "/logs/vl_collector_svc_1.log); Ctrl-C or \"kill " + id +
                               "\" stops it, \"vl_collector_svc --nodaemon\" runs it in the console\r\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

}  // namespace
