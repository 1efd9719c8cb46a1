// Every test program links this in front of the C library's kill(2). A test that lost its child's pid (a failed
// start leaves -1, a fixture never set it: 0) must not signal its process group or, as root, every process on
// the machine: kill(-1, SIGKILL) ends the whole test host, other test runs and sessions with it. Such a call
// fails with EINVAL and says so; a signal to one process goes through unchanged.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern "C" int kill(pid_t pid, int sig) {
    if (pid <= 0) {
        std::fprintf(stderr, "test guard: kill(%d, %d) refused: a test signals only a process it started\n",
                     static_cast<int>(pid), sig);
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_kill, pid, sig));
}
