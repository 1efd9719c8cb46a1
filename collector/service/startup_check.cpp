/*
 * Checks, before anything is built, whether the collector can start, and reports the outcome where
 * an operator looks. startupProblem tests the installation directory, each store path's length,
 * the settings file and the product key in that order, and stops at the first problem. The caller
 * passes that text to reportStartupProblem. defaultSettingsFile and importHint only shape the hint
 * that names the settings file to import. reportSecondCollector reports a start refused because
 * the instance lock is held.
 */
#include "collector/service/startup_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "collector/service/global_objects.h"
#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/string_helpers.h"
#include "common/win32_error_text.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/registry.h"

namespace dorvane::daemon {
namespace {

using Names = logging::DebugNames<"dorvane::daemon">;

constexpr std::string_view kCheckFunction = Names::of<"startupProblem">;

// The hint added to a missing store or product key: the command sets VELMORA_HOME to the directory
// just checked, with its trailing slashes already removed.
std::string importHint(const std::string& home) {
    return " Import the default settings with: VELMORA_HOME=" + home + " velmora-reg import " +
           defaultSettingsFile();
}

// A store whose path SQLite cannot open (the settings, or the user's store that keeps the certificate's
// password), said with the limit; "" when both fit.
std::string storePathProblem() {
    // The local-machine store is checked first, so its problem is the one reported when both paths
    // are too long.
    for (const win32::HKEY root : {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
        std::string problem = win32::registryStorePathProblem(win32::registryStorePath(root));
        if (!problem.empty()) return problem;
    }
    return std::string();
}

}  // namespace

std::string defaultSettingsFile() {
    // An installed program lives in <prefix>/sbin, its default settings in <prefix>/share/velmora.
    constexpr uint32_t kMaxPath = 4096;
    char path[kMaxPath] = {};
    const uint32_t length = win32::GetModuleFileNameA(nullptr, path, kMaxPath);
    // A length equal to the buffer size means the path was cut, so only a shorter one is used.
    // Example: a program at /opt/x/sbin/svc gives /opt/x/share/velmora/default.reg.
    if (length > 0 && length < kMaxPath) {
        const std::filesystem::path program(std::string(path, length));
        const std::filesystem::path installed =
            (program.parent_path().parent_path() / "share/velmora/default.reg").lexically_normal();
        std::error_code error;
        // The error_code overload keeps a missing or unreadable file from throwing; either case
        // falls through to the checkout path below.
        if (std::filesystem::is_regular_file(installed, error)) return installed.string();
    }
    return "packaging/default.reg";
}

std::string startupProblem() {
    std::string home = win32::velmoraHome();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    struct stat info {};
    if (::stat(home.c_str(), &info) != 0) {
        return "the installation directory " + home +
               " (VELMORA_HOME) does not exist and cannot be created: " + std::strerror(errno) + ".";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "the installation directory " + home + " (VELMORA_HOME) is not a directory.";
    }
    // Both write and search permission are needed to make files inside the directory.
    if (::access(home.c_str(), W_OK | X_OK) != 0) {
        return "the installation directory " + home +
               " (VELMORA_HOME) is not writable: " + std::strerror(errno) + ".";
    }

    // Path lengths are checked before the store is opened, so an over-long path is reported as
    // such and not as an unreadable store.
    if (std::string problem = storePathProblem(); !problem.empty()) return problem;

    const std::string store = win32::registryStorePath(win32::HKEY_LOCAL_MACHINE);
    if (::stat(store.c_str(), &info) != 0) {
        if (errno == ENOENT) return "the settings store " + store + " does not exist." + importHint(home);
        return "the settings store " + store + " cannot be read: " + std::strerror(errno) + ".";
    }
    if (S_ISDIR(info.st_mode)) return "the settings store " + store + " is a directory, not a file.";

    const std::string productKey = qstringToLocal8Bit(productRegistryKey);
    win32::HKEY key = nullptr;
    const win32::LSTATUS rc =
        win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, productKey.c_str(), 0, win32::KEY_READ, &key);
    // Only a missing key gets the import hint; any other failure is reported with the system's
    // text for its code.
    if (rc == static_cast<win32::LSTATUS>(win32::ERROR_FILE_NOT_FOUND)) {
        return "the settings store " + store + " holds no product key HKEY_LOCAL_MACHINE\\" + productKey +
               "." + importHint(home);
    }
    if (rc != 0) {
        return "the settings store " + store +
               " cannot be read: " + win32ErrorText(static_cast<uint32_t>(rc));
    }
    // The key was opened only to test it; nothing is read or written.
    win32::RegCloseKey(key);
    return std::string();
}

void reportStartupProblem(const std::string& problem) {
    globalDebugLog.logText(logging::kLogError, kCheckFunction, "The collector cannot start", problem);
    globalLogging.reportEvent(logging::EventId::StartFailed, logging::kSeverityError, {problem});
    // In console mode the report ends here, and the message tells the user to stop the process
    // with Ctrl-C.
    if (!globalDaemon.serviceMode()) {
        std::cerr << "vl_collector_svc: cannot start: " << problem
                  << "\nvl_collector_svc: waiting for the stop (Ctrl-C).\n";
        return;
    }
    // A service manager restarts a failed service as its policy says; waiting for a stop would show a
    // running service that does nothing.
    globalDaemon.setStartFailure(kStartFailedExitCode, "The collector could not start: " + problem);
    if (::isatty(STDERR_FILENO) == 1) std::cerr << "vl_collector_svc: cannot start: " << problem << "\n";
}

void reportSecondCollector(const InstanceLock& lock) {
    // A holder of 0 or less is shown as "unknown" in both the event and the console line.
    const std::string holder = lock.holder > 0 ? std::to_string(lock.holder) : std::string("unknown");
    globalLogging.reportEvent(logging::EventId::SecondCollector, logging::kSeverityError,
                              {lock.home, holder, lock.path});
    std::cerr << "vl_collector_svc: another collector (process " << holder
              << ") is running on VELMORA_HOME=" << lock.home << " (it holds " << lock.path
              << "); this one stops.\n";
}

}  // namespace dorvane::daemon
