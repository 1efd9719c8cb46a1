// Certificates and networks as an administrator sets them on a running collector: vl_collector_svc with its
// own VELMORA_HOME and registry, the TLS listener on a free port, and agents that share no code with the
// collector's TLS (Python's ssl module and `openssl s_client`), connecting from loopback addresses of their
// own where the address matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/collector_process.h"

namespace {

using namespace velmora_e2e;

const std::string kUuid = "5e1a0001-aaaa-4bbb-8ccc-000000000127";
const std::string kLine = "send:" + hex("e2e-host:" + kUuid + ":" + std::string(64, 's'));
const std::string kAdmitted = "connected TLSv1.2\nrecv " + hex("AUTH_SUCCESS\n") + "\n";

class AdministratorSettingsProcess : public CollectorProcess {
  protected:
    void SetUp() override { configureTlsListenerHome(); }

    // The shell `command` run in the test's folder; its exit code (output in `name`.out and `name`.err).
    int shell(const std::string& name, const std::string& command) {
        const pid_t pid = spawn({"/bin/sh", "-c", "cd " + dir_.path().string() + " && " + command}, {},
                                dir_.file(name + ".out"), dir_.file(name + ".err"));
        return pid > 0 ? waitExit(pid) : -1;
    }
    // The Python agent's authentication from `source` (a loopback address): its output.
    std::string authenticateFrom(const std::string& source) {
        return pythonAgent({"--source=" + source, kLine, "recv:13"}, false);
    }
};

// Networks whose prefix is 0 or above 32 count as /24, allowed and blocked alike; an entry whose address is
// no IPv4 address stays out. Allowed "127.0.1.0/0" and "127.0.2.0/33" with allow-all off admit 127.0.1.7 and
// 127.0.2.9 and refuse 127.0.3.9 and what lies outside those /24 networks; blocked "127.0.4.0/0" and
// "127.0.5.0/99" with allow-all on refuse their /24 networks and admit the rest.
TEST_F(AdministratorSettingsProcess, APrefixOf0OrAbove32CountsAs24ForAllowedAndBlockedNetworks) {
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"allow_all_ip_networks\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks]\n"
        "\"zero\"=\"127.0.1.0/0\"\n\"wide\"=\"127.0.2.0/33\"\n\"typo\"=\"127.0.7.x/24\"\n");
    startCollector();
    takeCertificate();  // from 127.0.0.1, which every filter admits
    struct Case {
        const char* source;
        bool admitted;
    };
    const auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.source);
            const std::string out = authenticateFrom(c.source);
            if (c.admitted) {
                EXPECT_EQ(out, kAdmitted) << readFile(dir_.file("py.err"));
            } else {
                EXPECT_EQ(out.rfind("handshake-failed", 0), 0u) << out;
            }
        }
    };
    check({{"127.0.1.7", true},
           {"127.0.2.9", true},
           {"127.0.3.9", false},
           {"127.0.7.9", false},
           {"127.1.1.7", false}});

    ASSERT_EQ(reg({"delete", std::string(kCollector) + "\\ipnetworks", "/f"}), 0)
        << readFile(dir_.file("reg.err"));
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"allow_all_ip_networks\"=dword:00000001\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks_blocked]\n"
        "\"zero\"=\"127.0.4.0/0\"\n\"wide\"=\"127.0.5.0/99\"\n");
    raiseTrigger();
    // The change is in force once allow-all admits an address that the allowed networks refused.
    ASSERT_TRUE(waitFor([&] { return authenticateFrom("127.0.6.9") == kAdmitted; })) << debugLog();
    check({{"127.0.4.9", false}, {"127.0.5.9", false}, {"127.0.3.9", true}, {"127.0.1.7", true}});
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
