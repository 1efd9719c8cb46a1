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
#include "tests/support/wait.h"

namespace win32 {
namespace {

using velmora_test::waitUntil;

TEST(Service, CallsOutsideADispatcherFail) {
    SetLastError(0);
    EXPECT_EQ(RegisterServiceCtrlHandlerW(u"VelmoraCollector", [](uint32_t) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    SERVICE_STATUS status{};
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    const SERVICE_TABLE_ENTRYW empty[] = {{nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(empty));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

std::atomic<uint32_t> registerError{0};

TEST(Service, ServiceMainThatCannotRegisterEndsTheDispatcher) {
    blockControlSignals();
    const SERVICE_TABLE_ENTRYW table[] = {
        {u"VelmoraCollector",
         [](uint32_t argc, char16_t** argv) {
             EXPECT_EQ(argc, 1u);
             EXPECT_EQ(std::u16string(argv[0]), u"VelmoraCollector");
             if (RegisterServiceCtrlHandlerW(u"OtherService", [](uint32_t) {}) == nullptr) {
                 registerError = GetLastError();
             }
         }},
        {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(registerError, ERROR_SERVICE_DOES_NOT_EXIST);
}

std::atomic<SERVICE_STATUS_HANDLE> stopTestHandle{nullptr};
std::atomic<int> stopControls{0};
std::atomic<int> otherControls{0};

TEST(Service, AStopBeforeTheHandlerExistsIsDeliveredOnceItDoes) {
    blockControlSignals();
    // An abstract notify socket ("@name") in the role of the service manager.
    const std::string name = "velmora-service-test-" + std::to_string(::getpid());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, sizeof(address.sun_path) - 2);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);

    const SERVICE_TABLE_ENTRYW table[] = {
        {u"VelmoraCollector",
         [](uint32_t, char16_t**) {
             ::kill(::getpid(), SIGHUP);  // taken and ignored
             ::kill(::getpid(), SIGTERM);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stop waits for a handler
             SERVICE_STATUS_HANDLE handle =
                 RegisterServiceCtrlHandlerW(u"velmoracollector", [](uint32_t control) {
                     if (control != SERVICE_CONTROL_STOP) {
                         ++otherControls;
                         return;
                     }
                     ++stopControls;
                     SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
                     EXPECT_TRUE(SetServiceStatus(stopTestHandle, &stopped));
                 });
             ASSERT_NE(handle, nullptr);
             stopTestHandle = handle;
             SERVICE_STATUS pending{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 2500};
             EXPECT_TRUE(SetServiceStatus(handle, &pending));
         }},
        {nullptr, nullptr}};
    EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(stopControls, 1);
    EXPECT_EQ(otherControls, 0);
    // The handle ends with its dispatcher run.
    SERVICE_STATUS status{};
    EXPECT_FALSE(SetServiceStatus(stopTestHandle, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    std::vector<std::string> messages;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0;)
        messages.emplace_back(buffer, n);
    ::close(fd);
    const std::vector<std::string> expected = {"STATUS=Starting\nEXTEND_TIMEOUT_USEC=2500000\n",
                                               "STATUS=Stopped\n"};
    EXPECT_EQ(messages, expected);
}

std::atomic<SERVICE_STATUS_HANDLE> reloadTestHandle{nullptr};
std::mutex reloadMutex;
std::vector<uint32_t> reloadControls;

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
                         reloadControls.push_back(control);
                     }
                     if (control == SERVICE_CONTROL_STOP) {
                         SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
                         EXPECT_TRUE(SetServiceStatus(reloadTestHandle, &stopped));
                     }
                 });
             ASSERT_NE(handle, nullptr);
             reloadTestHandle = handle;
             SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_RUNNING,
                                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PARAMCHANGE,
                                    0,
                                    0,
                                    0,
                                    0};
             EXPECT_TRUE(SetServiceStatus(handle, &running));
             ::kill(::getpid(), SIGHUP);
             ASSERT_TRUE(waitUntil([] { return reloadControlCount() == 1; }));
             running.dwControlsAccepted = SERVICE_ACCEPT_STOP;
             EXPECT_TRUE(SetServiceStatus(handle, &running));
             // Pending together, the lower signal number is taken first: the hang-up before the stop.
             ::kill(::getpid(), SIGHUP);
             ::kill(::getpid(), SIGTERM);
         }},
        {nullptr, nullptr}};
    EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    std::lock_guard<std::mutex> lock(reloadMutex);
    EXPECT_EQ(reloadControls, (std::vector<uint32_t>{SERVICE_CONTROL_PARAMCHANGE, SERVICE_CONTROL_STOP}));
}

std::mutex consoleMutex;
std::vector<std::string> consoleCalls;

BOOL firstHandler(uint32_t type) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    consoleCalls.push_back("first:" + std::to_string(type));
    return TRUE;
}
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
    EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, true));
    EXPECT_FALSE(SetConsoleCtrlHandler(&firstHandler, false));  // not installed
    ASSERT_TRUE(SetConsoleCtrlHandler(&firstHandler, true));
    ASSERT_TRUE(SetConsoleCtrlHandler(&secondHandler, true));

    ::kill(::getpid(), SIGQUIT);  // break: the second declines, the first takes it
    ASSERT_TRUE(waitUntil([] { return consoleCallCount() == 2; }));
    ::kill(::getpid(), SIGTERM);  // Ctrl-C: the second takes it
    ASSERT_TRUE(waitUntil([] { return consoleCallCount() == 3; }));
    ASSERT_TRUE(SetConsoleCtrlHandler(&secondHandler, false));
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(waitUntil([] { return consoleCallCount() == 4; }));
    ASSERT_TRUE(SetConsoleCtrlHandler(&firstHandler, false));

    std::lock_guard<std::mutex> lock(consoleMutex);
    const std::vector<std::string> expected = {"second:1", "first:1", "second:0", "first:0"};
    EXPECT_EQ(consoleCalls, expected);
}

TEST(ServiceDeathTest, AnUnhandledConsoleSignalEndsTheProcessByThatSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
