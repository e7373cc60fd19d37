#pragma once
// Generated test images with content moved by known (also sub-pixel)
// amounts, for the correlation and registration tests.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace fennik::test {

// A smooth random texture of Gaussian blobs (radii 1.5 … 4 px) on the level
// 0.2, width × height in row order, sampled at (x − dx, y − dy): its content
// appears moved by (+dx, +dy). The same seed gives the same texture.
std::vector<float> blobTexture(int64_t width, int64_t height, double dx, double dy, uint32_t seed = 1);

// The texture of blobTexture (same seed, same blobs), each blob moved by the
// displacement field at its own centre: content at (x, y) appears at
// (x, y) + displacement(x, y), a smooth warp when the field is smooth.
std::vector<float> warpedBlobTexture(int64_t width, int64_t height,
                                     const std::function<std::pair<double, double>(double x, double y)>& displacement,
                                     uint32_t seed = 1);

// A periodic texture of side n (blobs as above, wrapped around the square),
// circularly moved by (+dx, +dy): exact for any real shift and across the
// wrap-around.
std::vector<float> periodicTexture(int64_t n, double dx, double dy, uint32_t seed = 1);

// A textured planet disc on a dark sky (0.02): radius `radius`, centre (cx, cy)
// (any real values), with cloud bands and spots that move with the disc and a
// soft one-pixel limb, width × height in row order. The same seed gives the
// same planet.
std::vector<float> planetDisc(int64_t width, int64_t height, double cx, double cy, double radius, uint32_t seed = 1);

// Gaussian blur of standard deviation `sigma` pixels, in place (separable,
// edges repeated); nothing for sigma ≤ 0.
void gaussianBlur(std::vector<float>& image, int64_t width, int64_t height, double sigma);

// Uniform noise in −amplitude … +amplitude around `level`.
std::vector<float> noiseImage(int64_t width, int64_t height, float level, float amplitude, uint32_t seed = 1);

} // namespace fennik::test
