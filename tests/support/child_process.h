#pragma once
// Process tests start the real programs: wait for a condition with a bound, spawn a program with extra
// environment entries and its output in files, wait for it to be ready while it still runs, wait for it to
// end (killing it when it does not), or run a command and take its output; supportScript() finds the helper
// scripts kept beside this header.
// The child gets the test's environment without NOTIFY_SOCKET, so only what the test passes in `extraEnv`
// decides whom it notifies; a VELMORA_HOME in `extraEnv` replaces the test's own (a child given none keeps
// the test's, which the test command points at a folder that cannot be created).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/source_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace velmora_test {

// True as soon as `condition` holds; false when it still does not after `seconds`.
inline bool waitFor(const std::function<bool()>& condition, int seconds = 30) {
    return waitUntil(condition, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
}

// Runs args[0] with its arguments, stdin from /dev/null, stdout and stderr to the files, in
// `workingDirectory` (the test's own when empty); its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                   const std::string& out, const std::string& err, const std::string& workingDirectory = "") {
    std::vector<std::string> env = extraEnv;
    bool homeGiven = false;
    for (const auto& entry : extraEnv) homeGiven = homeGiven || entry.rfind("VELMORA_HOME=", 0) == 0;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
        if (homeGiven && entry.rfind("VELMORA_HOME=", 0) == 0) continue;
        env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// True once `ready` holds while the child `pid` runs; false when it does not within `seconds`, and also when
// the child ends first (it is reaped and `pid` becomes -1), so a server that fails to start is not waited
// for.
inline bool waitWhileRunning(pid_t& pid, const std::function<bool()>& ready, int seconds) {
    const bool done = pid > 0 && waitFor(
                                     [&] {
                                         if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                                             pid = -1;
                                             return true;
                                         }
                                         return ready();
                                     },
                                     seconds);
    return done && pid > 0;
}

// The path of a helper script in tests/support (source_dir.h: found also by a test started by hand).
inline std::string supportScript(const std::string& name) { return sourcePath("tests/support/" + name); }

// Waits for the process to end: its exit code, 128 + the signal that ended it, or -1 (after killing it)
// when it does not end within `seconds`.
inline int waitExit(pid_t pid, int seconds = 60) {
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `command` through the shell and answers what it wrote to its standard output (empty when it does not
// start); the command adds "2>&1" where its errors matter.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char block[4096];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
    ::pclose(pipe);
    return out;
}

}  // namespace velmora_test
