/*
 * Routes every heap request through a per-thread counter that tests can limit. When no scope is
 * active each request reaches malloc or realloc; inside a scope each request uses up one success,
 * and requests fail once none are left.
 */
#include "components/runtime/heap_block.h"

#include <cstdlib>

namespace dorvane::components {
namespace {

// Requests the calling thread may still make before they fail; -1 means no limit (production).
thread_local int64_t requestsLeft = -1;

// For example, a scope of 2 lets two requests succeed and fails the third.
bool takeRequest() noexcept {
    if (requestsLeft < 0) return true;
    if (requestsLeft == 0) return false;
    --requestsLeft;
    return true;
}

}  // namespace

void* allocateBlock(size_t size) noexcept { return takeRequest() ? std::malloc(size) : nullptr; }

void* reallocateBlock(void* block, size_t size) noexcept {
    return takeRequest() ? std::realloc(block, size) : nullptr;
}

void freeBlock(void* block) noexcept { std::free(block); }

AllocationFailureScope::AllocationFailureScope(int64_t successes) noexcept : previous_(requestsLeft) {
    // A negative count means every request fails at once. The saved previous value lets scopes
    // nest.
    requestsLeft = successes < 0 ? 0 : successes;
}

AllocationFailureScope::~AllocationFailureScope() { requestsLeft = previous_; }

}  // namespace dorvane::components
