#pragma once
// Puts a replacement (a function, or null to empty the slot) into one slot of a module's function table for
// the life of the object, then restores what was there. For tests; use it only while no other thread calls
// through the table.

namespace dorvane::components {

class ScopedSlot {
  public:
    ScopedSlot(void** slot, void* replacement) noexcept : slot_(slot), saved_(*slot) { *slot = replacement; }
    ScopedSlot(ScopedSlot&& other) noexcept : slot_(other.slot_), saved_(other.saved_) {
        other.slot_ = nullptr;
    }
    ScopedSlot(const ScopedSlot&) = delete;
    ScopedSlot& operator=(const ScopedSlot&) = delete;
    ~ScopedSlot() {
        if (slot_) *slot_ = saved_;
    }

  private:
    void** slot_;
    void* saved_;
};

}  // namespace dorvane::components
