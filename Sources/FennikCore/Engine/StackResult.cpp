/*
 * Crops a stacked image. croppedRect pulls a requested rectangle inside the image, and cropped
 * copies that rectangle out of each planar channel into a new, compact result that keeps the
 * percentage and the frames per alignment point.
 */
#include "Engine/StackResult.hpp"

#include <algorithm>

namespace fennik {

std::array<int64_t, 4> StackResult::croppedRect(int64_t width, int64_t height, int64_t x, int64_t y, int64_t w,
                                                int64_t h) {
    // The corner is fixed first: x = 120, y = −5 in a 100 × 80 image give 99 and 0. The size then
    // shrinks to fit, so w = 50, h = 200 give 1 and 80, and any size below 1 becomes 1.
    const int64_t cx = std::max<int64_t>(std::min(x, width - 1), 0);
    const int64_t cy = std::max<int64_t>(std::min(y, height - 1), 0);
    const int64_t cw = std::max<int64_t>(std::min(w, width - cx), 1);
    const int64_t ch = std::max<int64_t>(std::min(h, height - cy), 1);
    return {cx, cy, cw, ch};
}

StackResult StackResult::cropped(int64_t x, int64_t y, int64_t w, int64_t h) const {
    const auto [cx, cy, cw, ch] = croppedRect(width_, height_, x, y, w, h);
    std::vector<float> out(static_cast<size_t>(cw * ch * channels_), 0.0f);
    const size_t plane = static_cast<size_t>(width_ * height_);
    for (int64_t c = 0; c < channels_; ++c)
        for (int64_t row = 0; row < ch; ++row) {
            // Source rows step by the full width inside planes of width × height; target rows step
            // by cw inside planes of cw × ch.
            const size_t from = static_cast<size_t>(c) * plane + static_cast<size_t>((cy + row) * width_ + cx);
            const size_t to = static_cast<size_t>((c * ch + row) * cw);
            // An empty source image (width or height 0) leaves the pixel 0.
            if (from + static_cast<size_t>(cw) <= data_.size())
                std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(from), cw,
                            out.begin() + static_cast<std::ptrdiff_t>(to));
        }
    return StackResult(percent_, framesPerAP_, cw, ch, channels_, std::move(out));
}

} // namespace fennik
