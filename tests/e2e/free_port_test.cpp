// The ports the whole-program tests pick for their collectors and peers: a port one test process picked is
// never picked by another one running beside it, until the first one ends.
#include "tests/support/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using velmora_test::claimPort;
using velmora_test::freeTcpPortOutsideEphemeralRange;

// The exit status of a child process that runs `body`, which returns its status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FreePort, APortThisProcessPickedIsRefusedToAnotherProcessAndToItsOwnSecondClaim) {
    const int port = freeTcpPortOutsideEphemeralRange();
    ASSERT_GT(port, 0);
    EXPECT_EQ(inChild([&] { return claimPort(port) ? 1 : 0; }), 0);
    EXPECT_FALSE(claimPort(port));
}

TEST(FreePort, AProcessThatEndedLeavesItsPortsToOthers) {
    int port = 0;
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_EQ(inChild([&] {
                  const int picked = freeTcpPortOutsideEphemeralRange();
                  return ::write(pipe[1], &picked, sizeof picked) == sizeof picked ? 0 : 1;
              }),
              0);
    ASSERT_EQ(::read(pipe[0], &port, sizeof port), ssize_t(sizeof port));
    ::close(pipe[0]);
    ::close(pipe[1]);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(claimPort(port));
}

}  // namespace
