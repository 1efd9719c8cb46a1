// The SSPI handle table; see sspi_handles.h.
#include "platform/win32/sspi_handles.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace win32::sspi {
namespace {

// The kind is kept beside the object, so a lookup under a different kind misses even when the
// serial matches.
struct Entry {
    HandleKind kind;
    std::shared_ptr<void> object;
};

struct Table {
    std::mutex mutex;
    std::map<uintptr_t, Entry> entries;
    // Serials start at 1 and only grow, so a stale handle finds no entry.
    uintptr_t next = 1;
};

Table& table() {
    static Table* instance = new Table;  // outlives every static object that may still release handles
    return *instance;
}

}  // namespace

// The serial is taken and the entry added under one lock, so no two callers get the same serial.
SecHandle addHandle(HandleKind kind, std::shared_ptr<void> object) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uintptr_t serial = t.next++;
    t.entries.emplace(serial, Entry{kind, std::move(object)});
    return SecHandle{serial, uintptr_t(kind)};
}

std::shared_ptr<void> findHandle(const SecHandle* handle, HandleKind kind) {
    // A wrong dwUpper is refused before the lock is taken.
    if (handle == nullptr || handle->dwUpper != uintptr_t(kind)) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto found = t.entries.find(handle->dwLower);
    if (found == t.entries.end() || found->second.kind != kind) return nullptr;
    return found->second.object;
}

std::shared_ptr<void> removeHandle(const SecHandle* handle, HandleKind kind) {
    if (handle == nullptr || handle->dwUpper != uintptr_t(kind)) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto found = t.entries.find(handle->dwLower);
    if (found == t.entries.end() || found->second.kind != kind) return nullptr;
    // Moving the object out ends the table's reference here, so the caller's copy is the one whose
    // release may run the destructor, outside the lock.
    std::shared_ptr<void> object = std::move(found->second.object);
    t.entries.erase(found);
    return object;
}

namespace {

struct Failures {
    std::mutex mutex;
    // Number of armed slots, read without the lock so that injectedFailure costs one atomic load
    // when nothing is armed.
    std::atomic<int> armed{0};
    struct Slot {
        SECURITY_STATUS status = SEC_E_OK;
        uint32_t countdown = 0;  // 0: not armed
    } slots[size_t(Call::Count)];
};

Failures& failures() {
    static Failures* instance = new Failures;
    return *instance;
}

}  // namespace

void failCall(Call call, SECURITY_STATUS status, uint32_t nth) {
    Failures& f = failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    Failures::Slot& slot = f.slots[size_t(call)];
    if (slot.countdown != 0) f.armed--;
    // nth 0 counts as 1; re-arming an armed slot first takes it off armed, so armed still counts
    // slots.
    slot = {status, nth == 0 ? 1 : nth};
    f.armed++;
}

void clearFailures() {
    Failures& f = failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (Failures::Slot& slot : f.slots) slot = {};
    f.armed = 0;
}

SECURITY_STATUS injectedFailure(Call call) {
    Failures& f = failures();
    if (f.armed.load(std::memory_order_relaxed) == 0) return SEC_E_OK;
    std::lock_guard<std::mutex> lock(f.mutex);
    Failures::Slot& slot = f.slots[size_t(call)];
    // With nth 3, the first two calls take the countdown to 2 and 1 and run; the third reaches 0,
    // disarms the slot and returns its status.
    if (slot.countdown == 0 || --slot.countdown != 0) return SEC_E_OK;
    f.armed--;
    return slot.status;
}

size_t liveHandleCount() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.entries.size();
}

ssl_ctx_st* credentialsTlsContext(const SecHandle* credential) {
    std::shared_ptr<Credentials> credentials = findCredentials(credential);
    // The raw context stays owned by the Credentials object; the reference taken here is dropped
    // on return.
    return credentials ? credentials->tls : nullptr;
}

}  // namespace win32::sspi
