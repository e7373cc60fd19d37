#include "Support/RotatingPlanet.hpp"

#include "Support/TestRandom.hpp"
#include "Support/SyntheticImage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace fennik::test {

namespace {

using Vec = std::array<double, 3>;

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// v turned about the unit axis k by `angle` (right-handed, Rodrigues).
Vec turned(const Vec& v, const Vec& k, double angle) {
    const double c = std::cos(angle), s = std::sin(angle), kv = dot(k, v);
    const Vec cross = {k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
    Vec r{};
    for (size_t i = 0; i < 3; ++i) r[i] = v[i] * c + cross[i] * s + k[i] * kv * (1 - c);
    return r;
}

struct Spot {
    Vec direction;     // on the body, unit vector
    double width;      // angular radius, radians
    double amplitude;
};

struct Geometry {
    Vec pole;          // rotation axis in disc coordinates (X equator, Y pole, Z observer)
    Vec meridian;      // the body's zero longitude at the reference instant: facing the observer
    Vec east;          // the body's longitude +90°
    double ex[2], ey[2];
};

Geometry geometry(const RotatingPlanet& p) {
    const double theta = p.poleAngle * std::numbers::pi / 180, beta = p.subEarthLat * std::numbers::pi / 180;
    Geometry g{};
    g.pole = {0, std::cos(beta), std::sin(beta)};
    g.meridian = {0, -std::sin(beta), std::cos(beta)};
    g.east = {1, 0, 0};
    g.ex[0] = -std::sin(theta);
    g.ex[1] = std::cos(theta);
    g.ey[0] = std::cos(theta);
    g.ey[1] = std::sin(theta);
    return g;
}

// A body point at latitude / longitude (radians).
Vec bodyPoint(const Geometry& g, double latitude, double longitude) {
    Vec v{};
    for (size_t i = 0; i < 3; ++i)
        v[i] = std::cos(latitude) * (std::cos(longitude) * g.meridian[i] + std::sin(longitude) * g.east[i]) +
               std::sin(latitude) * g.pole[i];
    return v;
}

double angleAt(const RotatingPlanet& p, double seconds) {
    return p.sign * 2 * std::numbers::pi * seconds / (p.periodHours * 3600);
}

} // namespace

std::vector<float> RotatingPlanet::render(double seconds, double dx, double dy) const {
    const Geometry g = geometry(*this);
    Random random(seed, 977u);
    // The bright spot on the central meridian at the reference instant, a
    // little off the equator, then fainter ovals of both signs.
    std::vector<Spot> spots = {{bodyPoint(g, 0.15, 0.0), 0.07, 0.45}};
    for (int i = 0; i < 14; ++i) {
        const double latitude = (random.next() - 0.5) * 1.6, longitude = (random.next() - 0.5) * 2.6;
        spots.push_back({bodyPoint(g, latitude, longitude), 0.05 + 0.08 * random.next(), (random.next() - 0.45) * 0.3});
    }
    const double bandPhase = random.next() * 2 * std::numbers::pi;
    const double angle = angleAt(*this, seconds);
    const double ccx = cx + dx, ccy = cy + dy;

    std::vector<float> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double ux = x - ccx, uy = y - ccy;
            const double X = (ux * g.ex[0] + uy * g.ex[1]) / radius;
            const double Y = (ux * g.ey[0] + uy * g.ey[1]) / polarRadius;
            const double r = std::sqrt(X * X + Y * Y);
            // Coverage of the pixel by the disc, ramped over one pixel at the limb.
            const double cover = std::clamp((1 - r) * radius + 0.5, 0.0, 1.0);
            double value = 0.02;
            if (cover > 0) {
                const double Z = std::sqrt(std::max(0.0, 1 - r * r));
                // On the limb band outside the disc, the nearest limb point.
                const double toLimb = r > 1 ? 1 / r : 1;
                const Vec seen = {X * toLimb, Y * toLimb, Z};
                // The body point seen here: turned back by the rotation so far.
                const Vec s = turned(seen, g.pole, -angle);
                const double latitude = std::asin(std::clamp(dot(s, g.pole), -1.0, 1.0));
                double body =
                    0.55 + belts * (0.13 * std::sin(7 * latitude + bandPhase) + 0.06 * std::sin(17 * latitude));
                for (const Spot& spot : spots) {
                    const double apart = 1 - dot(s, spot.direction); // ≈ angle² / 2
                    if (apart < 12 * spot.width * spot.width)
                        body += spot.amplitude * std::exp(-apart / (spot.width * spot.width));
                }
                body *= 1 - limbDarkening + limbDarkening * std::sqrt(Z);
                value += cover * body;
            }
            image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<float>(value);
        }
    return image;
}

SyntheticCapture rotatingPlanetCapture(const RotatingPlanet& planet, const std::vector<double>& times,
                                       const std::vector<FrameMotion>& motion, double start, float noise) {
    SyntheticCapture capture;
    capture.width = planet.width;
    capture.height = planet.height;
    for (size_t i = 0; i < times.size(); ++i) {
        const FrameMotion m = i < motion.size() ? motion[i] : FrameMotion{};
        std::vector<float> image = planet.render(times[i], m.dx, m.dy);
        gaussianBlur(image, planet.width, planet.height, m.blur);
        if (noise > 0) {
            const std::vector<float> n =
                noiseImage(planet.width, planet.height, 0.0f, noise, planet.seed * 7919u + static_cast<uint32_t>(i));
            for (size_t j = 0; j < image.size(); ++j) image[j] += n[j];
        }
        capture.addFrame(image);
        capture.timestamps.push_back(start + times[i]);
    }
    return capture;
}

} // namespace fennik::test
