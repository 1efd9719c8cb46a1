/*
 * A process-wide table, guarded by one mutex, maps handle values to shared owners of kernel
 * objects. registerHandle gives out 4, 8, 12 and so on, so a closed value never comes back.
 * lookupHandle hands out another owner, which keeps the object alive past a concurrent
 * CloseHandle. CloseHandle moves the owner out, erases the entry and drops that reference only
 * after unlocking.
 */
#include "platform/win32/handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/win32/errors.h"

namespace win32 {

namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 4;  // multiples of 4, like the system's; 0 and all-ones never come out
};

// Never destroyed: detached threads may still close their handles while the process exits.
HandleTable& table() {
    static HandleTable* instance = new HandleTable;
    return *instance;
}

}  // namespace

WaitResult KernelObject::wait(uint32_t, bool) { return WaitResult::notWaitable; }

HANDLE registerHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    HandleTable& t = table();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        // Copying the owner while the lock is held means a close that follows cannot free the
        // object while this caller still uses it.
        if (it != t.objects.end()) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;  // released outside the table's lock
    HandleTable& t = table();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it != t.objects.end()) {
            object = std::move(it->second);
            t.objects.erase(it);
        }
    }
    // A missing entry is the only failure; null, INVALID_HANDLE_VALUE and closed values all end
    // here, because every issued value is a nonzero multiple of 4.
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

size_t openHandleCount() {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.objects.size();
}

}  // namespace win32
