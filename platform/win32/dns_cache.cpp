/*
 * Answers every dnsapi cache call with ERROR_NOT_SUPPORTED, first clearing any non-null
 * out-pointer so a caller never reads an old table or record list; DnsRecordListFree only passes
 * its arguments on to DnsFree.
 */
#include "platform/win32/dns_cache.h"

#include "platform/win32/errors.h"

namespace win32 {

bool DnsFlushResolverCache() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

bool DnsGetCacheDataTable(DNS_CACHE_ENTRY** table) {
    if (table != nullptr) *table = nullptr;
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

int32_t DnsQuery_W(const char16_t* /*name*/, uint16_t /*type*/, uint32_t /*options*/, void* /*extra*/,
                   DNS_RECORD** results, void* /*reserved*/) {
    if (results != nullptr) *results = nullptr;
    return static_cast<int32_t>(ERROR_NOT_SUPPORTED);
}

void DnsRecordListFree(DNS_RECORD* list, DNS_FREE_TYPE freeType) { DnsFree(list, freeType); }

}  // namespace win32
