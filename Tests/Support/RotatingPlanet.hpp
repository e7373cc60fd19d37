#pragma once
// A planet that turns about its pole during a capture: a limb-darkened,
// flattened disc with cloud belts (bands of latitude), a small bright spot
// and fainter ovals fixed on its surface, seen at any moment of its rotation.
// The geometry is the one the derotating loader undoes, so a capture made of
// it can be turned back exactly.

#include "Support/SyntheticCapture.hpp"

#include <cstdint>
#include <vector>

namespace fennik::test {

struct RotatingPlanet {
    int width = 160;
    int height = 120;
    // Disc centre in the image, pixels.
    double cx = 80;
    double cy = 60;
    // Equatorial and polar radius, pixels.
    double radius = 45;
    double polarRadius = 42;
    // Direction of the projected pole axis in the image, degrees: 0 along +x,
    // 90 along +y (down). The equator runs along (−sin, cos) of it.
    double poleAngle = 90;
    // Sense of rotation, +1 or −1: with +1 surface features near the disc
    // centre move along the equator direction (−sin, cos) of poleAngle.
    double sign = 1;
    double periodHours = 1;
    // Latitude of the sub-Earth point, degrees.
    double subEarthLat = 0;
    // Strength of the cloud belts (1 as rendered, 0 none) and of the limb
    // darkening (the limb's brightness is 1 − limbDarkening of the centre's).
    double belts = 1;
    double limbDarkening = 0.6;
    uint32_t seed = 1;

    // The planet `seconds` after its reference instant (when the bright spot
    // crosses the central meridian), on a dark sky (0.02), its disc centre
    // moved by (dx, dy): width × height values in row order.
    std::vector<float> render(double seconds, double dx = 0, double dy = 0) const;
};

// An 8-bit mono capture of `planet`: frame i shows it times[i] seconds after
// its reference instant, moved and blurred by motion[i] (missing entries:
// none), with uniform noise of ±`noise` added (its own pattern per frame).
// Its per-frame time stamps are start + times[i] (Unix seconds).
SyntheticCapture rotatingPlanetCapture(const RotatingPlanet& planet, const std::vector<double>& times,
                                       const std::vector<FrameMotion>& motion = {}, double start = 1.7e9,
                                       float noise = 0.0f);

} // namespace fennik::test
