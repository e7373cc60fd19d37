#pragma once
// The bilinear sampler of the kernels (accumulateGlobal, accumulateAP,
// apRefine, derotate), on one plane of W × H floats in row order.
//
// A point (x, y) is inside when 0 ≤ x ≤ W − 1 and 0 ≤ y ≤ H − 1; anything else,
// NaN included, is outside and has no value. Inside, x0 = ⌊x⌋, x1 =
// min(x0 + 1, W − 1), fx = x − x0 (likewise in y), and the value is
//   mix(mix(P(x0, y0), P(x1, y0), fx), mix(P(x0, y1), P(x1, y1), fx), fy)
// with mix(p, q, t) = p + (q − p)·t. Integer points give the pixel's own value
// without rounding, the last row and column included (which is the value
// interpolating them with the pixel before, at fraction 1). A plane one pixel
// wide (or high) is read at that one column (row); no read leaves the plane.
//
// The sampler is split into the two axes so that a kernel walking a row can
// find the row's axis once: sampling through bilinearAxis/bilinearValue gives
// exactly the values of sampleBilinear.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fennik {

// Where a coordinate falls on one axis: the two pixel indices and the
// fraction towards the second.
struct BilinearAxis {
    uint32_t i0 = 0;
    uint32_t i1 = 0;
    float f = 0;
};

inline float bilinearMix(float p, float q, float t) { return p + (q - p) * t; }

// The axis part of coordinate c on an axis of n pixels; false when c lies
// outside 0 … n − 1 or is NaN (and for n = 0).
inline bool bilinearAxis(float c, uint32_t n, BilinearAxis& axis) {
    // In double, so that n − 1 is exact for every n.
    if (!(c >= 0.0f && static_cast<double>(c) <= static_cast<double>(n) - 1.0)) return false;
    // c ≥ 0: truncation is the floor. Only c = n − 1 has i = n − 1; it takes
    // the pixel itself with fraction 0, the same value as the pixel before it
    // with fraction 1, but without rounding.
    const uint32_t i = static_cast<uint32_t>(c);
    axis.i0 = i;
    axis.i1 = std::min(i + 1, n - 1);
    axis.f = c - static_cast<float>(i);
    return true;
}

// The value at the point given by its two axes; `stride` is the plane's width.
inline float bilinearValue(const float* plane, size_t stride, const BilinearAxis& ax, const BilinearAxis& ay) {
    const float* r0 = plane + static_cast<size_t>(ay.i0) * stride;
    const float* r1 = plane + static_cast<size_t>(ay.i1) * stride;
    const float a = bilinearMix(r0[ax.i0], r0[ax.i1], ax.f);
    const float b = bilinearMix(r1[ax.i0], r1[ax.i1], ax.f);
    return bilinearMix(a, b, ay.f);
}

// Samples the width × height plane at (x, y) into `value`; false (and
// `value` untouched) when the point is outside.
inline bool sampleBilinear(const float* plane, uint32_t width, uint32_t height, float x, float y, float& value) {
    BilinearAxis ax, ay;
    if (!bilinearAxis(x, width, ax) || !bilinearAxis(y, height, ay)) return false;
    value = bilinearValue(plane, width, ax, ay);
    return true;
}

} // namespace fennik
