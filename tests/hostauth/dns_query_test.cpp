// DnsQuery_A and DnsFree against a real DNS server started by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/dns.h"
#include "platform/win32/errors.h"
#include "tests/support/dns_server.h"

namespace {

using velmora_test::DnsRecords;
using velmora_test::DnsServer;

// The outcome of one query: the status DnsQuery_A returned and one text per record of the list it
// handed back, in list order, so that a case compares the whole answer at once.
struct Answer {
    int32_t status;
    std::vector<std::string> texts;  // "TYPE owner data" per record
};

// Runs one query that bypasses the cache and NetBT, renders each record as its type number in
// decimal, its owner name and its data, and frees the list. So an A record reads "1 name address"
// and a PTR record "12 name host", as the cases expect.
Answer ask(const char* name, uint16_t type) {
    win32::DNS_RECORD* records = reinterpret_cast<win32::DNS_RECORD*>(0x1);  // must be reset by the call
    Answer answer{win32::DnsQuery_A(name, type, win32::DNS_QUERY_BYPASS_CACHE | win32::DNS_QUERY_NO_NETBT,
                                    nullptr, &records, nullptr),
                  {}};
    // A failing call must leave the list pointer null. The sentinel 0x1 left in place would fail
    // here rather than be walked or freed.
    if (answer.status != 0) {
        EXPECT_EQ(records, nullptr);
    }
    for (auto* r = records; r != nullptr; r = r->pNext) {
        std::string data;
        // Only A records are read as an address; every other type is read through the PTR member,
        // whose data is a host name.
        if (r->wType == win32::DNS_TYPE_A) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &r->Data.A.IpAddress, text, sizeof text);
            data = text;
        } else {
            data = r->Data.PTR.pNameHost;
        }
        answer.texts.push_back(std::to_string(r->wType) + " " + r->pName + " " + data);
    }
    // This also runs after a failure, with the null list, which BadArgumentsAndNoServer shows
    // DnsFree accepts.
    win32::DnsFree(records, win32::DnsFreeRecordList);
    return answer;
}

DnsRecords testRecords() {
    DnsRecords r;
    r.hosts = {{"127.0.0.2", "agent-two.example.test"}};
    r.ptrOnly = {{"127.0.0.7", "ptr-only.example.test"}};
    r.aOnly = {{"multi.example.test", "127.0.0.3"}};
    return r;
}

// The upper-case PTR query shows that the owner name comes back as asked, not lower-cased. A name
// that exists without a record of the asked type gives DNS_INFO_NO_RECORDS, unlike the name error
// of an unknown name.
TEST(DnsQuery, AnswersAndFailuresFromARealServer) {
    DnsServer server(testRecords());
    ASSERT_TRUE(server.running());
    struct Case {
        const char* name;
        const char* query;
        uint16_t type;
        int32_t status;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"A record", "agent-two.example.test", win32::DNS_TYPE_A, 0, {"1 agent-two.example.test 127.0.0.2"}},
        {"PTR record, query name in upper case",
         "2.0.0.127.IN-ADDR.ARPA",
         win32::DNS_TYPE_PTR,
         0,
         {"12 2.0.0.127.IN-ADDR.ARPA agent-two.example.test"}},
        {"PTR record without an A record",
         "7.0.0.127.in-addr.arpa",
         win32::DNS_TYPE_PTR,
         0,
         {"12 7.0.0.127.in-addr.arpa ptr-only.example.test"}},
        {"no such name",
         "nobody.example.test",
         win32::DNS_TYPE_A,
         int32_t(win32::DNS_ERROR_RCODE_NAME_ERROR),
         {}},
        {"no PTR record",
         "9.0.0.127.in-addr.arpa",
         win32::DNS_TYPE_PTR,
         int32_t(win32::DNS_ERROR_RCODE_NAME_ERROR),
         {}},
        {"name without a record of the type",
         "7.0.0.127.in-addr.arpa",
         win32::DNS_TYPE_A,
         int32_t(win32::DNS_INFO_NO_RECORDS),
         {}},
        {"unsupported type (MX)", "agent-two.example.test", 15, int32_t(win32::ERROR_NOT_SUPPORTED), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(c.query, c.type);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.texts, c.texts);
    }
}

// Arguments are checked before any network use: no name or no result pointer is an invalid
// parameter, and a server list from the caller is not supported.
TEST(DnsQuery, BadArgumentsAndNoServer) {
    win32::DNS_RECORD* records = nullptr;
    EXPECT_EQ(win32::DnsQuery_A(nullptr, win32::DNS_TYPE_A, 0, nullptr, &records, nullptr),
              int32_t(win32::ERROR_INVALID_PARAMETER));
    EXPECT_EQ(win32::DnsQuery_A("x.test", win32::DNS_TYPE_A, 0, nullptr, nullptr, nullptr),
              int32_t(win32::ERROR_INVALID_PARAMETER));
    uint32_t servers[2] = {1, 0x0100007F};
    EXPECT_EQ(win32::DnsQuery_A("x.test", win32::DNS_TYPE_A, 0, servers, &records, nullptr),
              int32_t(win32::ERROR_NOT_SUPPORTED));

    // A server that does not answer (nothing listens on the port): a time-out, not a made-up answer.
    uint16_t port = 0;
    {
        // The server is started and stopped only to learn a port on which nothing listens
        // afterwards.
        DnsServer server(testRecords());
        ASSERT_TRUE(server.running());
        port = server.port();
    }
    win32::DnsSetServerOverride("127.0.0.1", port);
    EXPECT_EQ(ask("agent-two.example.test", win32::DNS_TYPE_A).status, int32_t(win32::ERROR_TIMEOUT));
    // The override is set back to an empty host and port 0 before the test goes on, so it does not
    // outlast this check.
    win32::DnsSetServerOverride("", 0);

    // A null list is accepted by both kinds of free.
    win32::DnsFree(nullptr, win32::DnsFreeRecordList);
    win32::DnsFree(nullptr, win32::DnsFreeFlat);
}

// A PTR answer arrives as a single record flagged as an answer. DnsFreeFlat must release that
// record together with the name strings it points to.
TEST(DnsQuery, FlatFreeReleasesOneRecordWithItsNames) {
    DnsServer server(testRecords());
    ASSERT_TRUE(server.running());
    win32::DNS_RECORD* records = nullptr;
    ASSERT_EQ(win32::DnsQuery_A("2.0.0.127.in-addr.arpa", win32::DNS_TYPE_PTR, 0, nullptr, &records, nullptr),
              0);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records->pNext, nullptr);
    EXPECT_EQ(records->Flags, win32::DNSREC_ANSWER);
    win32::DnsFree(records, win32::DnsFreeFlat);  // the sanitizer build reports a leak if names stay behind
}

}  // namespace
