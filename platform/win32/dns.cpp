// DnsQuery on the resolver library: res_ninit for the servers of /etc/resolv.conf (or the test override),
// res_nquery for the exchange, ns_parserr and dn_expand for the answer section.
#include "platform/win32/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

std::mutex overrideLock;
bool overrideSet = false;
sockaddr_in overrideServer{};
int overrideTimeoutSeconds = 0;

// One record and its names in one allocation, so DnsFreeFlat is a single free.
DNS_RECORD* makeRecord(const char* owner, uint16_t type, uint32_t ttl, const char* target) {
    const size_t ownerSize = std::strlen(owner) + 1;
    const size_t targetSize = target ? std::strlen(target) + 1 : 0;
    auto* block = static_cast<char*>(std::calloc(1, sizeof(DNS_RECORD) + ownerSize + targetSize));
    if (block == nullptr) return nullptr;
    auto* record = reinterpret_cast<DNS_RECORD*>(block);
    record->pName = block + sizeof(DNS_RECORD);
    std::memcpy(record->pName, owner, ownerSize);
    record->wType = type;
    record->Flags = DNSREC_ANSWER;
    record->dwTtl = ttl;
    if (target) {
        record->Data.PTR.pNameHost = record->pName + ownerSize;
        std::memcpy(record->Data.PTR.pNameHost, target, targetSize);
        record->wDataLength = uint16_t(sizeof(DNS_PTR_DATA));
    }
    return record;
}

// The failure of a query that gave no usable answer: the server's response code when a response arrived
// (its header is in `answer`), a time-out otherwise.
int32_t failureOf(const struct __res_state& state, const unsigned char* answer, int answerLength) {
    const bool responded = answerLength >= NS_HFIXEDSZ && (answer[2] & 0x80) != 0;
    if (!responded) return int32_t(ERROR_TIMEOUT);
    switch (answer[3] & 0x0F) {
        case ns_r_formerr:
            return int32_t(DNS_ERROR_RCODE_FORMAT_ERROR);
        case ns_r_servfail:
            return int32_t(DNS_ERROR_RCODE_SERVER_FAILURE);
        case ns_r_nxdomain:
            return int32_t(DNS_ERROR_RCODE_NAME_ERROR);
        case ns_r_notimpl:
            return int32_t(DNS_ERROR_RCODE_NOT_IMPLEMENTED);
        case ns_r_refused:
            return int32_t(DNS_ERROR_RCODE_REFUSED);
        case ns_r_noerror:
            return int32_t(DNS_INFO_NO_RECORDS);
        default:
            return state.res_h_errno == HOST_NOT_FOUND ? int32_t(DNS_ERROR_RCODE_NAME_ERROR)
                                                       : int32_t(DNS_ERROR_RCODE_SERVER_FAILURE);
    }
}

// The answer section as records of the supported types, in the server's order.
int32_t parseAnswer(const unsigned char* answer, int length, DNS_RECORD** results) {
    ns_msg message;
    if (ns_initparse(answer, length, &message) != 0) return int32_t(DNS_ERROR_RCODE_FORMAT_ERROR);
    DNS_RECORD* head = nullptr;
    DNS_RECORD** tail = &head;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0) break;
        if (ns_rr_class(rr) != ns_c_in) continue;
        const uint16_t type = ns_rr_type(rr);
        DNS_RECORD* record = nullptr;
        if (type == DNS_TYPE_A) {
            if (ns_rr_rdlen(rr) != 4) continue;
            record = makeRecord(ns_rr_name(rr), type, ns_rr_ttl(rr), nullptr);
            if (record) {
                std::memcpy(&record->Data.A.IpAddress, ns_rr_rdata(rr), 4);
                record->wDataLength = uint16_t(sizeof(DNS_A_DATA));
            }
        } else if (type == DNS_TYPE_PTR || type == DNS_TYPE_CNAME) {
            char target[NS_MAXDNAME];
            if (dn_expand(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(rr), target, sizeof target) <
                0)
                continue;
            record = makeRecord(ns_rr_name(rr), type, ns_rr_ttl(rr), target);
        } else {
            continue;
        }
        if (record == nullptr) {
            DnsFree(head, DnsFreeRecordList);
            return int32_t(ERROR_NOT_ENOUGH_MEMORY);
        }
        *tail = record;
        tail = &record->pNext;
    }
    if (head == nullptr) return int32_t(DNS_INFO_NO_RECORDS);
    *results = head;
    return 0;
}

}  // namespace

int32_t DnsQuery_A(const char* name, uint16_t type, uint32_t /*options*/, void* extra, DNS_RECORD** results,
                   void* /*reserved*/) {
    if (name == nullptr || results == nullptr) return int32_t(ERROR_INVALID_PARAMETER);
    *results = nullptr;
    if (extra != nullptr) return int32_t(ERROR_NOT_SUPPORTED);
    if (type != DNS_TYPE_A && type != DNS_TYPE_PTR && type != DNS_TYPE_CNAME)
        return int32_t(ERROR_NOT_SUPPORTED);

    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return int32_t(ERROR_TIMEOUT);
    // A silent server would hold a caller for the resolver's defaults (5 s, then 10 s on the retry): 1 s,
    // then 2 s on the one retry, are plenty on a working network.
    state.retrans = std::min(state.retrans, 1);
    state.retry = std::min(state.retry, 2);
    {
        std::lock_guard<std::mutex> guard(overrideLock);
        if (overrideSet) {
            // The resolver keeps IPv6 servers (and, once it has sent, its copy of every server) in the
            // extension slots, allocated with malloc; they go with the list they belong to, and the
            // resolver makes its copy of the new list itself (res_nclose frees that).
            for (auto& slot : state._u._ext.nsaddrs) {
                std::free(slot);
                slot = nullptr;
            }
            state.nscount = 1;
            state.nsaddr_list[0] = overrideServer;
            if (overrideTimeoutSeconds > 0) state.retrans = overrideTimeoutSeconds;
        }
    }
    std::vector<unsigned char> answer(NS_MAXMSG);
    const int length = res_nquery(&state, name, ns_c_in, type, answer.data(), int(answer.size()));
    const int32_t result = length < 0 ? failureOf(state, answer.data(), int(answer.size()))
                                      : parseAnswer(answer.data(), length, results);
    res_nclose(&state);
    return result;
}

void DnsFree(void* data, DNS_FREE_TYPE freeType) {
    auto* record = static_cast<DNS_RECORD*>(data);
    if (freeType == DnsFreeFlat) {
        std::free(record);
        return;
    }
    while (record != nullptr) {
        DNS_RECORD* next = record->pNext;
        std::free(record);
        record = next;
    }
}

void DnsSetServerOverride(const std::string& address, uint16_t port, int timeoutSeconds) {
    std::lock_guard<std::mutex> guard(overrideLock);
    overrideSet = false;
    overrideTimeoutSeconds = timeoutSeconds;
    if (address.empty()) return;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) return;
    overrideServer = server;
    overrideSet = true;
}

}  // namespace win32
