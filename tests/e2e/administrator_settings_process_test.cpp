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
    struct Admission {
        const char* source;
        bool admitted;
    };
    // Each source is served (its authentication succeeds) or refused (closed before its handshake).
    void expectAdmissions(const std::vector<Admission>& cases) {
        for (const Admission& c : cases) {
            SCOPED_TRACE(c.source);
            const std::string out = authenticateFrom(c.source);
            if (c.admitted) {
                EXPECT_EQ(out, kAdmitted) << readFile(dir_.file("py.err"));
            } else {
                EXPECT_EQ(out.rfind("handshake-failed", 0), 0u) << out;
            }
        }
    }
};

// A root and an intermediate CA (P-256) and under the intermediate the collector's certificate (RSA 2048, as
// the TLS layer keeps its keys). Two PFX files with the certificate and its key: "inter.pfx" carries the
// intermediate, "chain.pfx" the intermediate and the root.
const char* const kMakePki =
    "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext && "
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
    "-subj '/CN=Velmora Admin Root' -keyout root.key -out root.pem "
    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
    "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
    "-subj '/CN=Velmora Admin Intermediate' -keyout inter.key -out inter.csr && "
    "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile ca.ext "
    "-out inter.pem && "
    "openssl req -new -newkey rsa:2048 -nodes -subj /CN=collector -keyout leaf.key -out leaf.csr && "
    "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 -out leaf.pem && "
    "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile inter.pem -out inter.pfx "
    "-passout pass:pfx-password && "
    "cat inter.pem root.pem > cas.pem && "
    "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile cas.pem -out chain.pfx "
    "-passout pass:pfx-password";

// "secure_certificate_file" names a PFX that carries the CA that issued the certificate, and the agent trusts
// only the root: the listener sends its certificate and the intermediate (never the root, whether the PFX
// holds it or not), so the agent verifies the chain and authenticates.
TEST_F(AdministratorSettingsProcess, APfxWithItsIntermediateIsVerifiedByAnAgentTrustingOnlyTheRoot) {
    ASSERT_EQ(shell("pki", kMakePki), 0) << readFile(dir_.file("pki.err"));
    pem_ = dir_.file("root.pem");
    ASSERT_EQ(reg({"add", kCollector, "/v", "secure_certificate_file", "/d", dir_.file("inter.pfx"), "/f"}),
              0);
    ASSERT_EQ(reg({"add", "HKCU\\Software\\dorvanesoft\\velmora\\collector", "/v", "ssl_certificate_password",
                   "/d", "pfx-password", "/f"}),
              0);
    startCollector();
    EXPECT_FALSE(contains(eventLog(), "\"id\":103")) << eventLog();  // the configured certificate is used

    for (const char* pfx : {"inter.pfx", "chain.pfx"}) {
        SCOPED_TRACE(pfx);
        if (std::string(pfx) == "chain.pfx") {
            ASSERT_EQ(reg({"add", kCollector, "/v", "secure_certificate_file", "/d", dir_.file(pfx), "/f"}),
                      0);
            raiseTrigger();
            ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") == 2; })) << eventLog();
        }
        EXPECT_EQ(pythonAgent({kLine, "recv:13"}, false), kAdmitted) << readFile(dir_.file("py.err"));

        const std::string port = std::to_string(port_);
        EXPECT_EQ(shell("s_client", "openssl s_client -connect 127.0.0.1:" + port +
                                        " -CAfile root.pem -verify_return_error -showcerts </dev/null"),
                  0)
            << readFile(dir_.file("s_client.err"));
        const std::string shown = readFile(dir_.file("s_client.out"));
        EXPECT_TRUE(contains(shown, "Verify return code: 0 (ok)")) << shown;
        EXPECT_EQ(countOf(shown, "-----BEGIN CERTIFICATE-----"), 2u) << shown;
        EXPECT_TRUE(contains(shown, "1 s:CN = Velmora Admin Intermediate")) << shown;
        EXPECT_FALSE(contains(shown, "2 s:")) << shown;
    }
    EXPECT_EQ(countOf(eventLog(), "\"id\":111"), 0u) << eventLog();
    EXPECT_EQ(stopCollector(), 0);
}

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
    expectAdmissions({{"127.0.1.7", true},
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
    expectAdmissions({{"127.0.4.9", false}, {"127.0.5.9", false}, {"127.0.3.9", true}, {"127.0.1.7", true}});
    EXPECT_EQ(stopCollector(), 0);
}

// An entry that names no network ("1.2.3.4.5/8") in either list, with both listeners running: the debug log
// says so once per reading of the settings, however many listeners take them, and the valid entries beside
// it work. The second reading (a change of the blocked networks) says it once more.
TEST_F(AdministratorSettingsProcess, AnInvalidNetworkIsLoggedOncePerReadingOfTheSettings) {
    const int plainPort = velmora_test::freeTcpPortOutsideEphemeralRange();
    const std::string blockedKey = std::string(kCollector) + "\\ipnetworks_blocked";
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"plain_enable\"=dword:00000001\n\"plain_port\"=dword:" +
        regDword(plainPort) +
        "\n\"allow_all_ip_networks\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks]\n"
        "\"typo\"=\"1.2.3.4.5/8\"\n\"loopback\"=\"127.0.0.0/8\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks_blocked]\n"
        "\"typo\"=\"1.2.3.4.5/8\"\n\"nine\"=\"127.0.9.0/24\"\n");
    startCollector();
    // Both listeners listen (the first one's event 112 ends startCollector's wait).
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":112") >= 2; })) << eventLog();
    takeCertificate();  // from 127.0.0.1, which every filter admits
    expectAdmissions({{"127.0.9.7", false}, {"127.0.8.7", true}});

    const size_t applied = countOf(eventLog(), "\"id\":100");
    ASSERT_EQ(reg({"add", blockedKey, "/v", "nine", "/d", "127.0.10.0/24", "/f"}), 0)
        << readFile(dir_.file("reg.err"));
    raiseTrigger();
    // Both listeners have taken the second reading once the change is applied.
    ASSERT_TRUE(waitFor([&] { return countOf(eventLog(), "\"id\":100") > applied; })) << eventLog();
    expectAdmissions({{"127.0.9.7", true}, {"127.0.10.7", false}});
    EXPECT_EQ(stopCollector(), 0);

    const std::string log = debugLog();
    EXPECT_EQ(countOf(log, "] Invalid allowed network skipped: 1.2.3.4.5/8\n"), 2u) << log;
    EXPECT_EQ(countOf(log, "] Invalid blocked network skipped: 1.2.3.4.5/8\n"), 2u) << log;
}

// A network's address may leave out its low parts, which are then 0: blocked "127.66.5/24" refuses
// 127.66.5.0/24 exactly as "127.66.5.0/24" written in full does, and serves 127.66.6.7; allowed "127.67/16"
// with allow-all off admits 127.67.0.0/16 and nothing else.
TEST_F(AdministratorSettingsProcess, ANetworkAddressWithFewerThanFourPartsEndsInZeroBytes) {
    const std::string blockedKey = std::string(kCollector) + "\\ipnetworks_blocked";
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks_blocked]\n"
        "\"short\"=\"127.66.5/24\"\n");
    startCollector();
    takeCertificate();  // from 127.0.0.1, which every filter admits
    expectAdmissions({{"127.66.5.7", false}, {"127.66.6.7", true}});

    // The same network written in full. Each change is in force once the address it concerns changes sides.
    ASSERT_EQ(reg({"delete", blockedKey, "/f"}), 0) << readFile(dir_.file("reg.err"));
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return authenticateFrom("127.66.5.7") == kAdmitted; })) << debugLog();
    ASSERT_EQ(reg({"add", blockedKey, "/v", "full", "/d", "127.66.5.0/24", "/f"}), 0)
        << readFile(dir_.file("reg.err"));
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return authenticateFrom("127.66.5.7") != kAdmitted; })) << debugLog();
    expectAdmissions({{"127.66.5.7", false}, {"127.66.5.200", false}, {"127.66.6.7", true}});

    // An allowed network of two parts.
    ASSERT_EQ(reg({"delete", blockedKey, "/f"}), 0) << readFile(dir_.file("reg.err"));
    importReg(
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
        "\"allow_all_ip_networks\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks]\n"
        "\"short\"=\"127.67/16\"\n");
    raiseTrigger();
    ASSERT_TRUE(waitFor([&] { return authenticateFrom("127.66.6.7") != kAdmitted; })) << debugLog();
    expectAdmissions(
        {{"127.67.0.9", true}, {"127.67.200.1", true}, {"127.68.0.9", false}, {"127.66.5.7", false}});
    EXPECT_EQ(stopCollector(), 0);
}

}  // namespace
