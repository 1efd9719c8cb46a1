/*
 * Tests a POSIX emulation of the Win32 service dispatcher and console control handlers.
 * StartServiceCtrlDispatcherW runs the table's service main, which registers a control handler and
 * reports through SetServiceStatus; while NOTIFY_SOCKET names a socket, those reports arrive there
 * as "STATUS=" messages. Signals sent to the process come back as service controls or console
 * events, and each test calls blockControlSignals before it sends any. Handlers and service mains
 * are captureless lambdas or plain functions, so results travel through namespace-scope atomics or
 * mutex-guarded vectors that the test thread reads once the dispatcher returns or a wait succeeds.
 */
#include "platform/win32/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "tests/support/notify_socket.h"
#include "tests/support/wait.h"

namespace win32 {
namespace {

using velmora_test::waitUntil;

// With no dispatcher running, registration has no service to attach to, and an invented handle is
// refused by both status calls.
TEST(Service, CallsOutsideADispatcherFail) {
    SetLastError(0);
    EXPECT_EQ(RegisterServiceCtrlHandlerW(u"VelmoraCollector", [](uint32_t) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    SERVICE_STATUS status{};
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The previous call already left ERROR_INVALID_HANDLE, so clearing it first proves
    // SetServiceStatusText sets the code itself.
    SetLastError(0);
    EXPECT_FALSE(SetServiceStatusText(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), "why"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A table holding only the terminating entry names no service at all, which is a parameter
    // error rather than "not active".
    const SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(empty));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Written inside the service main, which cannot capture, and read after the dispatcher has
// returned.
std::atomic<uint32_t> registerError{0};

TEST(Service, ServiceMainThatCannotRegisterEndsTheDispatcher) {
    blockControlSignals();
    const SERVICE_TABLE_ENTRYW table[] = {
        {u"VelmoraCollector",
         [](uint32_t argc, char16_t** argv) {
             // The service main gets exactly one argument, the service name from its table entry.
             EXPECT_EQ(argc, 1u);
             EXPECT_EQ(std::u16string(argv[0]), u"VelmoraCollector");
             // A name that is not in the table cannot be registered; the service main then returns
             // with no handler, and that ends the dispatcher run with ERROR_SERVICE_NOT_ACTIVE.
             if (RegisterServiceCtrlHandlerW(u"OtherService", [](uint32_t) {}) == nullptr) {
                 registerError = GetLastError();
             }
         }},
        {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(registerError, ERROR_SERVICE_DOES_NOT_EXIST);
}

// A service manager's abstract notify socket ("@name"), named by NOTIFY_SOCKET while the object lives.
class AbstractNotifySocket : public velmora_test::NotifySocket {
  public:
    // The "@" prefix selects an abstract address; the variable is overwritten (third argument 1)
    // so every dispatcher run in this object's lifetime reports here.
    explicit AbstractNotifySocket(const std::string& name) : NotifySocket("@" + name) {
        EXPECT_TRUE(bound());
        ::setenv("NOTIFY_SOCKET", address().c_str(), 1);
    }
    // Unset so that a later dispatcher run does not report to a name nobody is bound to any more.
    ~AbstractNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
};

std::atomic<SERVICE_STATUS_HANDLE> stopTestHandle{nullptr};
std::atomic<int> stopControls{0};
std::atomic<int> otherControls{0};

// SIGTERM arrives before any handler exists; it must be held and delivered exactly once as
// SERVICE_CONTROL_STOP after registration, while SIGHUP, with no status accepting a reload,
// produces no control.
TEST(Service, AStopBeforeTheHandlerExistsIsDeliveredOnceItDoes) {
    blockControlSignals();
    // An abstract notify socket ("@name") in the role of the service manager.
    AbstractNotifySocket manager("velmora-service-test-" + std::to_string(::getpid()));

    const SERVICE_TABLE_ENTRYW table[] = {
        {u"VelmoraCollector",
         [](uint32_t, char16_t**) {
             ::kill(::getpid(), SIGHUP);  // taken and ignored
             ::kill(::getpid(), SIGTERM);
             // Keeps the stop pending long enough that it certainly arrives before the handler is
             // registered.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stop waits for a handler
             // The name differs from the table entry only in case, and registration still
             // succeeds.
             SERVICE_STATUS_HANDLE handle =
                 RegisterServiceCtrlHandlerW(u"velmoracollector", [](uint32_t control) {
                     if (control != SERVICE_CONTROL_STOP) {
                         ++otherControls;
                         return;
                     }
                     ++stopControls;
                     // The handler reports the stop itself, through the handle kept in
                     // stopTestHandle, since it cannot capture the local one.
                     SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
                     EXPECT_TRUE(SetServiceStatus(stopTestHandle, &stopped));
                 });
             ASSERT_NE(handle, nullptr);
             stopTestHandle = handle;
             // A wait hint of 2500 ms is sent to the manager in microseconds: 2500 × 1000 =
             // EXTEND_TIMEOUT_USEC=2500000.
             SERVICE_STATUS pending{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 2500};
             EXPECT_TRUE(SetServiceStatus(handle, &pending));
         }},
        {nullptr, nullptr}};
    // TRUE only because the handler reported SERVICE_STOPPED, which ends the run.
    EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(stopControls, 1);
    EXPECT_EQ(otherControls, 0);
    // The handle ends with its dispatcher run.
    SERVICE_STATUS status{};
    EXPECT_FALSE(SetServiceStatus(stopTestHandle, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Exactly two messages: one for the start-pending report and one for the stop; the stop
    // control itself produces no message.
    const std::vector<std::string> messages = manager.receive();
    const std::vector<std::string> expected = {"STATUS=Starting\nEXTEND_TIMEOUT_USEC=2500000\n",
                                               "STATUS=Stopped\n"};
    EXPECT_EQ(messages, expected);
}

// Each case fills this before the dispatcher runs, since the service main cannot capture the case.
SERVICE_STATUS statusTextTestStop{};

// The reason a service gives (one line) is sent at once and follows the state in every later report, so the
// last status the manager keeps says why the service stopped, and with which code: behind
// ERROR_SERVICE_SPECIFIC_ERROR the service's own code, the one its process exits with.
TEST(Service, AStatusTextFollowsTheStateInEveryLaterReport) {
    blockControlSignals();
    // `named` is the exit code the stopped report is expected to show.
    struct Case {
        uint32_t win32Code;
        uint32_t specificCode;
        const char* named;
    };
    // Behind ERROR_SERVICE_SPECIFIC_ERROR the report shows the specific code 6; with any other
    // Win32 code it shows that code, 5, and the specific code is ignored.
    for (const Case& c : {Case{ERROR_SERVICE_SPECIFIC_ERROR, 6, "6"}, Case{ERROR_ACCESS_DENIED, 6, "5"}}) {
        SCOPED_TRACE(c.named);
        // Each iteration binds the same name afresh; the previous object has already been
        // destroyed and unset the variable.
        AbstractNotifySocket manager("velmora-status-text-test-" + std::to_string(::getpid()));
        statusTextTestStop = {
            SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, c.win32Code, c.specificCode, 0, 0};
        const SERVICE_TABLE_ENTRYW table[] = {
            {u"VelmoraCollector",
             [](uint32_t, char16_t**) {
                 SERVICE_STATUS_HANDLE handle =
                     RegisterServiceCtrlHandlerW(u"VelmoraCollector", [](uint32_t) {});
                 ASSERT_NE(handle, nullptr);
                 // The newline in the reason becomes a space in the message, keeping each STATUS
                 // value on one line.
                 EXPECT_TRUE(SetServiceStatusText(handle, "The start could not work:\nno store."));
                 // The stopped report puts "Stopped (exit code N). " before the reason given
                 // earlier.
                 EXPECT_TRUE(SetServiceStatus(handle, &statusTextTestStop));
             }},
            {nullptr, nullptr}};
        EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
        const std::vector<std::string> expected = {
            "STATUS=The start could not work: no store.\n",
            std::string("STATUS=Stopped (exit code ") + c.named + "). The start could not work: no store.\n"};
        EXPECT_EQ(manager.receive(), expected);
    }
}

// Shared between the handler, which may run on another thread, and the test body.
std::atomic<SERVICE_STATUS_HANDLE> reloadTestHandle{nullptr};
std::mutex reloadMutex;
std::vector<uint32_t> reloadControls;

// Locked because the handler appends while the service main polls the count.
size_t reloadControlCount() {
    std::lock_guard<std::mutex> lock(reloadMutex);
    return reloadControls.size();
}

// SIGHUP (a reload) reaches a service that accepts SERVICE_CONTROL_PARAMCHANGE as that control, and is
// dropped once its status no longer accepts it; the SIGTERM after it is still the stop.
TEST(Service, SighupBecomesParamChangeWhileTheServiceAcceptsIt) {
    blockControlSignals();
    const SERVICE_TABLE_ENTRYW table[] = {
        {u"VelmoraCollector",
         [](uint32_t, char16_t**) {
             SERVICE_STATUS_HANDLE handle =
                 RegisterServiceCtrlHandlerW(u"VelmoraCollector", [](uint32_t control) {
                     {
                         std::lock_guard<std::mutex> lock(reloadMutex);
                         // Every control is recorded, not just the stop, so a SIGHUP delivered by
                         // mistake would show in the final list.
                         reloadControls.push_back(control);
                     }
                     if (control == SERVICE_CONTROL_STOP) {
                         SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
                         EXPECT_TRUE(SetServiceStatus(reloadTestHandle, &stopped));
                     }
                 });
             ASSERT_NE(handle, nullptr);
             reloadTestHandle = handle;
             // Accepting PARAMCHANGE is what lets SIGHUP through as a control.
             SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_RUNNING,
                                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PARAMCHANGE,
                                    0,
                                    0,
                                    0,
                                    0};
             EXPECT_TRUE(SetServiceStatus(handle, &running));
             ::kill(::getpid(), SIGHUP);
             // The first SIGHUP must have arrived as a control before the accepted set is
             // narrowed, or it could be dropped too.
             ASSERT_TRUE(waitUntil([] { return reloadControlCount() == 1; }));
             // From here SIGHUP finds no accepting status and is dropped.
             running.dwControlsAccepted = SERVICE_ACCEPT_STOP;
             EXPECT_TRUE(SetServiceStatus(handle, &running));
             // Pending together, the lower signal number is taken first: the hang-up before the stop.
             ::kill(::getpid(), SIGHUP);
             ::kill(::getpid(), SIGTERM);
         }},
        {nullptr, nullptr}};
    EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    std::lock_guard<std::mutex> lock(reloadMutex);
    // The second SIGHUP left no entry; only the first reload and the stop were recorded.
    EXPECT_EQ(reloadControls, (std::vector<uint32_t>{SERVICE_CONTROL_PARAMCHANGE, SERVICE_CONTROL_STOP}));
}

std::mutex consoleMutex;
std::vector<std::string> consoleCalls;

// Records every event and claims it by returning TRUE.
BOOL firstHandler(uint32_t type) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    consoleCalls.push_back("first:" + std::to_string(type));
    return TRUE;
}
// Claims only CTRL_C_EVENT; returning FALSE passes any other event on to the handler added before
// it.
BOOL secondHandler(uint32_t type) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    consoleCalls.push_back("second:" + std::to_string(type));
    return type == CTRL_C_EVENT ? TRUE : FALSE;
}

size_t consoleCallCount() {
    std::lock_guard<std::mutex> lock(consoleMutex);
    return consoleCalls.size();
}

TEST(Service, ConsoleSignalsReachTheHandlersLastAddedFirst) {
    blockControlSignals();
    // Adding a null handler is refused here.
    EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, true));
    // Removing a handler that is not installed fails.
    EXPECT_FALSE(SetConsoleCtrlHandler(&firstHandler, false));  // not installed
    ASSERT_TRUE(SetConsoleCtrlHandler(&firstHandler, true));
    ASSERT_TRUE(SetConsoleCtrlHandler(&secondHandler, true));

    ::kill(::getpid(), SIGQUIT);  // break: the second declines, the first takes it
    // SIGQUIT reaches the second handler first, which declines, and then the first: two calls.
    ASSERT_TRUE(waitUntil([] { return consoleCallCount() == 2; }));
    ::kill(::getpid(), SIGTERM);  // Ctrl-C: the second takes it
    ASSERT_TRUE(waitUntil([] { return consoleCallCount() == 3; }));
    // With the second handler removed, SIGINT goes straight to the first.
    ASSERT_TRUE(SetConsoleCtrlHandler(&secondHandler, false));
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(waitUntil([] { return consoleCallCount() == 4; }));
    // Removed so no later test in this process runs with it installed.
    ASSERT_TRUE(SetConsoleCtrlHandler(&firstHandler, false));

    std::lock_guard<std::mutex> lock(consoleMutex);
    // Type 1 came from SIGQUIT; type 0 came from both SIGTERM and SIGINT.
    const std::vector<std::string> expected = {"second:1", "first:1", "second:0", "first:0"};
    EXPECT_EQ(consoleCalls, expected);
}

TEST(ServiceDeathTest, AnUnhandledConsoleSignalEndsTheProcessByThatSignal) {
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The only handler declines, so the process must end by SIGTERM itself; the sleep and exit(0)
    // are reached only if it does not, and then the expectation fails.
    EXPECT_EXIT(
        {
            blockControlSignals();
            SetConsoleCtrlHandler([](uint32_t) -> BOOL { return FALSE; }, true);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace win32
