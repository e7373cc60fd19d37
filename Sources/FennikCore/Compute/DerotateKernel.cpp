/*
 * Registers the "derotate" grid kernel. Each pixel inside the disc takes its value from where its
 * surface point lands after turning about the pole, sampled bilinearly; other pixels keep their
 * own value. Slot 0 holds the channel planes, 1 the luma, 2 and 3 their outputs, and 4 the
 * DerotParams record. validateDerotate checks the buffer sizes when the launch is encoded.
 */
#include "Compute/DerotateKernel.hpp"

#include "Compute/KernelParams.hpp"
#include "Compute/LaunchChecks.hpp"
#include "Compute/Sampler.hpp"

#include <cmath>

namespace fennik {

namespace {

void derotateElement(uint32_t x, uint32_t y, uint32_t z, const DerotParams& p, const Bindings& b) {
    // The grid may be larger than the image, so threads past it or with z ≠ 0 do nothing.
    if (z != 0 || x >= p.width || y >= p.height) return;
    const size_t plane = size_t(p.width) * p.height;
    const size_t o = size_t(y) * p.width + x;

    // Disc coordinates of the pixel.
    const float dx = static_cast<float>(x) - p.cx;
    const float dy = static_cast<float>(y) - p.cy;
    // X and Y are relative to the disc's axes ex and ey and scaled by its radii R and Rp, so the
    // rim lies at r2 = 1.
    const float X = (dx * p.ex.x + dy * p.ex.y) / p.R;
    const float Y = (dx * p.ey.x + dy * p.ey.y) / p.Rp;
    const float r2 = X * X + Y * Y;

    float sx = static_cast<float>(x), sy = static_cast<float>(y);
    // Near and beyond the rim, sx and sy stay at the pixel itself, so it samples its own value.
    if (r2 < 0.995f) {
        // The surface point, turned about the pole by Rodrigues' formula.
        const float vx = X, vy = Y, vz = std::sqrt(1.0f - r2);
        const KernelFloat3 k = p.pole;
        const float cx = k.y * vz - k.z * vy;
        const float cy = k.z * vx - k.x * vz;
        const float cz = k.x * vy - k.y * vx;
        const float kv = k.x * vx + k.y * vy + k.z * vz;
        const float c1 = 1.0f - p.cosA;
        const float rx = vx * p.cosA + cx * p.sinA + k.x * kv * c1;
        const float ry = vy * p.cosA + cy * p.sinA + k.y * kv * c1;
        const float rz = vz * p.cosA + cz * p.sinA + k.z * kv * c1;
        // A point turned to the far side also keeps the pixel's own position.
        if (rz > 0.0f) {  // faces the observer
            sx = p.cx + rx * p.R * p.ex.x + ry * p.Rp * p.ey.x;
            sy = p.cy + rx * p.R * p.ex.y + ry * p.Rp * p.ey.y;
        }
    }

    BilinearAxis ax, ay;
    // A sample that falls outside the image copies the pixel unchanged.
    const bool inside = bilinearAxis(sx, p.width, ax) && bilinearAxis(sy, p.height, ay);
    const float* image = b.buffer<float>(0);
    float* outImage = b.buffer<float>(2);
    for (uint32_t c = 0; c < p.channels; ++c) {
        const float* src = image + c * plane;
        outImage[c * plane + o] = inside ? bilinearValue(src, p.width, ax, ay) : src[o];
    }
    const float* luma = b.buffer<float>(1);
    b.buffer<float>(3)[o] = inside ? bilinearValue(luma, p.width, ax, ay) : luma[o];
}

void validateDerotate(const Bindings& b, GridSize grid) {
    // An empty grid needs no buffers and skips reading the record.
    if (launch::empty(grid)) return;
    const auto& p = b.bytes<DerotParams>(4);
    const int64_t plane = launch::count("derotate", {p.width, p.height});
    // For example, width 4, height 3 and 3 channels give 12 floats per plane and 36 per image.
    const int64_t image = launch::count("derotate", {plane, p.channels});
    launch::requireBuffer<float>(b, "derotate", 0, image);
    launch::requireBuffer<float>(b, "derotate", 1, plane);
    launch::requireBuffer<float>(b, "derotate", 2, image);
    launch::requireBuffer<float>(b, "derotate", 3, plane);
}

} // namespace

void addDerotateKernel(KernelLibrary& library) {
    KernelFunction k = gridKernel<DerotParams>("derotate", 4, derotateElement);
    k.validate = validateDerotate;
    library.push_back(std::move(k));
}

} // namespace fennik
