#pragma once
// Fixes how many frames the passes keep in flight (FramesInFlight's slot
// override) for a test's scope, and puts back what was set before.

#include "Engine/Session/FramesInFlight.hpp"

#include <cstddef>
#include <optional>

namespace fennik::test {

class SlotOverride {
public:
    explicit SlotOverride(std::optional<size_t> slots) { FramesInFlight::setSlotOverride(slots); }
    ~SlotOverride() { FramesInFlight::setSlotOverride(before_); }
    SlotOverride(const SlotOverride&) = delete;
    SlotOverride& operator=(const SlotOverride&) = delete;

private:
    std::optional<size_t> before_ = FramesInFlight::slotOverride();
};

} // namespace fennik::test
