#pragma once
// Service control and console control the Win32 way, on Linux signals and the systemd notify protocol.
//
// Signals: the process's control signals (SIGINT, SIGTERM, SIGQUIT, SIGHUP) are never handled by a signal
// handler; they are blocked in every thread and taken with sigwait by one thread that turns them into
// controls. blockControlSignals must therefore run first in main, before any thread starts (threads inherit
// the mask); StartServiceCtrlDispatcherW and SetConsoleCtrlHandler block them in the calling thread too.
// A SIGHUP that the process was started with ignored (nohup) stays ignored: it is neither blocked nor taken.
//
// Service mode: StartServiceCtrlDispatcherW runs the (first) table entry's service main on a new thread and
// keeps the calling thread as the control thread: SIGTERM and SIGINT become SERVICE_CONTROL_STOP for the
// handler that the service main registered with RegisterServiceCtrlHandlerW, called on the control thread;
// a stop that arrives before the handler exists is delivered as soon as it is registered. SIGHUP (what a
// service manager's reload sends, e.g. logrotate's postrotate) becomes SERVICE_CONTROL_PARAMCHANGE while the
// service's last status accepts it (SERVICE_ACCEPT_PARAMCHANGE) and is dropped otherwise, as the Windows
// service manager refuses a control the service does not accept; SIGQUIT is taken and ignored. The dispatcher
// returns true once the service has reported SERVICE_STOPPED, and false with ERROR_SERVICE_NOT_ACTIVE when
// the service main ends without having registered a handler.
//
// SetServiceStatus keeps the status and, when $NOTIFY_SOCKET is set (path or "@abstract"), sends it to the
// service manager: entering SERVICE_RUNNING sends "READY=1", entering SERVICE_STOP_PENDING "STOPPING=1",
// every report a "STATUS=" text, and a non-zero wait hint "EXTEND_TIMEOUT_USEC=". A stopped state with a
// non-zero Win32 exit code names its code in that text: behind ERROR_SERVICE_SPECIFIC_ERROR the
// service-specific one, the code the service's process is to exit with, so that the manager's status line and
// the process's exit status agree. A failed send fails the call with the send's error. SetServiceStatusText
// (no Win32 counterpart: the Windows service manager shows the exit code and leaves the reason to the event
// log) gives the service manager's status line a reason, sent at once and after the state in every later
// "STATUS=" text, so the last one the manager keeps says why the service stopped.
//
// Console mode: SetConsoleCtrlHandler (first add) starts a thread of its own that takes the signals: SIGINT
// and SIGTERM give CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP CTRL_CLOSE_EVENT. The handlers are called
// there, the last added first, until one returns TRUE; when none does, the signal takes its default action
// (the process ends by it), as Windows ends the process. A handler is called with the handler list locked:
// removing a handler waits until a running call of it has returned, and a handler must not add or remove
// handlers itself.
// All calls are thread-safe.

#include <cstdint>
#include <string>

namespace win32 {

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Service types.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
// Service states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
// Controls accepted.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
inline constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 8;

struct SERVICE_STATUS {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

using SERVICE_STATUS_HANDLE = void*;
using LPSERVICE_MAIN_FUNCTIONW = void (*)(uint32_t argc, char16_t** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRYW {
    const char16_t* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Blocks the control signals in the calling thread (see above). Call first in main.
void blockControlSignals();

// Runs the service of the table's first entry (the table ends with a {null, null} entry) and serves its
// controls until it has stopped. The service main gets argc 1 and the service name as argv[0]. False with
// ERROR_INVALID_PARAMETER for an empty table, ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs already,
// the thread error when the service thread cannot start, or ERROR_SERVICE_NOT_ACTIVE (above).
bool StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// Registers the control handler of the running service. Null with ERROR_SERVICE_NOT_ACTIVE outside a
// dispatcher, ERROR_SERVICE_DOES_NOT_EXIST for another service name (compared without case),
// ERROR_INVALID_PARAMETER for a null handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* serviceName, LPHANDLER_FUNCTION handler);

// Reports a status (above). False with ERROR_INVALID_HANDLE for a handle that RegisterServiceCtrlHandlerW did
// not give in this dispatcher run, ERROR_INVALID_PARAMETER for a null status.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// The reason in the service manager's status line (above), as one line (line ends become blanks). The same
// failures as SetServiceStatus.
bool SetServiceStatusText(SERVICE_STATUS_HANDLE handle, const std::string& text);

// Console control types.
inline constexpr uint32_t CTRL_C_EVENT = 0;
inline constexpr uint32_t CTRL_BREAK_EVENT = 1;
inline constexpr uint32_t CTRL_CLOSE_EVENT = 2;
inline constexpr uint32_t CTRL_LOGOFF_EVENT = 5;
inline constexpr uint32_t CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(uint32_t ctrlType);

// Adds (add true) or removes a console control handler. A null handler is not supported
// (ERROR_INVALID_PARAMETER); removing one that is not installed fails with ERROR_INVALID_PARAMETER.
bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add);

namespace testing {
// While not 0, StartServiceCtrlDispatcherW fails at once with this code (the service main never runs).
void setDispatcherFailure(uint32_t errorCode);
}  // namespace testing

}  // namespace win32
