// qWAVE flows on Linux sockets: the marks a flow sets, the values it puts back, and its errors.
#include "platform/win32/qos.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <unistd.h>

namespace win32 {
namespace {

// Reads an int socket option. A failed getsockopt is reported by the EXPECT and leaves the
// starting value of -1.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// Each test gets a version 1.0 QOS handle, a fresh UDP socket and a loopback destination on port
// 9. TearDown closes the handle only while handle_ is still set.
class QosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QOS_VERSION version{1, 0};
        ASSERT_TRUE(QOSCreateHandle(&version, &handle_));
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(9);
        destination_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    void TearDown() override {
        if (handle_) QOSCloseHandle(handle_);
        ::close(fd_);
    }
    const sockaddr* destination() const { return reinterpret_cast<const sockaddr*>(&destination_); }
    HANDLE handle_ = nullptr;
    int fd_ = -1;
    sockaddr_in destination_{};
};

TEST_F(QosTest, TrafficTypesMarkAsWindowsDoesAndLeavingRestores) {
    const int ecn = 0x01, earlierPriority = 3;
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_TOS, &ecn, sizeof ecn), 0);
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_PRIORITY, &earlierPriority, sizeof earlierPriority), 0);
    struct Row {
        int32_t type;
        int tos;
        int priority;
    };
    // The ECN bits of the socket stay; priorities above 6 need CAP_NET_ADMIN, so 7 may stay unset.
    const Row rows[] = {{QOSTrafficTypeBestEffort, 0x01, 0},      {QOSTrafficTypeBackground, 0x21, 2},
                        {QOSTrafficTypeExcellentEffort, 0xA1, 5}, {QOSTrafficTypeAudioVideo, 0xA1, 5},
                        {QOSTrafficTypeVoice, 0xE1, 7},           {QOSTrafficTypeControl, 0xE1, 7}};
    // Each row adds the socket to a new flow and checks the marks, then removes the socket and
    // checks that the earlier TOS and priority come back. The TOS holds the DSCP shifted left by
    // two, with the socket's ECN bit 0x01 kept: 0x21 is DSCP 8, 0xA1 is DSCP 40 and 0xE1 is DSCP
    // 56.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        QOS_FLOWID flow = 0;
        ASSERT_TRUE(
            QOSAddSocketToFlow(handle_, SOCKET(fd_), destination(), row.type, QOS_NON_ADAPTIVE_FLOW, &flow));
        EXPECT_NE(flow, 0u);
        EXPECT_EQ(option(fd_, IPPROTO_IP, IP_TOS), row.tos);
        const int priority = option(fd_, SOL_SOCKET, SO_PRIORITY);
        // Only priorities up to 6 are certain to be set; for 7 the earlier value of 3 also passes.
        if (row.priority <= 6)
            EXPECT_EQ(priority, row.priority);
        else
            EXPECT_TRUE(priority == row.priority || priority == earlierPriority) << priority;
        // Removing the only socket ends the flow and restores the TOS of 0x01 and the priority of
        // 3 set before the loop.
        ASSERT_TRUE(QOSRemoveSocketFromFlow(handle_, SOCKET(fd_), flow, 0));
        EXPECT_EQ(option(fd_, IPPROTO_IP, IP_TOS), ecn);
        EXPECT_EQ(option(fd_, SOL_SOCKET, SO_PRIORITY), earlierPriority);
        EXPECT_FALSE(QOSRemoveSocketFromFlow(handle_, SOCKET(fd_), flow, 0));  // the flow ended with it
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
}

TEST_F(QosTest, ExplicitDscpAndTrafficTypeChangesReachEverySocketOfTheFlow) {
    const int second = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QOS_FLOWID flow = 0;
    ASSERT_TRUE(QOSAddSocketToFlow(handle_, SOCKET(fd_), destination(), QOSTrafficTypeBackground,
                                   QOS_NON_ADAPTIVE_FLOW, &flow));
    // A nonzero flow id passed in joins that flow instead of making a new one, so same comes back
    // unchanged.
    QOS_FLOWID same = flow;
    ASSERT_TRUE(QOSAddSocketToFlow(handle_, SOCKET(second), destination(), QOSTrafficTypeBackground,
                                   QOS_NON_ADAPTIVE_FLOW, &same));
    EXPECT_EQ(same, flow);
    uint32_t dscp = 46;  // expedited forwarding
    // Setting the DSCP on the flow rewrites both sockets: 46 << 2 is 184.
    ASSERT_TRUE(QOSSetFlow(handle_, flow, QOSSetOutgoingDSCPValue, sizeof dscp, &dscp, 0, nullptr));
    EXPECT_EQ(option(fd_, IPPROTO_IP, IP_TOS), 46 << 2);
    EXPECT_EQ(option(second, IPPROTO_IP, IP_TOS), 46 << 2);
    int32_t type = QOSTrafficTypeExcellentEffort;
    ASSERT_TRUE(QOSSetFlow(handle_, flow, QOSSetTrafficType, sizeof type, &type, 0, nullptr));
    // A new traffic type replaces the explicit DSCP. ExcellentEffort gives DSCP 40 (0x28), as in
    // the earlier table without the ECN bit.
    EXPECT_EQ(option(second, IPPROTO_IP, IP_TOS), 0x28 << 2);

    // Closing the handle ends the flow and puts both sockets back.
    ASSERT_TRUE(QOSCloseHandle(handle_));
    // Cleared so that TearDown does not close the handle a second time.
    handle_ = nullptr;
    EXPECT_EQ(option(fd_, IPPROTO_IP, IP_TOS), 0);
    EXPECT_EQ(option(second, IPPROTO_IP, IP_TOS), 0);
    ::close(second);
}

TEST_F(QosTest, Ipv6SocketsCarryTheMarkInTheTrafficClass) {
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Machines without IPv6 fail the socket call, and the test is skipped.
    if (fd6 < 0) GTEST_SKIP() << "no IPv6 on this machine";
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    to.sin6_addr = in6addr_loopback;
    QOS_FLOWID flow = 0;
    ASSERT_TRUE(QOSAddSocketToFlow(handle_, SOCKET(fd6), reinterpret_cast<sockaddr*>(&to),
                                   QOSTrafficTypeVoice, QOS_NON_ADAPTIVE_FLOW, &flow));
    // On IPv6 the mark goes into IPV6_TCLASS, and Voice gives DSCP 56 as it does on IPv4.
    EXPECT_EQ(option(fd6, IPPROTO_IPV6, IPV6_TCLASS), 0x38 << 2);
    ASSERT_TRUE(QOSRemoveSocketFromFlow(handle_, 0, flow, 0));  // no socket: the whole flow
    EXPECT_EQ(option(fd6, IPPROTO_IPV6, IPV6_TCLASS), 0);
    ::close(fd6);
}

TEST_F(QosTest, Errors) {
    QOS_VERSION wrong{2, 0};
    HANDLE other = nullptr;
    EXPECT_FALSE(QOSCreateHandle(&wrong, &other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    QOS_FLOWID flow = 0;
    // The value 7 was never returned by QOSCreateHandle, so it is not a handle.
    EXPECT_FALSE(
        QOSAddSocketToFlow(reinterpret_cast<HANDLE>(uintptr_t(7)), SOCKET(fd_), destination(), 1, 0, &flow));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Duplicating and then closing leaves a descriptor number that no longer names an open socket.
    const int closed = ::dup(fd_);
    ::close(closed);
    EXPECT_FALSE(QOSAddSocketToFlow(handle_, SOCKET(closed), destination(), 1, 0, &flow));
    EXPECT_EQ(GetLastError(), WSAENOTSOCK);
    EXPECT_FALSE(QOSAddSocketToFlow(handle_, SOCKET(fd_), nullptr, 1, 0, &flow));  // unconnected, no address
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(QOSAddSocketToFlow(handle_, SOCKET(fd_), destination(), 6, 0, &flow));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A nonzero flow id asks to join that flow, and no flow 99 exists.
    flow = 99;
    EXPECT_FALSE(QOSAddSocketToFlow(handle_, SOCKET(fd_), destination(), 1, QOS_NON_ADAPTIVE_FLOW, &flow));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    flow = 0;
    ASSERT_TRUE(QOSAddSocketToFlow(handle_, SOCKET(fd_), destination(), 1, 0, &flow));
    uint32_t dscp = 64;
    // DSCP is a six-bit field, so 64 is one past the largest value, 63.
    EXPECT_FALSE(QOSSetFlow(handle_, flow, QOSSetOutgoingDSCPValue, sizeof dscp, &dscp, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(option(fd_, IPPROTO_IP, IP_TOS), 0x08 << 2);  // a refused value changes nothing
    QOS_FLOWID again = 0;
    EXPECT_FALSE(QOSAddSocketToFlow(handle_, SOCKET(fd_), destination(), 1, 0, &again));  // one flow a socket
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE closedHandle = handle_;
    ASSERT_TRUE(QOSCloseHandle(handle_));
    handle_ = nullptr;
    // The handle was already closed, so a second close fails.
    EXPECT_FALSE(QOSCloseHandle(closedHandle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace win32
