#pragma once
// One action's hold on a decoded envelope. The envelope itself is shared read-only by every action that it
// names, so handing it to several actions costs a reference each, not a copy; the processed flags are the
// action's own (they start as the envelope's `processed` list and follow the rules of processed_flags.h).
// The encoded size is taken once, while the envelope still has a single holder: given by whoever parsed the
// envelope, or else measured then; measuring or serialising a shared envelope would write protobuf's cached
// sizes from several threads.
// An item belongs to one thread at a time (an action's queue, its pass); copies share the envelope and take
// their own flags. The shared envelope is never changed and is released by whichever holder goes last.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pb_main.pb.h"

namespace dorvane::velmora {

class QueuedEnvelope {
  public:
    // Takes the envelope (moved in).
    explicit QueuedEnvelope(PBData&& envelope);
    // The same for an envelope whose encoded size is known (the payload it was just parsed from): measuring
    // it again walks every field of a message that another thread may have parsed.
    QueuedEnvelope(PBData&& envelope, size_t encodedSize);

    const PBData& envelope() const { return *envelope_; }
    const google::protobuf::RepeatedField<bool>& processed() const { return processed_; }
    // The envelope's encoded size when it was taken.
    size_t encodedSize() const { return encodedSize_; }
    // How many items hold the envelope (this one included).
    long holders() const { return envelope_.use_count(); }

    bool isProcessed(int index) const;
    void markProcessed(int index);

    // The envelope as this action would store it (its own flags): the shared envelope itself when this item
    // is its only holder and the flags are unchanged, otherwise a copy made in `scratch`.
    const PBData& standalone(PBData& scratch) const;

    // The text an action made of the envelope's records before queueing the item, so that its worker only
    // writes it: record i's text ends at ends[i] and starts where record i - 1's ends (records already
    // processed then have none). Made under one layout of the action's (`layout`, never reused); a worker
    // under another layout ignores it. The action's own: a copy of the item starts without one.
    struct Rendering {
        uint64_t layout = 0;
        std::string text;
        std::vector<uint32_t> ends;
        std::string_view record(int index) const {
            const uint32_t begin = index == 0 ? 0 : ends[size_t(index) - 1];
            return std::string_view(text).substr(begin, ends[size_t(index)] - begin);
        }
    };
    // Texts made of one envelope under several layouts (one per action that made one).
    using Renderings = std::vector<std::unique_ptr<Rendering>>;
    const Rendering* rendering() const { return rendering_.held.get(); }
    void setRendering(std::unique_ptr<Rendering> rendering) { rendering_.held = std::move(rendering); }

  private:
    // Moves with the item; a copy is for another action and starts empty.
    struct RenderingSlot {
        std::unique_ptr<Rendering> held;
        RenderingSlot() = default;
        RenderingSlot(const RenderingSlot&) {}
        RenderingSlot& operator=(const RenderingSlot&) {
            held.reset();
            return *this;
        }
        RenderingSlot(RenderingSlot&&) noexcept = default;
        RenderingSlot& operator=(RenderingSlot&&) noexcept = default;
    };

    std::shared_ptr<const PBData> envelope_;
    google::protobuf::RepeatedField<bool> processed_;
    size_t encodedSize_ = 0;
    RenderingSlot rendering_;
};

// The processed_flags.h helpers for an action's item.
inline bool isProcessed(const QueuedEnvelope& item, int index) { return item.isProcessed(index); }
inline void markProcessed(QueuedEnvelope& item, int index) { item.markProcessed(index); }

}  // namespace dorvane::velmora
