#pragma once
// The derotation geometry of one capture: the measured planet disc, its pole
// axis, sense and period of rotation, and the reference time all frames are
// turned back to; the per-frame record of the derotate kernel; and the fit of
// the disc's ellipse to a luma image.

#include "Basics/Date.hpp"
#include "Compute/KernelParams.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace fennik {

struct DerotationModel {
    float cx = 0, cy = 0;      // centre of the disc in the reference image, pixels
    float R = 0;               // equatorial radius, pixels
    float Rp = 0;              // polar radius, pixels (smaller than R for an oblate planet)
    float poleAngle = 0;       // direction of the projected rotation axis in the image, degrees
    float sign = 1;            // sense of rotation, +1 or −1
    double periodHours = 0;    // rotation period used, hours
    float subEarthLat = 0;     // planetographic latitude of the sub-Earth point, degrees
    Date t0{};                 // the time frames are turned back to
    float driftPx = 0;         // drift of disc features measured over the capture, pixels
    float expectedPx = 0;      // drift expected from the rotation period, pixels
    float totalPx = 0;         // rotation displacement over the whole capture, pixels

    // All twelve fields equal (floats as numbers, the time exactly).
    bool operator==(const DerotationModel&) const = default;
};

// The per-frame record the session hands to its frame processors: the
// derotate kernel's own record.
using DerotGPUParams = DerotParams;

// The ellipse fitted to the bright part of an image.
struct DiscEllipse {
    float cx = 0, cy = 0;  // centre, pixels
    float a = 0;           // semi-major axis, pixels
    float b = 0;           // semi-minor axis, pixels
    float angle = 0;       // direction of the minor axis, degrees
};

namespace DerotationEstimator {

// The disc fit of a luma image of width × height floats in row order: the
// centre and the moments of the pixels brighter than p25 + 0.15 × (max − p25),
// p25 the 25th percentile of every 13th value. Nothing when the image does
// not hold exactly width × height values, is empty, or has at most 50 such
// pixels. For a uniformly bright disc a and b are its semi-axes.
std::optional<DiscEllipse> ellipse(std::span<const float> luma, int64_t width, int64_t height);

} // namespace DerotationEstimator

} // namespace fennik
