#pragma once
// The display rendering every image of the window goes through: the
// percentile stretch and gamma of the engine's preview, at most 2048 pixels on
// the longer side.

#include "Engine/Preview.hpp"
#include "Engine/StackResult.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace fennik {

inline constexpr int64_t displayMaxSide = 2048;

// The display image of a planar image, or null when it cannot be rendered;
// with `factors`, of the image whose planes are multiplied by them (the
// display's white balance), rendered without writing the planes.
std::shared_ptr<const DisplayImage> renderDisplay(std::span<const float> planar, int64_t width, int64_t height,
                                                  int64_t channels,
                                                  const std::array<float, 3>& factors = {1.0f, 1.0f, 1.0f});

// One preview per result, in the results' order; null where a result cannot
// be rendered, so index i always belongs to result i.
std::vector<std::shared_ptr<const DisplayImage>> resultPreviews(const std::vector<StackResult>& results);

} // namespace fennik
