#pragma once
// The DNS client in the form callers expect of Windows' DnsQuery: one synchronous query, its answer records
// as a linked list that the caller frees with DnsFree.
//
// Queries go through the resolver library (res_nquery) to the DNS servers of /etc/resolv.conf, or to the
// one server a test sets with DnsSetServerOverride. There is no resolver cache and no NetBIOS on Linux, so
// DNS_QUERY_BYPASS_CACHE and DNS_QUERY_NO_NETBT always hold and the other options are ignored; the search
// list is never applied (the name is asked as given). A silent server costs at most 3 s (1 s, then 2 s on
// the one retry; less when resolv.conf says so). A record, with its names, is one allocation.
//
// Results: 0 with at least one record, or DNS_ERROR_RCODE_NAME_ERROR (9003) for a name that does not
// exist, DNS_INFO_NO_RECORDS (9501) when the name has no record of the type, the other DNS_ERROR_RCODE_*
// codes for the server's refusals, ERROR_TIMEOUT (1460) when no server answered, ERROR_NOT_SUPPORTED (50)
// for a type other than A, CNAME and PTR or a server list in `extra`, ERROR_INVALID_PARAMETER (87) for a
// missing name or result pointer. The result list is null unless the result is 0. Thread-safe: every call
// has its own resolver state.

#include <cstdint>
#include <string>

namespace win32 {

inline constexpr uint16_t DNS_TYPE_A = 1;
inline constexpr uint16_t DNS_TYPE_CNAME = 5;
inline constexpr uint16_t DNS_TYPE_PTR = 12;

inline constexpr uint32_t DNS_QUERY_STANDARD = 0x0;
inline constexpr uint32_t DNS_QUERY_BYPASS_CACHE = 0x8;
inline constexpr uint32_t DNS_QUERY_NO_NETBT = 0x80;

// Flags.Section of a record: the answer section.
inline constexpr uint32_t DNSREC_ANSWER = 0x1;

struct DNS_A_DATA {
    uint32_t IpAddress;  // network byte order, as it is on the wire
};
struct DNS_PTR_DATA {
    char* pNameHost;  // without the final dot
};
// The text list of HINFO, X25, ISDN and TXT records (the array holds dwStringCount entries).
struct DNS_TXT_DATA {
    uint32_t dwStringCount;
    char* pStringArray[1];
};
// A WINS reverse-lookup record (type 0xFF02), as the DNS client cache of Windows keeps it.
struct DNS_WINSR_DATA {
    uint32_t dwMappingFlag;
    uint32_t dwLookupTimeout;
    uint32_t dwCacheTimeout;
    char* pNameResultDomain;
};

struct DNS_RECORD {
    DNS_RECORD* pNext;
    char* pName;  // the owner name, without the final dot
    uint16_t wType;
    uint16_t wDataLength;
    uint32_t Flags;
    uint32_t dwTtl;
    uint32_t dwReserved;
    union {
        DNS_A_DATA A;
        DNS_PTR_DATA PTR;
        DNS_PTR_DATA CNAME;
        DNS_TXT_DATA TXT;
        DNS_WINSR_DATA WINSR;
    } Data;
};

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1 };

int32_t DnsQuery_A(const char* name, uint16_t type, uint32_t options, void* extra, DNS_RECORD** results,
                   void* reserved);
// DnsFreeRecordList frees the whole list, DnsFreeFlat the one record given. Null does nothing.
void DnsFree(void* data, DNS_FREE_TYPE freeType);

// Tests: sends every later query of the process to the IPv4 `address` and `port` instead of the servers
// of /etc/resolv.conf; an empty address goes back to /etc/resolv.conf. A `timeoutSeconds` above 0 replaces
// the first try's time-out of 1 s (the retry waits twice as long), for a server that always answers but may
// be starved of the CPU on a loaded machine. Thread-safe.
void DnsSetServerOverride(const std::string& address, uint16_t port, int timeoutSeconds = 0);

}  // namespace win32
