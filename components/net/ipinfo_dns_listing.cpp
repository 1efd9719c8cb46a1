// IPInfoCore: the "DisplayDNS" listing of the DNS client cache.
#include <arpa/inet.h>

#include "components/net/ipinfo_component.h"
#include "components/runtime/module.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/codepage.h"
#include "platform/win32/dns_cache.h"

namespace dorvane::components {

namespace {

// The DNS client's functions behind the module's slots, each called through its own type.
using GetCacheFn = decltype(&win32::DnsGetCacheDataTable);
using QueryFn = decltype(&win32::DnsQuery_W);
using ListFreeFn = decltype(&win32::DnsRecordListFree);
using FreeFn = decltype(&win32::DnsFree);

// Indexed by the record type number, so slot 1 is "A", 5 "CNAME", 28 "AAAA" and 33 "SRV". Slot 0
// holds null and is never read, because typeName only indexes from 1.
constexpr const char* kTypeNames[] = {
    nullptr, "A",       "NS",    "MD",    "MF",   "CNAME", "SOA",   "MB",    "MG",  "MR",   "NULL",
    "WKS",   "PTR",     "HINFO", "MINFO", "MX",   "TEXT",  "RP",    "AFSDB", "X25", "ISDN", "RT",
    "NSAP",  "NSAPPTR", "SIG",   "KEY",   "PX",   "GPOS",  "AAAA",  "LOC",   "NXT", "EID",  "NIMLOC",
    "SRV",   "ATMA",    "NAPTR", "KX",    "CERT", "A6",    "DNAME", "SINK",  "OPT"};

const char* typeName(uint16_t type) {
    // The bound is the table's entry count, 42. Type 0, types from 42 up and 0xFF02 all print as
    // "UNKNOWN".
    if (type >= 1 && type < sizeof kTypeNames / sizeof kTypeNames[0]) return kTypeNames[type];
    return "UNKNOWN";
}

// The data text of a record, as far as the record carries one.
int32_t appendRecordData(StringBuffer& out, const win32::DNS_RECORD& r) {
    // Types 1 (A) and 11 (WKS) are both read through the A member of the data and printed as a
    // dotted IPv4 address, in a buffer sized INET_ADDRSTRLEN.
    switch (r.wType) {
        case 1:
        case 11: {
            in_addr a{r.Data.A.IpAddress};
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, text, sizeof text);
            return out.appendString(text);
        }
        // Each of these types prints a single host name, read through the PTR view of the record
        // data.
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 12:
        case 14:
        case 15:
        case 17:
        case 18:
        case 21:
        case 33:
            return out.appendString(r.Data.PTR.pNameHost);
        case 13:  // HINFO
        case 19:  // X25
        case 20:  // ISDN
            // Only the first string is printed. A count of zero adds nothing and still reports
            // success.
            return r.Data.TXT.dwStringCount > 0 ? out.appendString(r.Data.TXT.pStringArray[0]) : 0;
        case 0xFF02:  // WINS reverse look-up
            return out.appendString(r.Data.WINSR.pNameResultDomain);
    }
    // Every other type, AAAA and TEXT among them, adds no data text, so its line ends right after
    // ": ".
    return 0;
}

// Each append runs only while rc is 0. The first failing append's code is returned, and nothing
// after it is written.
int32_t appendRecord(StringBuffer& out, const win32::DNS_RECORD& r) {
    const char* name = typeName(r.wType);
    int32_t rc = out.appendString("Record Name . . . . . : ");
    if (rc == 0) rc = out.appendString(r.pName);
    if (rc == 0) rc = out.appendString("\r\nRecord Type . . . . . : ");
    if (rc == 0) rc = out.appendUnsigned(r.wType);
    if (rc == 0) rc = out.appendString("(");
    if (rc == 0) rc = out.appendString(name);
    if (rc == 0) rc = out.appendString(")\r\nTime To Live  . . . . : ");
    if (rc == 0) rc = out.appendUnsigned(r.dwTtl);
    if (rc == 0) rc = out.appendString("\r\nData Length . . . . . : ");
    if (rc == 0) rc = out.appendUnsigned(r.wDataLength);
    if (rc == 0) rc = out.appendString("\r\nSection . . . . . . . : Answer\r\n");
    // The label: the type name and " Record ", then dots and blanks in turn up to 22 characters.
    StringBuffer label;
    if (rc == 0) rc = label.appendString(name);
    if (rc == 0) rc = label.appendString(" Record ");
    // Blanks and dots alternate, starting with a dot at p = 0. For "A", "A Record " is 9
    // characters, so 13 more are added, ". . . . . . .". For "CNAME" (13 characters) 9 more are
    // added. A label already 22 or longer gets none.
    for (int32_t p = 0; rc == 0 && label.length() < 22; ++p) rc = label.appendString(p % 2 == 0 ? "." : " ");
    if (rc == 0) rc = out.appendBuffer(label);
    if (rc == 0) rc = out.appendString(": ");
    if (rc == 0) rc = appendRecordData(out, r);
    if (rc == 0) rc = out.appendString("\r\n");
    return rc;
}

}  // namespace

// out is cleared first, so each early return of 0 (no module, a missing cache, query or list-free
// function, or a failed cache read) yields an empty listing and success. The DnsFree slot is
// optional.
int32_t IPInfoCore::listDnsCache(StringBuffer& out) noexcept {
    out.clear();
    if (!module_) return 0;
    auto getCache = reinterpret_cast<GetCacheFn>(module_->dnsApi[kDnsGetCacheDataTableSlot]);
    auto query = reinterpret_cast<QueryFn>(module_->dnsApi[kDnsQueryWSlot]);
    auto listFree = reinterpret_cast<ListFreeFn>(module_->dnsApi[kDnsRecordListFreeSlot]);
    auto dnsFree = reinterpret_cast<FreeFn>(module_->dnsApi[kDnsFreeSlot]);
    if (!getCache || !query || !listFree) return 0;
    win32::DNS_CACHE_ENTRY* entry = nullptr;
    if (!getCache(&entry)) return 0;
    int32_t rc = 0;
    while (entry) {
        // The next link is taken before the entry itself is freed at the bottom of the loop.
        win32::DNS_CACHE_ENTRY* next = entry->pNext;
        win32::DNS_RECORD* records = nullptr;
        // Entries of type 0 are not queried. Once rc holds an error, no further queries run, but
        // the walk goes on so every entry still reaches the freeing step.
        if (rc == 0 && entry->wType != 0 &&
            query(entry->pszName, entry->wType, 0, nullptr, &records, nullptr) == 0) {
            // The wide name is converted with the component's code page. Passing one byte less
            // than the buffer keeps the zeroed last byte as a terminator. A null name gives an
            // empty heading.
            char name[1024] = {};
            if (entry->pszName)
                win32::WideCharToMultiByte(uint32_t(codePage_), 0, entry->pszName, -1, name,
                                           int(sizeof name) - 1, nullptr, nullptr);
            // A blank line separates cache entries, but none precedes the first.
            if (!out.isEmpty()) rc = out.appendString("\r\n");
            if (rc == 0) rc = out.appendString(name);
            if (rc == 0) rc = out.appendString("\r\n----------------------------------------\r\n");
            // A successful query can still return no records. That case prints "No records of
            // type" with the entry's type name.
            if (records) {
                for (const win32::DNS_RECORD* r = records; r && rc == 0; r = r->pNext) {
                    // Records after the first are separated from the previous one by a blank line.
                    if (r != records) rc = out.appendString("\r\n");
                    if (rc == 0) rc = appendRecord(out, *r);
                }
                // The record list is freed even when an append failed partway through it.
                listFree(records, win32::DnsFreeRecordList);
            } else {
                if (rc == 0) rc = out.appendString("No records of type ");
                if (rc == 0) rc = out.appendString(typeName(entry->wType));
                if (rc == 0) rc = out.appendString("\r\n");
            }
        }
        // The name and the entry are freed separately, both flat, and only when the DnsFree slot
        // is filled.
        if (dnsFree) {
            dnsFree(entry->pszName, win32::DnsFreeFlat);
            dnsFree(entry, win32::DnsFreeFlat);
        }
        entry = next;
    }
    return rc;
}

}  // namespace dorvane::components
