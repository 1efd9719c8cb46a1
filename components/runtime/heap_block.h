#pragma once
// The one place where the component runtime takes memory from the heap. Allocation never throws: a failed
// request answers null and the caller reports kOutOfMemory (200). Blocks are plain malloc blocks.
//
// Test seam: AllocationFailureScope lets the next `successes` requests of the calling thread succeed and
// makes every later one fail until the scope ends, so tests can reach each out-of-memory path.

#include <cstddef>
#include <cstdint>

namespace dorvane::components {

void* allocateBlock(size_t size) noexcept;
void* reallocateBlock(void* block, size_t size) noexcept;  // null on failure; the old block then stays valid
void freeBlock(void* block) noexcept;                      // null is ignored

class AllocationFailureScope {
  public:
    explicit AllocationFailureScope(int64_t successes) noexcept;
    ~AllocationFailureScope();
    AllocationFailureScope(const AllocationFailureScope&) = delete;
    AllocationFailureScope& operator=(const AllocationFailureScope&) = delete;

  private:
    int64_t previous_;
};

}  // namespace dorvane::components
