#pragma once
// The DNS client cache calls of Windows' dnsapi. Linux keeps no resolver cache of its own that a program
// could list or flush (a caching daemon, when one runs, is not reachable through a portable interface), so
// these calls exist for their callers and answer ERROR_NOT_SUPPORTED (50): DnsFlushResolverCache and
// DnsGetCacheDataTable return false with 50 as the last error and no table; DnsQuery_W (used only to list
// cached records) returns 50 and no records. DnsRecordListFree frees a list from the DNS client (dns.h).

#include <cstdint>

#include "platform/win32/dns.h"

namespace win32 {

struct DNS_CACHE_ENTRY {
    DNS_CACHE_ENTRY* pNext;
    char16_t* pszName;
    uint16_t wType;
    uint16_t wDataLength;
    uint32_t dwFlags;
};

bool DnsFlushResolverCache();
bool DnsGetCacheDataTable(DNS_CACHE_ENTRY** table);
int32_t DnsQuery_W(const char16_t* name, uint16_t type, uint32_t options, void* extra, DNS_RECORD** results,
                   void* reserved);
void DnsRecordListFree(DNS_RECORD* list, DNS_FREE_TYPE freeType);

}  // namespace win32
