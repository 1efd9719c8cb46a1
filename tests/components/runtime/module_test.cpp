/*
 * Tests the reference-counted start and stop of per-kind runtime modules. staticInit and
 * staticDestroy count users, so only the first user starts a module and only the last stops it,
 * which registers and unregisters the window classes its sockets use. Class registration is probed
 * by creating a window. The counters are compared with values read at the start of each test, so
 * earlier starts do not matter. The bound system functions are checked on a started module and on
 * one that never bound anything.
 */
#include "components/runtime/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/win32/window.h"
#include "platform/win32/winsock.h"

namespace dorvane::components {
namespace {

bool classRegistered(const char* name) {
    // Creating a window succeeds only while its class is registered, and the window is destroyed
    // at once, so the probe leaves nothing behind.
    win32::HWND w = win32::CreateWindowExA(0, name, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!w) return false;
    win32::DestroyWindow(w);
    return true;
}

// Gives the position of a name in the crypt32 name table, or -1 when the name is absent.
int crypt32Slot(const char* name) {
    for (int i = 0; i < kCrypt32Slots; ++i)
        if (std::strcmp(kCrypt32Names[i], name) == 0) return i;
    return -1;
}

TEST(Module, ThreeUsersStartOnceAndStopOnce) {
    Module& m = module(ComponentKind::MX);
    // module() returns a reference whose counters carry over between tests, so these tests compare
    // against a baseline instead of zero.
    const int32_t startups = m.startups;
    const int32_t shutdowns = m.shutdowns;
    staticInit(m, nullptr);
    staticInit(m, nullptr);
    staticInit(m, nullptr);
    EXPECT_EQ(m.startups, startups + 1);
    EXPECT_TRUE(classRegistered(kPlainSocketWindowClass));
    staticDestroy(m);
    staticDestroy(m);
    EXPECT_EQ(m.shutdowns, shutdowns);
    EXPECT_TRUE(classRegistered(kPlainSocketWindowClass));  // the third user still holds the module
    staticDestroy(m);
    EXPECT_EQ(m.shutdowns, shutdowns + 1);
    EXPECT_FALSE(classRegistered(kPlainSocketWindowClass));
    staticDestroy(m);  // no user left: nothing happens
    EXPECT_EQ(m.shutdowns, shutdowns + 1);
}

TEST(Module, CountedFromSeveralThreads) {
    Module& m = module(ComponentKind::IPInfo);
    const int32_t startups = m.startups;
    const int32_t shutdowns = m.shutdowns;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> users;
        for (int i = 0; i < 3; ++i) users.emplace_back([&m] { staticInit(m, nullptr); });
        for (auto& t : users) t.join();
        // The joins make the count final before it is checked. Twenty rounds must give exactly
        // twenty startups and shutdowns, so no concurrent start or stop may be lost or counted
        // twice.
        EXPECT_EQ(m.users, 3);
        users.clear();
        for (int i = 0; i < 3; ++i) users.emplace_back([&m] { staticDestroy(m); });
        for (auto& t : users) t.join();
        EXPECT_EQ(m.users, 0);
    }
    EXPECT_EQ(m.startups, startups + 20);
    EXPECT_EQ(m.shutdowns, shutdowns + 20);
}

TEST(Module, SharedClassOutlivesOneModule) {
    Module& daemonS = module(ComponentKind::IPDaemonS);
    Module& certMgr = module(ComponentKind::CertMgr);
    staticInit(daemonS, nullptr);
    staticInit(certMgr, nullptr);
    staticDestroy(certMgr);
    // Both kinds share the SSL socket class, so it stays registered until the last of the two
    // modules stops.
    EXPECT_TRUE(classRegistered(kSslSocketWindowClass));
    staticDestroy(daemonS);
    EXPECT_FALSE(classRegistered(kSslSocketWindowClass));
}

TEST(Module, BindingsAndNeutralValues) {
    Module& m = module(ComponentKind::IPDaemon);
    staticInit(m, nullptr);
    EXPECT_EQ(m.winsockStatus, 0);
    // Startup asks for Winsock 2.2 and records a zero status.
    EXPECT_EQ(m.winsockVersion, win32::MAKEWORD(2, 2));
    EXPECT_NE(m.getAddrInfo, nullptr);
    EXPECT_NE(m.freeAddrInfo, nullptr);
    EXPECT_NE(m.getNameInfo, nullptr);
    // This crypt32 slot stays null after startup, even though the address functions above are
    // bound.
    EXPECT_EQ(m.crypt32[crypt32Slot("CryptAcquireContextU")], nullptr);
    // The security interface's table was copied: AcquireCredentialsHandleA (entry 3) is there.
    EXPECT_NE(m.securityTable[3], nullptr);

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    char buffer[60];
    // The numeric host form of the IPv6 loopback is "::1".
    EXPECT_STREQ(boundNumericHost(&m, &address, buffer), "::1");
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // AI_NUMERICHOST keeps the lookup off the network. A result of 0 is success, and the list it
    // fills is released through the bound free function.
    EXPECT_EQ(boundGetAddrInfo(&m, "::1", &hints, &list), 0);
    boundFreeAddrInfo(&m, list);
    staticDestroy(m);

    // Without bindings: the neutral values.
    Module unbound{ComponentKind::IPDaemon, "x", kPlainSocketWindowClass, false};
    // A stale text in the buffer shows that the unbound call writes an empty string rather than
    // leaving the buffer alone.
    std::strcpy(buffer, "stale");
    EXPECT_STREQ(boundNumericHost(&unbound, &address, buffer), "");
    // Unbound, the lookup returns -1.
    EXPECT_EQ(boundGetAddrInfo(&unbound, "::1", &hints, &list), -1);
    boundFreeAddrInfo(&unbound, nullptr);

    // A module started again binds again.
    staticInit(m, nullptr);
    // After a full stop, a new first user binds the functions again, and the crypt32 slot is again
    // left null.
    EXPECT_NE(m.getAddrInfo, nullptr);
    EXPECT_EQ(m.crypt32[crypt32Slot("CryptAcquireContextU")], nullptr);
    staticDestroy(m);
}

}  // namespace
}  // namespace dorvane::components
