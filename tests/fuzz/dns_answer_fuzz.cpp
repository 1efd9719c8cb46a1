// libFuzzer target for the DNS client's answers (DnsQuery_A, the collector's name look-ups): a scripted
// server on loopback UDP, set as the client's only server, answers every query with the query's id and
// question (so the resolver takes the answer at once instead of waiting for another) behind a header whose
// flags carry the input's response code, then the input's answer section. The input: byte 0 the query type
// (A, CNAME, PTR), byte 1 the response code, byte 2 the answer count, the rest the answer records. Every
// record the client hands back must be of a type asked for and its names terminated.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/dns.h"
#include "tests/fuzz/fuzz_peer.h"
#include "tests/support/free_port.h"

namespace {

class UdpServer {
  public:
    UdpServer() {
        fd_ = velmora_test::bindLoopback(SOCK_DGRAM, port_);
        if (fd_ < 0) std::abort();
    }
    uint16_t port() const { return uint16_t(port_); }

    // Answers every query until finish() with the header and question of the query and `records`.
    void serve(uint16_t flags, uint16_t count, std::string records) {
        thread_.start(fd_, [flags, count, records = std::move(records)](int fd) {
            uint8_t query[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12) return;
            // The header and the question only (an EDNS record of the query's stays behind).
            size_t end = 12;
            while (end < size_t(n) && query[end] != 0) end += 1 + query[end];
            end += 5;
            if (end > size_t(n)) return;
            std::string answer(reinterpret_cast<const char*>(query), end);
            answer[2] = char(flags >> 8);
            answer[3] = char(flags);
            answer[6] = char(count >> 8);
            answer[7] = char(count);
            answer.replace(8, 4, 4, '\0');
            answer += records;
            ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        });
    }
    void finish() { thread_.finish(); }

  private:
    int fd_ = -1;
    int port_ = 0;
    fuzzing::PeerThread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    static UdpServer* server = [] {
        auto* s = new UdpServer;
        win32::DnsSetServerOverride("127.0.0.1", s->port(), 0);
        return s;
    }();
    static const uint16_t kTypes[] = {win32::DNS_TYPE_A, win32::DNS_TYPE_CNAME, win32::DNS_TYPE_PTR,
                                      win32::DNS_TYPE_A};
    const uint16_t type = kTypes[data[0] & 3];
    // A response, recursion desired and available, never truncated (that would send the resolver to TCP).
    server->serve(uint16_t(0x8180 | (data[1] & 0x0F)), data[2],
                  std::string(reinterpret_cast<const char*>(data + 3), size - 3));
    win32::DNS_RECORD* records = nullptr;
    if (win32::DnsQuery_A(type == win32::DNS_TYPE_PTR ? "1.2.0.192.in-addr.arpa" : "fuzz.example", type,
                          win32::DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr) == 0) {
        for (const win32::DNS_RECORD* r = records; r != nullptr; r = r->pNext) {
            if (r->wType != win32::DNS_TYPE_A && r->wType != win32::DNS_TYPE_CNAME &&
                r->wType != win32::DNS_TYPE_PTR)
                std::abort();
            size_t length = std::strlen(r->pName);
            if (r->wType != win32::DNS_TYPE_A) length += std::strlen(r->Data.PTR.pNameHost);
            if (length > 2 * 1025) std::abort();
        }
        win32::DnsFree(records, win32::DnsFreeRecordList);
    }
    server->finish();
    return 0;
}
