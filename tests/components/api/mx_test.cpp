// The MX component through its exports and wrapper, against a scripted DNS responder in Python (one mode per
// case: rcodes, CNAME only, forged and malformed answers) and once against dnsmasq.
#include "components/api/mx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/net/mx_component.h"
#include "platform/win32/iphlp.h"
#include "tests/components/net/net_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dns_server.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"
#include "tools/velmora-reg/reg_tool.h"

namespace dorvane::components::api {
namespace {

// The Python responder of one mode, on 127.0.0.1 and a free port; stopped by its id.
class Responder {
  public:
    // Starts the responder script with the port file, the query log and the mode as arguments,
    // waits until the port file exists, then reads the port from it. If the script never writes
    // that file, both expectations fail and port_ stays 0.
    explicit Responder(const std::string& mode) {
        const std::string script = velmora_test::sourcePath("tests/components/api/mx_responder.py");
        pid_ =
            velmora_test::spawn({"/usr/bin/python3", script, dir_.file("port"), dir_.file("queries"), mode},
                                {}, dir_.file("out"), dir_.file("err"));
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(velmora_test::waitFor([&] { return std::ifstream(dir_.file("port")).good(); }, 20))
            << "the responder did not start";
        std::ifstream(dir_.file("port")) >> port_;
    }
    // Only a responder that was spawned is signalled and reaped, so each case's child is gone
    // before the next case's responder starts.
    ~Responder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The queries received so far, as hex text.
    std::vector<std::string> queries() const {
        // The log is reread on every call, one entry per line, so the count grows as the responder
        // receives queries; callers poll it to see whether a query has gone out.
        std::vector<std::string> out;
        std::ifstream log(dir_.file("queries"));
        for (std::string line; std::getline(log, line);) out.push_back(line);
        return out;
    }

  private:
    velmora_test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Copies the fields of one Response event so tests can check them after the event has returned.
struct Response {
    int32_t requestId;
    std::string domain, mailServer;
    int32_t preference, ttl, statusCode;
    std::string description;
    int32_t authoritative;
};

// Records every Error and Response event in the order they fire, so a test reads the outcome of a
// resolve from these vectors once it has returned.
class RecordingMx : public MX {
  public:
    std::vector<Response> responses;
    std::vector<std::pair<int32_t, std::string>> errors;
    bool wantWide = false;
    std::u16string wideMailServer;

    int32_t FireError(MXErrorEventParams* e) override {
        errors.emplace_back(e->ErrorCode, e->Description);
        return 0;
    }
    int32_t FireResponse(MXResponseEventParams* e) override {
        responses.push_back({e->RequestId, e->Domain, e->MailServer, e->Preference, e->TimeToLive,
                             e->StatusCode, e->Description, e->Authoritative});
        // With wantWide set, the wide test expects FireWideEvent to deliver the mail server after
        // this return; otherwise 0 is returned.
        return wantWide ? -10000 : 0;
    }
    int32_t FireWideEvent(int32_t id, int32_t, intptr_t* params, int32_t*) override {
        // Only event id 2 is kept: its third parameter is copied as a UTF-16 string, so with two
        // records the last one fired wins, which is mail10.ab.c in the wide test.
        if (id == 2) wideMailServer = reinterpret_cast<const char16_t*>(params[2]);
        return 0;
    }
    std::string status() { return getText(kStatus); }
    std::string preferred() { return getText(kPreferredServer); }
    // Points the object at a server and bounds its waits in milliseconds.
    void useServer(int port, int timeoutMs = 5000) {
        // The TimeoutInMilliseconds setting comes before the Timeout set, so the value is taken as
        // milliseconds rather than in the default unit that gives the initial 60.
        EXPECT_EQ(setText(kDNSServer, "127.0.0.1"), 0);
        EXPECT_EQ(setInt(kDNSPort, port), 0);
        EXPECT_EQ(config("TimeoutInMilliseconds=True"), 0);
        EXPECT_EQ(setInt(kTimeout, timeoutMs), 0);
    }
};

class MxTest : public ::testing::Test {
  protected:
    // Each test gets its own home and a resolv.conf with no nameserver line, so DNSServer starts
    // empty unless a test writes servers. The static init is paired with the destroy in TearDown.
    void SetUp() override {
        ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
        std::ofstream(home_.file("resolv.conf")) << "# no servers\n";
        win32::IpHelperSetResolvConfPath(home_.file("resolv.conf"));
        _Quillnet_MX_StaticInit(nullptr);
    }
    void TearDown() override {
        _Quillnet_MX_StaticDestroy();
        win32::IpHelperSetResolvConfPath("");
    }
    // Runs the registry tool in process with empty input and discarded output, returning only its
    // status; the DNS server test uses it to write values.
    int reg(const std::vector<std::string>& args) {
        std::istringstream in;
        std::ostringstream out, err;
        return velmora::regtool::runRegTool(args, in, out, err, false);
    }
    velmora_test::TempDir home_;
};

// Two lowercase hex digits per byte, high nibble first: {0x0F, 0x01} gives "0f01", the same text
// the responder logs for each query.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

TEST_F(MxTest, QueryBytesAndRequestIds) {
    Responder server("mx");
    RecordingMx mx;
    ASSERT_NE(mx.object(), nullptr);
    // Defaults of a fresh object, before useServer changes port and timeout.
    EXPECT_EQ(mx.getInt(MX::kTimeout), 60);
    EXPECT_EQ(mx.getInt(MX::kDNSPort), 53);
    EXPECT_EQ(mx.getInt(MX::kIdle), 1);
    mx.useServer(server.port());
    EXPECT_EQ(mx.setInt(MX::kRequestId, 0x12345), 0);
    // The stored id is reduced: 0x12345 is kept as 0x2345.
    EXPECT_EQ(mx.getInt(MX::kRequestId), 0x2345);
    EXPECT_EQ(mx.setInt(MX::kRequestId, 0x1234), 0);
    ASSERT_EQ(mx.resolve("x@ab.c"), 0) << mx.lastError();
    ASSERT_EQ(server.queries().size(), 1u);
    // A standard DNS query: id 0x1234, flags 0x0100 (recursion desired), one question, the name as
    // labels 2 "ab" 1 "c" 0, then type 15 (MX) and class 1.
    EXPECT_EQ(server.queries()[0], hexOf({0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x02, 0x61, 0x62, 0x01, 0x63, 0x00, 0x00, 0x0F, 0x00, 0x01}));
    // Each resolve advances the id by one after sending it.
    EXPECT_EQ(mx.getInt(MX::kRequestId), 0x1235);
    EXPECT_EQ(mx.getInt(MX::kIdle), 1);  // the answer is in: Status is set, the socket stays open

    EXPECT_EQ(mx.setInt(MX::kRequestId, 0x7FFF), 0);
    ASSERT_EQ(mx.resolve("x@ab.c"), 0) << mx.lastError();
    // The id wraps: 0x7FFF is sent and the next id is 0, while the response still reports 0x7FFF.
    EXPECT_EQ(mx.getInt(MX::kRequestId), 0);
    EXPECT_EQ(mx.responses.back().requestId, 0x7FFF);

    // Read-only properties and unknown ids refuse a Set.
    for (int32_t id : {3, 5, 7, 9}) EXPECT_EQ(mx.setInt(id, 1), -1) << id;
    EXPECT_EQ(mx.setText(MX::kLocalHost, "127.0.0.1"), 107);  // the socket is open
    EXPECT_EQ(mx.resolve(""), 0);                             // an empty address closes it
    EXPECT_EQ(mx.setText(MX::kLocalHost, "127.0.0.1"), 0);
}

TEST_F(MxTest, DomainFollowsTheLastAtSignThatIsNotFirst) {
    Responder server("rcode:3");
    RecordingMx mx;
    mx.useServer(server.port());
    const std::pair<const char*, const char*> cases[] = {
        {"x@ab.c", "ab.c"}, {"a@b@cd.e", "cd.e"}, {"ab.c", "ab.c"}, {"@ab.c", "@ab.c"}, {"ab.c.", "ab.c"}};
    for (const auto& [address, domain] : cases) {
        SCOPED_TRACE(address);
        mx.responses.clear();
        ASSERT_EQ(mx.resolve(address), 0) << mx.lastError();
        ASSERT_EQ(mx.responses.size(), 1u);
        EXPECT_EQ(mx.responses[0].domain, domain);
    }
}

TEST_F(MxTest, ResponseCodes) {
    struct Case {
        const char* mode;
        int32_t code;
        const char* text;
    };
    // Each rcode maps to its own text, an unmapped 9 falls to "Unknown Error", and an answer
    // without MX records gives 100. Every case fires one response with an empty mail server, and
    // Status repeats the text.
    const Case cases[] = {{"rcode:1", 1, "Format error"},
                          {"rcode:2", 2, "Server failure"},
                          {"rcode:3", 3, "Name error"},
                          {"rcode:4", 4, "Not implemented"},
                          {"rcode:5", 5, "Refused"},
                          {"rcode:9", 9, "Unknown Error"},
                          {"empty", 100, "No mail servers were found."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Responder server(c.mode);
        RecordingMx mx;
        mx.useServer(server.port());
        ASSERT_EQ(mx.resolve("x@ab.c"), 0) << mx.lastError();
        ASSERT_EQ(mx.responses.size(), 1u);
        const Response& r = mx.responses[0];
        EXPECT_EQ(r.statusCode, c.code);
        EXPECT_EQ(r.description, c.text);
        EXPECT_EQ(r.mailServer, "");
        EXPECT_EQ(r.domain, "ab.c");
        EXPECT_EQ(r.authoritative, 4);
        EXPECT_EQ(mx.status(), c.text);
        EXPECT_EQ(mx.preferred(), "");
    }
}

// Responses follow answer order, not preference. PreferredServer takes the lowest preference and,
// on a tie, the first seen. A CNAME-only answer fires nothing yet still sets Status to OK.
TEST_F(MxTest, RecordsInAnswerOrderAndThePreferredServer) {
    struct Case {
        const char* mode;
        std::vector<std::pair<std::string, int32_t>> records;
        const char* preferred;
    };
    const Case cases[] = {
        {"mx", {{"mail20.ab.c", 20}, {"mail10.ab.c", 10}}, "mail10.ab.c"},
        {"mx-equal", {{"first.ab.c", 10}, {"second.ab.c", 10}}, "first.ab.c"},
        {"mx-65535", {{"only.ab.c", 65535}}, ""},  // kept: 65535 never beats the starting bound
        {"cname", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Responder server(c.mode);
        RecordingMx mx;
        mx.useServer(server.port());
        ASSERT_EQ(mx.resolve("user@ab.c"), 0) << mx.lastError();
        ASSERT_EQ(mx.responses.size(), c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(mx.responses[i].mailServer, c.records[i].first);
            EXPECT_EQ(mx.responses[i].preference, c.records[i].second);
            EXPECT_EQ(mx.responses[i].ttl, 3600);
            EXPECT_EQ(mx.responses[i].statusCode, 0);
            EXPECT_EQ(mx.responses[i].description, "OK");
            EXPECT_EQ(mx.responses[i].domain, "ab.c");
        }
        EXPECT_EQ(mx.status(), "OK");
        EXPECT_EQ(mx.preferred(), c.preferred);
    }
}

TEST_F(MxTest, NoDnsServerSilentServerAndInterrupt) {
    RecordingMx mx;
    EXPECT_STREQ(mx.getText(MX::kDNSServer), "");
    // With no server from resolv.conf or property, resolve fails at once with 290 and sends
    // nothing.
    EXPECT_EQ(mx.resolve("x@ab.c"), 290);
    EXPECT_STREQ(mx.lastError(),
                 "Could not determine DNS Server address. Please supply in DNSServer property.");

    Responder server("silent");
    mx.useServer(server.port(), 50);
    // A silent server with a 50 ms timeout gives 301, leaves Status empty and Idle at 0.
    EXPECT_EQ(mx.resolve("x@ab.c"), 301);
    EXPECT_STREQ(mx.lastError(), "Timeout.");
    EXPECT_EQ(mx.status(), "");
    EXPECT_EQ(mx.getInt(MX::kIdle), 0);

    // An interrupt ends the wait the same way.
    mx.useServer(server.port(), 60000);
    // The interrupt is issued before resolve, and the following resolve still fails with 301
    // without waiting out the 60000 ms timeout.
    EXPECT_EQ(mx.interrupt(), 0);
    EXPECT_EQ(mx.resolve("x@ab.c"), 301);
    EXPECT_STREQ(mx.lastError(), "Timeout.");

    // Another thread's interrupt ends the wait for the answer once the query is out, and says so.
    const size_t before = server.queries().size();
    // The thread waits until the responder has logged a new query, so the interrupt lands while
    // resolve waits for the answer; that path reports "Interrupted." instead of "Timeout.".
    std::thread stopper([&] {
        velmora_test::waitFor([&] { return server.queries().size() > before; }, 20);
        mx.interruptFromAnyThread(0);
    });
    EXPECT_EQ(mx.resolve("x@ab.c"), 301);
    stopper.join();
    EXPECT_STREQ(mx.lastError(), "Interrupted.");
}

TEST_F(MxTest, TimeoutZeroReturnsAtOnceAndDoEventsTakesTheAnswer) {
    Responder server("mx");
    RecordingMx mx;
    // With timeout 0, resolve returns before any answer and Status stays empty; doEvents is pumped
    // until the answer sets Status, then both records have fired.
    mx.useServer(server.port(), 0);
    ASSERT_EQ(mx.resolve("x@ab.c"), 0);
    EXPECT_EQ(mx.status(), "");
    EXPECT_TRUE(components::test::pumpUntil([&] { mx.doEvents(); }, [&] { return !mx.status().empty(); }));
    EXPECT_EQ(mx.status(), "OK");
    EXPECT_EQ(mx.responses.size(), 2u);
}

TEST_F(MxTest, WideResolveAndWideEvents) {
    Responder server("mx");
    RecordingMx mx;
    mx.useServer(server.port());
    mx.wantWide = true;
    const std::u16string address = u"x@ab.c";
    intptr_t params[1] = {reinterpret_cast<intptr_t>(address.c_str())};
    int32_t lengths[1] = {0};
    // The method id offset by 10000, with one pointer to a UTF-16 address and a length of 0, is
    // the wide call this test drives through the export.
    ASSERT_EQ(_Quillnet_MX_Do(mx.object(), 10000 + MX::kResolve, 1, params, lengths), 0) << mx.lastError();
    ASSERT_EQ(mx.responses.size(), 2u);
    EXPECT_EQ(mx.responses[0].domain, "ab.c");
    EXPECT_EQ(mx.wideMailServer, u"mail10.ab.c");
}

TEST_F(MxTest, DnsServerFromResolvConfOrTheRegistry) {
    std::ofstream(home_.file("resolv.conf")) << "search example.test\nnameserver ::1\nnameserver 127.0.0.53\n"
                                                "nameserver 127.0.0.54\n";
    {
        // Each new object reads the server again, so every step below builds a fresh one after
        // changing the files or keys.
        RecordingMx mx;
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "127.0.0.53");
    }
    std::ofstream(home_.file("resolv.conf")) << "";
    const std::string tcpip = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    const std::string mstcp = "HKLM\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
    {
        RecordingMx mx;
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "");
    }
    // The second key's DhcpNameServer when the first key has no usable value.
    ASSERT_EQ(reg({"add", tcpip, "/v", "NameServer", "/t", "REG_SZ", "/d", "1.2", "/f"}), 0);
    ASSERT_EQ(reg({"add", mstcp, "/v", "DhcpNameServer", "/t", "REG_SZ", "/d", "127.0.0.8", "/f"}), 0);
    {
        RecordingMx mx;
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "127.0.0.8");
    }
    // From a comma-separated list only the first address is used.
    ASSERT_EQ(reg({"add", tcpip, "/v", "DhcpNameServer", "/t", "REG_SZ", "/d", "127.0.0.7,127.0.0.6", "/f"}),
              0);
    {
        RecordingMx mx;
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "127.0.0.7");
    }
    // NameServer, split on spaces, wins over DhcpNameServer in the same key.
    ASSERT_EQ(reg({"add", tcpip, "/v", "NameServer", "/t", "REG_SZ", "/d", "127.0.0.9 127.0.0.10", "/f"}), 0);
    {
        RecordingMx mx;
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "127.0.0.9");
        // A name given as DNSServer is kept as its address once resolved.
        EXPECT_EQ(mx.setText(MX::kDNSServer, "localhost"), 0);
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "127.0.0.1");
        // Setting an empty DNSServer keeps the address already stored.
        EXPECT_EQ(mx.setText(MX::kDNSServer, ""), 0);
        EXPECT_STREQ(mx.getText(MX::kDNSServer), "127.0.0.1");
    }
}

// Datagrams that are not the answer of the outstanding query are ignored, never followed; the true answer
// behind them is taken.
TEST_F(MxTest, ForgedAndMalformedAnswersAreIgnored) {
    // In each mode the responder sends one bad datagram before the true answer; each case expects
    // the two records of the true answer and no Error event.
    const char* kinds[] = {
        "other-port",        "other-address",     "wrong-id",       "no-qr",
        "other-question",    "other-type",        "two-questions",  "short",
        "header-only",       "question-past-end", "name-past-end",  "record-header-past-end",
        "rdlength-past-end", "pointer-past-end",  "label-past-end", "exchange-past-rdata",
        "reserved-label"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        Responder server(std::string("bad:") + kind);
        RecordingMx mx;
        mx.useServer(server.port());
        EXPECT_EQ(mx.resolve("x@ab.c"), 0) << mx.lastError();
        EXPECT_EQ(mx.responses.size(), 2u);
        // Skips the indexed checks when the count is wrong, so a failing case reports once instead
        // of reading past the vector.
        if (mx.responses.size() != 2u) continue;
        EXPECT_EQ(mx.responses[0].mailServer, "mail20.ab.c");
        EXPECT_EQ(mx.responses[1].mailServer, "mail10.ab.c");
        EXPECT_EQ(mx.preferred(), "mail10.ab.c");
        EXPECT_TRUE(mx.errors.empty());
        // The answer counts once: a repeat of it fires nothing more.
        for (int i = 0; i < 5; ++i) mx.doEvents();
        EXPECT_EQ(mx.responses.size(), 2u);
    }
}

// A name that comes back to a compression pointer it followed ends there, and a name longer than 255 bytes is
// read whole: the record is reported at once, Resolve does not wait out its Timeout.
TEST_F(MxTest, NamesThatLoopOrRunLongAreReportedAsRead) {
    // The long exchange is four 63-byte labels, four dots and "ab.c": 252 + 4 + 4 = 260 bytes,
    // over the 255 limit, yet expected whole.
    const std::string a63(63, 'a'), b63(63, 'b'), c63(63, 'c'), d63(63, 'd');
    const std::pair<const char*, std::string> cases[] = {
        {"self-pointer", "mail"},
        {"pointer-loop", "mx.own.mx"},
        {"long-name", a63 + "." + b63 + "." + c63 + "." + d63 + ".ab.c"},
    };
    for (const auto& [kind, exchange] : cases) {
        SCOPED_TRACE(kind);
        Responder server(std::string("names:") + kind);
        RecordingMx mx;
        // A 3000 ms timeout bounds each case; the checks below expect one record reported with
        // preference 5 and Status OK.
        mx.useServer(server.port(), 3000);
        EXPECT_EQ(mx.resolve("x@ab.c"), 0) << mx.lastError();
        ASSERT_EQ(mx.responses.size(), 1u);
        EXPECT_EQ(mx.responses[0].mailServer, exchange);
        EXPECT_EQ(mx.responses[0].preference, 5);
        EXPECT_EQ(mx.responses[0].domain, "ab.c");
        EXPECT_EQ(mx.status(), "OK");
        EXPECT_EQ(mx.preferred(), exchange);
    }
}

// Four fresh objects each start with an id below 0x8000, and not all four are equal.
TEST_F(MxTest, FirstIdsOfNewObjectsDiffer) {
    std::vector<intptr_t> ids;
    for (int i = 0; i < 4; ++i) {
        RecordingMx mx;
        ids.push_back(mx.getInt(MX::kRequestId));
        EXPECT_LT(ids.back(), 0x8000);
    }
    EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2] && ids[2] == ids[3]);
}

TEST_F(MxTest, AgainstDnsmasq) {
    velmora_test::DnsRecords records;
    records.mx = {{"ab.test", "mail-b.ab.test", 20}, {"ab.test", "mail-a.ab.test", 10}};
    // The records are given with preference 20 first, so PreferredServer must still pick mail-a by
    // its lower preference.
    velmora_test::DnsServer dns(records);
    ASSERT_TRUE(dns.running());
    RecordingMx mx;
    mx.useServer(dns.port());
    ASSERT_EQ(mx.resolve("someone@ab.test"), 0) << mx.lastError();
    EXPECT_EQ(mx.status(), "OK");
    ASSERT_EQ(mx.responses.size(), 2u);
    EXPECT_EQ(mx.preferred(), "mail-a.ab.test");
    // The server saw exactly one MX query for the domain, so the answer was taken from the first
    // query.
    EXPECT_EQ(dns.queries("MX", "ab.test"), 1);

    mx.responses.clear();
    // A name the server does not hold gives one response with code 3 and Status "Name error".
    ASSERT_EQ(mx.resolve("someone@missing.test"), 0) << mx.lastError();
    ASSERT_EQ(mx.responses.size(), 1u);
    EXPECT_EQ(mx.responses[0].statusCode, 3);
    EXPECT_EQ(mx.status(), "Name error");
}

}  // namespace
}  // namespace dorvane::components::api
