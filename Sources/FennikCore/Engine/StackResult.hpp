#pragma once
// One stacked image: the percentage it was made for, the frames accumulated
// per alignment point, and the planar, linear samples (full scale 1.0, not
// clamped), with the white-balance gains when some were applied.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace fennik {

class StackResult {
public:
    StackResult(double percent, int64_t framesPerAP, int64_t width, int64_t height, int64_t channels,
                std::vector<float> data)
        : percent_(percent), framesPerAP_(framesPerAP), width_(width), height_(height), channels_(channels),
          data_(std::move(data)) {}

    double percent() const { return percent_; }
    int64_t framesPerAP() const { return framesPerAP_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    int64_t channels() const { return channels_; }
    // Channel after channel, row after row.
    const std::vector<float>& data() const { return data_; }
    std::vector<float>& data() { return data_; }
    // Red, green and blue gains applied by white balance, or nothing.
    const std::optional<std::array<float, 3>>& whiteBalance() const { return whiteBalance_; }
    void setWhiteBalance(std::optional<std::array<float, 3>> gains) { whiteBalance_ = gains; }

    // The rectangle (x, y, w, h) of every plane as a new result without white
    // balance. The rectangle is pulled inside the image (corner first, then
    // the size) and keeps at least one pixel in each direction.
    StackResult cropped(int64_t x, int64_t y, int64_t w, int64_t h) const;
    // The rectangle cropped(x, y, w, h) keeps of an image of width × height,
    // as {x, y, w, h}.
    static std::array<int64_t, 4> croppedRect(int64_t width, int64_t height, int64_t x, int64_t y, int64_t w,
                                              int64_t h);

    bool operator==(const StackResult&) const = default;

private:
    double percent_;
    int64_t framesPerAP_;
    int64_t width_;
    int64_t height_;
    int64_t channels_;
    std::vector<float> data_;
    std::optional<std::array<float, 3>> whiteBalance_;
};

} // namespace fennik
