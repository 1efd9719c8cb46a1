// The raw-frame path on the real packet-capture layer: inside a network namespace of its own, a UDP port
// with a forced source address sends through libpcap over a veth pair, and a receiver in the peer namespace
// (Python on a packet socket, with its own checksum arithmetic) sees the forged source, the ports, the
// payload and valid IP and UDP checksums. Needs root for the namespaces and the raw socket; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "components/net/udp_port.h"
#include "components/runtime/config_request.h"
#include "tests/components/net/net_test_support.h"
#include "tests/components/net/raw_port.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace dorvane::components {
namespace {

constexpr const char* kSenderAddress = "10.77.0.1";
constexpr const char* kReceiverAddress = "10.77.0.2";
constexpr const char* kForgedSource = "10.77.0.99";
constexpr int kReceiverPort = 9999;
constexpr const char* kPayload = "raw frame payload";

using test::RawPort;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces joined by a veth pair, removed again whatever happens (the pair goes with them).
class Namespaces {
  public:
    Namespaces() {
        const std::string id = std::to_string(::getpid());
        sender_ = "velmora-raw-a-" + id;
        receiver_ = "velmora-raw-b-" + id;
        senderLink_ = "vra" + id;
        receiverLink_ = "vrb" + id;
        ok_ = run("ip netns add " + sender_) == 0;
        ok_ = ok_ && run("ip netns add " + receiver_) == 0;
        const std::string a = "ip -n " + sender_ + " ", b = "ip -n " + receiver_ + " ";
        for (const std::string& step :
             {"ip link add " + senderLink_ + " type veth peer name " + receiverLink_,
              "ip link set " + senderLink_ + " netns " + sender_,
              "ip link set " + receiverLink_ + " netns " + receiver_,
              a + "addr add " + kSenderAddress + "/24 dev " + senderLink_,
              b + "addr add " + kReceiverAddress + "/24 dev " + receiverLink_, a + "link set lo up",
              a + "link set " + senderLink_ + " up", b + "link set lo up",
              b + "link set " + receiverLink_ + " up", a + "route add default via " + kReceiverAddress})
            ok_ = ok_ && run(step) == 0;
    }
    ~Namespaces() {
        run("ip netns del " + sender_);
        run("ip netns del " + receiver_);
        run("ip link del " + senderLink_);  // when it never moved
    }
    bool ok() const { return ok_; }
    std::string sender_, receiver_, senderLink_, receiverLink_;

  private:
    bool ok_ = false;
};

// Runs inside the sender's namespace (started by the test below through `ip netns exec`): sends one datagram
// with the forged source and reports the local port it was bound to.
TEST(RawFrameNamespace, DISABLED_SendFromInsideTheNamespace) {
    const char* report = std::getenv("VELMORA_RAW_FRAME_REPORT");
    ASSERT_NE(report, nullptr);
    test::ModuleScope module;
    RawPort port;
    ASSERT_EQ(port.setRemoteHost(kReceiverAddress), 0);
    ASSERT_EQ(port.setRemotePort(kReceiverPort), 0);
    ASSERT_EQ(port.setActive(true), 0);
    ASSERT_EQ(port.config(std::string("SourceIPAddress=") + kForgedSource), 0);
    ASSERT_EQ(port.send(kPayload, int32_t(std::strlen(kPayload))), 0) << port.lastErrorText();
    std::ofstream(report) << port.boundPort() << "\n";
}

TEST(RawFrameNamespace, ForgedSourceArrivesWithValidChecksums) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, veth pairs and raw sockets";
    Namespaces net;
    if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces here (no CAP_SYS_ADMIN or no iproute2)";
    velmora_test::TempDir dir;
    const pid_t receiver =
        velmora_test::spawn({"/usr/sbin/ip", "netns", "exec", net.receiver_, "/usr/bin/python3",
                             velmora_test::supportScript("raw_frame_receiver.py"), net.receiverLink_,
                             std::to_string(kReceiverPort), dir.file("ready"), dir.file("result")},
                            {}, dir.file("receiver.out"), dir.file("receiver.err"));
    ASSERT_GT(receiver, 0);
    pid_t waiting = receiver;
    ASSERT_TRUE(velmora_test::waitWhileRunning(
        waiting, [&] { return std::ifstream(dir.file("ready")).good(); }, 20))
        << std::ifstream(dir.file("receiver.err")).rdbuf();

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const pid_t sender = velmora_test::spawn(
        {"/usr/sbin/ip", "netns", "exec", net.sender_, self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=RawFrameNamespace.DISABLED_SendFromInsideTheNamespace"},
        {"VELMORA_RAW_FRAME_REPORT=" + dir.file("port")}, dir.file("sender.out"), dir.file("sender.err"));
    ASSERT_GT(sender, 0);
    EXPECT_EQ(velmora_test::waitExit(sender, 60), 0) << std::ifstream(dir.file("sender.out")).rdbuf();
    EXPECT_EQ(velmora_test::waitExit(receiver, 30), 0) << std::ifstream(dir.file("receiver.err")).rdbuf();

    int sourcePort = 0;
    std::ifstream(dir.file("port")) >> sourcePort;
    std::string source, payload;
    int sport = -1, dport = -1, ipOk = 0, udpOk = 0;
    std::ifstream(dir.file("result")) >> source >> sport >> dport >> payload >> ipOk >> udpOk;
    std::string expectedPayload;
    for (const char* c = kPayload; *c; ++c) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(*c));
        expectedPayload += two;
    }
    EXPECT_EQ(source, kForgedSource);
    EXPECT_NE(sourcePort, 0);
    EXPECT_EQ(sport, sourcePort);
    EXPECT_EQ(dport, kReceiverPort);
    EXPECT_EQ(payload, expectedPayload);
    EXPECT_EQ(ipOk, 1);
    EXPECT_EQ(udpOk, 1);
}

}  // namespace
}  // namespace dorvane::components
