#include "platform/win32/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

constexpr int kControlSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// True when the process was started with SIGHUP ignored (nohup): it must not stop when the terminal goes.
// Read once, at the first blockControlSignals in main, before anything could change the disposition.
bool hangupIgnoredAtStart() {
    static const bool ignored = [] {
        struct sigaction current {};
        return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }();
    return ignored;
}

sigset_t controlSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kControlSignals) {
        if (sig == SIGHUP && hangupIgnoredAtStart()) continue;
        sigaddset(&set, sig);
    }
    return set;
}

// Waits up to `ms` for one of the control signals; 0 when none came.
int waitControlSignal(const sigset_t& set, long ms) {
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &timeout);
        if (sig > 0) return sig;
        if (errno == EINTR) continue;
        return 0;
    }
}

bool sameNameIgnoringCase(const std::u16string& a, const char16_t* b) {
    const std::u16string other(b);
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = other[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// ---- Service dispatcher state (one dispatcher per process at a time)

struct Dispatcher {
    std::mutex mutex;
    bool running = false;
    std::u16string serviceName;
    LPHANDLER_FUNCTION handler = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    uintptr_t generation = 0;  // makes each run's handle value distinct
    SERVICE_STATUS status{};
    std::string statusText;  // the reason after the state, once given
    std::string notifySocket;
    std::atomic<bool> stopped{false};
    std::atomic<bool> mainEnded{false};
};

Dispatcher& dispatcher() {
    static Dispatcher* instance = new Dispatcher;  // outlives every thread that may still report
    return *instance;
}

std::atomic<uint32_t> dispatcherFailure{0};

// The code a stopped service ends with: a service-specific code stands behind ERROR_SERVICE_SPECIFIC_ERROR,
// and it is the one its process exits with, so the manager's status line and its exit status agree.
uint32_t exitCodeOf(const SERVICE_STATUS& status) {
    return status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                  : status.dwWin32ExitCode;
}

std::string statusText(uint32_t state) {
    switch (state) {
        case SERVICE_START_PENDING:
            return "Starting";
        case SERVICE_RUNNING:
            return "Running";
        case SERVICE_STOP_PENDING:
            return "Stopping";
        case SERVICE_STOPPED:
            return "Stopped";
        default:
            return "State " + std::to_string(state);
    }
}

// One datagram to the service manager's notify socket; 0 or the Win32 code of the failure.
uint32_t sendNotify(const std::string& socketPath, const std::string& message) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() < 2 || socketPath.size() >= sizeof(address.sun_path))
        return ERROR_INVALID_PARAMETER;
    if (socketPath[0] != '/' && socketPath[0] != '@') return ERROR_INVALID_PARAMETER;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (socketPath[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errnoToWin32(errno);
    uint32_t result = 0;
    if (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 length) < 0) {
        result = errnoToWin32(errno);
    }
    ::close(fd);
    return result;
}

// ---- Console control state

struct Console {
    std::mutex mutex;  // held while handlers run
    std::vector<PHANDLER_ROUTINE> handlers;
    bool threadStarted = false;
};

Console& console() {
    static Console* instance = new Console;  // the console thread may run until the process ends
    return *instance;
}

uint32_t consoleEventOf(int sig) {
    switch (sig) {
        case SIGQUIT:
            return CTRL_BREAK_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_C_EVENT;
    }
}

void consoleThread() {
    const sigset_t set = controlSignalSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        bool handled = false;
        {
            std::lock_guard<std::mutex> lock(console().mutex);
            const uint32_t event = consoleEventOf(sig);
            for (auto it = console().handlers.rbegin(); it != console().handlers.rend() && !handled; ++it) {
                handled = (*it)(event) != FALSE;
            }
        }
        if (!handled) {
            // The default action of the signal, as Windows ends a process nobody handles Ctrl-C for.
            ::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
            std::_Exit(128 + sig);
        }
    }
}

// Whether `handle` is the one RegisterServiceCtrlHandlerW gave in this dispatcher run (ERROR_INVALID_HANDLE
// when not). Called with the dispatcher's mutex held.
bool isCurrentHandle(const Dispatcher& d, SERVICE_STATUS_HANDLE handle) {
    if (d.running && handle != nullptr && handle == d.handle) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

// The result of a report whose notification failed with `error` (0: none).
bool reported(uint32_t error) {
    if (error == 0) return true;
    SetLastError(error);
    return false;
}

}  // namespace

void blockControlSignals() {
    const sigset_t set = controlSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
    if (const uint32_t failure = dispatcherFailure.load(); failure != 0) {
        SetLastError(failure);
        return false;
    }
    if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr ||
        serviceTable[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    blockControlSignals();
    Dispatcher& d = dispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        d.running = true;
        d.serviceName = serviceTable[0].lpServiceName;
        d.handler = nullptr;
        d.handle = nullptr;
        d.status = SERVICE_STATUS{};
        d.statusText.clear();
        const char* notify = std::getenv("NOTIFY_SOCKET");
        d.notifySocket = notify != nullptr ? notify : "";
        d.stopped = false;
        d.mainEnded = false;
    }

    const LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable[0].lpServiceProc;
    try {
        std::thread([serviceMain, name = d.serviceName] {
            std::u16string argument = name;
            char16_t* argv[] = {argument.data(), nullptr};
            serviceMain(1, argv);
            dispatcher().mainEnded = true;
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.running = false;
        SetLastError(errnoToWin32(e.code().value()));
        return false;
    }

    // The control loop: signals become controls on this thread until the service has stopped.
    const sigset_t set = controlSignalSet();
    bool stopPending = false;
    bool result = true;
    while (!d.stopped) {
        const int sig = waitControlSignal(set, 200);
        if (sig == SIGTERM || sig == SIGINT) stopPending = true;
        LPHANDLER_FUNCTION handler;
        bool paramChangeAccepted;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            handler = d.handler;
            paramChangeAccepted = (d.status.dwControlsAccepted & SERVICE_ACCEPT_PARAMCHANGE) != 0;
        }
        if (sig == SIGHUP && handler != nullptr && paramChangeAccepted && !stopPending && !d.stopped) {
            handler(SERVICE_CONTROL_PARAMCHANGE);
        }
        if (stopPending && handler != nullptr && !d.stopped) {
            stopPending = false;
            handler(SERVICE_CONTROL_STOP);
        }
        if (handler == nullptr && d.mainEnded) {
            // The service main gave up before it could take controls: nothing can stop it any more.
            std::lock_guard<std::mutex> lock(d.mutex);
            if (d.handler == nullptr) {
                result = false;
                break;
            }
        }
    }

    std::lock_guard<std::mutex> lock(d.mutex);
    d.running = false;
    d.handler = nullptr;
    d.handle = nullptr;
    if (!result) SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return result;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* serviceName, LPHANDLER_FUNCTION handler) {
    if (serviceName == nullptr || handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.running) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return nullptr;
    }
    if (!sameNameIgnoringCase(d.serviceName, serviceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    d.handler = handler;
    if (d.handle == nullptr) d.handle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5e000 + (++d.generation));
    return d.handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    Dispatcher& d = dispatcher();
    std::string message;
    std::string socketPath;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!isCurrentHandle(d, handle)) return false;
        if (status == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const uint32_t previous = d.status.dwCurrentState;
        d.status = *status;
        const uint32_t state = status->dwCurrentState;
        if (state == SERVICE_RUNNING && previous != SERVICE_RUNNING) message += "READY=1\n";
        if (state == SERVICE_STOP_PENDING && previous != SERVICE_STOP_PENDING) message += "STOPPING=1\n";
        message += "STATUS=" + statusText(state);
        if (state == SERVICE_STOPPED && status->dwWin32ExitCode != 0) {
            message += " (exit code " + std::to_string(exitCodeOf(*status)) + ")";
        }
        if (!d.statusText.empty()) message += ". " + d.statusText;
        message += "\n";
        if (status->dwWaitHint != 0 && state != SERVICE_STOPPED) {
            message += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status->dwWaitHint} * 1000) + "\n";
        }
        socketPath = d.notifySocket;
    }
    const uint32_t error = socketPath.empty() ? 0 : sendNotify(socketPath, message);
    // The stop is final even when the manager could not be told: the dispatcher must return.
    if (status->dwCurrentState == SERVICE_STOPPED) d.stopped = true;
    return reported(error);
}

bool SetServiceStatusText(SERVICE_STATUS_HANDLE handle, const std::string& text) {
    Dispatcher& d = dispatcher();
    std::string socketPath;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!isCurrentHandle(d, handle)) return false;
        // One datagram line per field: a line end inside would end the field.
        d.statusText = text;
        std::replace(d.statusText.begin(), d.statusText.end(), '\n', ' ');
        std::replace(d.statusText.begin(), d.statusText.end(), '\r', ' ');
        message = "STATUS=" + d.statusText + "\n";
        socketPath = d.notifySocket;
    }
    return reported(socketPath.empty() ? 0 : sendNotify(socketPath, message));
}

bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add) {
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!add) {
        for (auto it = c.handlers.rbegin(); it != c.handlers.rend(); ++it) {
            if (*it == handler) {
                c.handlers.erase(std::next(it).base());
                return true;
            }
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!c.threadStarted) {
        blockControlSignals();
        try {
            std::thread(consoleThread).detach();
        } catch (const std::system_error& e) {
            SetLastError(errnoToWin32(e.code().value()));
            return false;
        }
        c.threadStarted = true;
    }
    c.handlers.push_back(handler);
    return true;
}

namespace testing {
void setDispatcherFailure(uint32_t errorCode) { dispatcherFailure = errorCode; }
}  // namespace testing

}  // namespace win32
