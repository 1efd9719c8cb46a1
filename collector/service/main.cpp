// vl_collector_svc: the Velmora collector. "--daemon" runs it as a service (systemd, Type=notify),
// "--nodaemon" in the console; without either the program's own name decides (see
// DaemonWrapperBase::isServiceInvocation). Exit code 0 after an orderly stop; 1 when the service could not be
// run.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "collector/service/global_objects.h"
#include "collector/service/service_startup.h"
#include "common/computer_names.h"
#include "common/network_helpers.h"
#include "platform/win32/clock.h"
#include "platform/win32/service.h"

using namespace dorvane;

namespace {

void logFrameErrors(const std::string& errors) {
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) globalDebugLog.log(1, "main", line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: the control signals are taken by the control thread only.
    win32::blockControlSignals();

    logging::loggingMode.fileLogging = false;
    logging::loggingMode.consoleOutput = false;
    const bool serviceMode = globalDaemon.isServiceInvocation(argc, argv);
    if (serviceMode) {
        logging::loggingMode.fileLogging = true;
        globalDaemon.setServiceMode(true);
    } else {
        logging::loggingMode.fileLogging = true;
        logging::loggingMode.consoleOutput = true;
        // Each console line as it is logged, also when the output goes to a pipe or a file.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        globalDaemon.setServiceMode(false);
        win32::SetConsoleCtrlHandler(&daemon::consoleCtrlHandler, true);
    }

    computerHostName = getComputerName(false);
    computerFqdn = getComputerName(true);

    // Opened here rather than in the start-up, so that the entry point's own lines are kept.
    daemon::initializeDebugLog();
    globalDebugLog.log(3, "main", "Start service now");

    if (!globalDaemon.start()) {
        const std::string errors = globalDaemon.errorText();
        std::cerr << errors;
        logFrameErrors(errors);
        globalDebugLog.close();
        return 1;
    }
    while (!globalDaemon.shutdownComplete()) win32::Sleep(500);

    if (!serviceMode) win32::SetConsoleCtrlHandler(&daemon::consoleCtrlHandler, false);
    logFrameErrors(globalDaemon.errorText());
    globalDebugLog.log(3, "main", "Shutdown complete");
    globalDebugLog.close();
    return 0;
}
