#pragma once
// The frame of a capture that stands for the whole at opening (it decides the
// surface mode and the byte order of 16-bit samples): the middle frame, or,
// when that one cannot be read or shows nothing (a dropped frame, a closed
// shutter), the nearest frame to the middle that does.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace fennik {

// How many frames around the middle are tried at most: a capture whose
// frames near the middle all show nothing is judged as showing nothing,
// without reading on through the whole file at opening.
inline constexpr int64_t middleFrameSearch = 64;

// The first frame, in the order middle (frameCount / 2), middle + 1,
// middle − 1, middle + 2, … within 0 ..< frameCount and at most
// middleFrameSearch of them, for which `shows(frame)` is true; nothing when
// none is.
template <class Shows>
std::optional<int64_t> frameNearestMiddle(int64_t frameCount, const Shows& shows) {
    const int64_t middle = frameCount / 2;
    const int64_t tries = std::min(frameCount, middleFrameSearch);
    int64_t tried = 0;
    for (int64_t distance = 0; tried < tries; ++distance) {
        const int64_t candidates[2] = {middle + distance, middle - distance};
        for (int c = 0; c < (distance == 0 ? 1 : 2) && tried < tries; ++c) {
            const int64_t frame = candidates[c];
            if (frame < 0 || frame >= frameCount) continue;
            ++tried;
            if (shows(frame)) return frame;
        }
    }
    return std::nullopt;
}

} // namespace fennik
