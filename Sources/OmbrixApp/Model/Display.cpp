/*
 * Renders planar float images for the window through the engine's preview stretch and gamma,
 * capped at displayMaxSide, and wraps each result in a shared const image; resultPreviews does
 * this per stack result.
 */
#include "Model/Display.hpp"

namespace fennik {

std::shared_ptr<const DisplayImage> renderDisplay(std::span<const float> planar, int64_t width, int64_t height,
                                                  int64_t channels, const std::array<float, 3>& factors) {
    auto image = Preview::displayImage(planar, width, height, channels, Preview::lowPercentile,
                                       Preview::highPercentile, Preview::displayGamma, displayMaxSide, factors);
    if (!image) return nullptr;
    // The rendered image is moved into shared ownership rather than copied.
    return std::make_shared<const DisplayImage>(std::move(*image));
}

std::vector<std::shared_ptr<const DisplayImage>> resultPreviews(const std::vector<StackResult>& results) {
    std::vector<std::shared_ptr<const DisplayImage>> previews;
    previews.reserve(results.size());
    for (const StackResult& result : results)
        previews.push_back(renderDisplay(result.data(), result.width(), result.height(), result.channels()));
    return previews;
}

} // namespace fennik
