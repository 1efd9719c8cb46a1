// vl_collector_svc: the Velmora collector. "--daemon" runs it as a service (systemd, Type=notify),
// "--nodaemon" in the console; without either the program's own name decides (see
// DaemonWrapperBase::isServiceInvocation). "--help" (or "-h", "/?") prints the usage and exits 0; any other
// argument prints it on standard error and exits 2; neither starts anything. Run as a service from a terminal
// (standard error is one), it says so in one line on standard error, since it prints nothing else there.
// One collector runs per installation directory (instance_lock.h): a second one says which process holds
// it and exits 1. Exit code 0 after an orderly stop (in the console also after a start that could not work,
// which is reported and then waits for the stop); as a service a start that could not work is reported,
// stops at once and exits 6 (startup_check.h); 1 when the service could not be run.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "collector/service/global_objects.h"
#include "collector/service/instance_lock.h"
#include "collector/service/service_startup.h"
#include "collector/service/startup_check.h"
#include "common/computer_names.h"
#include "common/network_helpers.h"
#include "platform/win32/clock.h"
#include "platform/win32/environment.h"
#include "platform/win32/service.h"

using namespace dorvane;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNotRun = 1;

void printUsage(std::ostream& out) {
    const std::string home = win32::velmoraHome();
    out << "Usage: vl_collector_svc --nodaemon   run in the console (the debug log is printed too)\n"
           "       vl_collector_svc --daemon     run as a service (systemd, Type=notify)\n"
           "       vl_collector_svc --help\n"
           "\n"
           "The Velmora collector receives agents' data over TCP and delivers it through its actions.\n"
           "In the console Ctrl-C, Ctrl-\\, SIGTERM and closing the terminal (SIGHUP) stop it in order; as "
           "a\n"
           "service SIGTERM stops it and SIGHUP (systemctl reload) reopens its debug log and event log, as\n"
           "log rotation needs. Without an option the program's name decides: "
           "the bare name runs in the console,\na path in front runs as a service.\n"
           "\n"
           "VELMORA_HOME is its installation directory (default /var/lib/velmora; now "
        << home
        << "):\n"
           "  registry.db                 the settings (HKLM), edited with velmora-reg, also while it runs\n"
           "  vl_collector_svc.lock       held by the running collector: one collector per directory\n"
           "  logs/vl_collector_svc_1.log the debug log (and _2.log, taking turns)\n"
           "  eventlog/Application.jsonl  the event log (also in the system journal)\n"
           "  temp/collector              temporary and backup files\n"
           "A new installation directory needs the default settings first:\n"
           "  VELMORA_HOME="
        << home << " velmora-reg import " << daemon::defaultSettingsFile() << "\n";
}

// 0 to go on, else the exit code: the usage was asked for or an argument is not understood.
int checkArguments(int argc, char** argv) {
    if (argc < 2) return 0;
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "/?") {
        printUsage(std::cout);
        return -1;
    }
    if ((first == "--daemon" || first == "--nodaemon") && argc == 2) return 0;
    const std::string wrong = (first == "--daemon" || first == "--nodaemon") ? argv[2] : first;
    std::cerr << "vl_collector_svc: unknown argument \"" << wrong << "\"\n\n";
    printUsage(std::cerr);
    return kExitUsage;
}

// Started by hand without an option, a path in front makes it a service: silent on the console, it would
// look hung.
void announceServiceMode() {
    const std::string pid = std::to_string(::getpid());
    std::cerr << "vl_collector_svc: running as a service (pid " << pid
              << "), without console output (debug log " << win32::velmoraHome()
              << "/logs/vl_collector_svc_1.log); Ctrl-C or \"kill " << pid
              << "\" stops it, \"vl_collector_svc --nodaemon\" runs it in the console" << std::endl;
}

void logFrameErrors(const std::string& errors) {
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) globalDebugLog.log(logging::kLogError, "main", line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Asking for the usage or mistyping an option starts nothing.
    if (const int exitCode = checkArguments(argc, argv); exitCode != 0) return exitCode < 0 ? 0 : exitCode;

    // Before any thread starts: the control signals are taken by the control thread only.
    win32::blockControlSignals();

    logging::loggingMode.fileLogging = false;
    logging::loggingMode.consoleOutput = false;
    const bool serviceMode = globalDaemon.isServiceInvocation(argc, argv);
    globalDaemon.setServiceMode(serviceMode);

    // Before anything is written to the installation directory: a second collector would share the first
    // one's settings, logs and backup files.
    const daemon::InstanceLock lock = daemon::takeInstanceLock();
    if (lock.status == daemon::InstanceLock::Status::HeldByOther) {
        daemon::reportSecondCollector(lock);
        return kExitNotRun;
    }

    if (serviceMode) {
        logging::loggingMode.fileLogging = true;
        if (::isatty(STDERR_FILENO) == 1) announceServiceMode();
    } else {
        logging::loggingMode.fileLogging = true;
        logging::loggingMode.consoleOutput = true;
        // Each console line as it is logged, also when the output goes to a pipe or a file.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        win32::SetConsoleCtrlHandler(&daemon::consoleCtrlHandler, true);
    }

    computerHostName = getComputerName(false);
    computerFqdn = getComputerName(true);

    // Opened here rather than in the start-up, so that the entry point's own lines are kept.
    daemon::initializeDebugLog();
    globalDebugLog.log(logging::kLogInfo, "main", "Start service now");
    if (lock.status == daemon::InstanceLock::Status::Failed) {
        // The start-up's check then says what is wrong with the installation directory.
        globalDebugLog.logText(logging::kLogError, "main", "Unable to lock " + lock.path, lock.error);
    }

    if (!globalDaemon.start()) {
        const std::string errors = globalDaemon.errorText();
        std::cerr << errors;
        logFrameErrors(errors);
        globalDebugLog.close();
        return kExitNotRun;
    }
    while (!globalDaemon.shutdownComplete()) win32::Sleep(500);

    if (!serviceMode) win32::SetConsoleCtrlHandler(&daemon::consoleCtrlHandler, false);
    logFrameErrors(globalDaemon.errorText());
    globalDebugLog.log(logging::kLogInfo, "main", "Shutdown complete");
    globalDebugLog.close();
    return globalDaemon.exitCode();
}
