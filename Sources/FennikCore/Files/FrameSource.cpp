/*
 * Default FrameSource behaviour: the colour override and sample byte order are kept in atomics so
 * one thread can change them while others read frames, and effectiveColor prefers the override.
 */
#include "Files/FrameSource.hpp"

namespace fennik {

bool FrameSource::readFrameNotingFilledRows(int index, void* buffer, std::vector<RowBand>& filled) {
    // Cleared so a reused vector holds no bands from an earlier frame; this default fills no rows.
    filled.clear();
    return readFrame(index, buffer);
}

std::optional<SERColor> FrameSource::colorOverride() const {
    return serColorFromRaw(colorOverride_.load(std::memory_order_acquire));
}

void FrameSource::setColorOverride(std::optional<SERColor> override) {
    // -1 stores "no override".
    colorOverride_.store(override ? rawValue(*override) : -1, std::memory_order_release);
}

bool FrameSource::bigEndianSamples() const {
    return bigEndian_.load(std::memory_order_acquire);
}

void FrameSource::setBigEndianSamples(bool bigEndian) {
    bigEndian_.store(bigEndian, std::memory_order_release);
}

SERColor FrameSource::effectiveColor() const {
    return colorOverride().value_or(color());
}

} // namespace fennik
