/*
 * Simulates video captures of a planet disc, a cratered surface or a noise texture, and scores a
 * stacked result against the known scene. The constructor draws the scene's features and each
 * frame's seeing from the seed, then renders every channel once onto a canvas that is larger than
 * the frame by a margin on each side. frame() resamples that canvas through the frame's shift and
 * wave warp, blurs it by a mask-weighted mix of a sharp and a soft image, and adds shot and read
 * noise. writeSER builds frames in parallel batches and writes them in order. scoreAgainstTruth
 * registers a stack to freshly rendered truth by Gauss-Newton, fits gain and offset, then searches
 * for the blur that best explains the rest.
 */
#include "CaptureSimulator.hpp"

#include "BenchCapture.hpp"
#include "Engine/Session/StackComparison.hpp"

#include <tbb/parallel_for.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fennik::bench {

namespace {

constexpr double pi = 3.14159265358979323846;

// A small deterministic generator: the same numbers on every platform.
class Random {
public:
    // The seed is mixed once before use, so neighbouring seeds such as 0 and 1 start from
    // unrelated states.
    explicit Random(uint64_t seed) : state_(mix(seed)) {}
    // Seeds that differ in any part give unrelated sequences.
    Random(uint64_t seed, uint64_t stream, uint64_t substream = 0)
        : state_(mix(mix(mix(seed) ^ stream) ^ substream)) {}

    double uniform() { // [0, 1)
        // The shift keeps the top 53 bits, as many as a double's mantissa holds, so each result is
        // exact, evenly spaced and strictly below 1.
        return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
    }
    // Lies in [lo, hi) when lo < hi; a single draw is consumed either way.
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Standard normal numbers, two per step of the polar method.
    double normal() {
        // Every second call returns the partner of the previous pair without drawing, so how many
        // uniforms a sequence of calls consumes depends on the call history.
        if (haveSpare_) {
            haveSpare_ = false;
            return spare_;
        }
        double u, v, s;
        // Rejection sampling: only points strictly inside the unit circle are kept, and the origin
        // is excluded because log(0) would diverge.
        do {
            u = 2 * uniform() - 1;
            v = 2 * uniform() - 1;
            s = u * u + v * v;
        } while (s >= 1 || s == 0);
        // This factor turns the accepted point into two independent standard normals, u·m and v·m.
        const double m = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * m;
        haveSpare_ = true;
        return u * m;
    }

private:
    static uint64_t mix(uint64_t z) { // splitmix64
        z += 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The state advances by a fixed step on each call, so the n-th output depends only on the seed
    // and n.
    uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ull;
        return mix(state_);
    }

    // Set once by the constructor from the mixed seed and advanced only by next().
    uint64_t state_;
    double spare_ = 0;
    bool haveSpare_ = false;
};

// Row-major index; callers keep x and y inside a grid of the given width.
size_t at(int64_t x, int64_t y, int64_t width) { return static_cast<size_t>(y * width + x); }

// One sinusoidal field a · sin(kx · x + ky · y + phase), evaluated through
// per-column and per-row tables: sin(α + β) = sin α cos β + cos α sin β.
struct Wave {
    // kx and ky are the wave vector in radians per pixel, pointing in a uniformly drawn direction.
    double kx = 0, ky = 0, phase = 0, amplitude = 0;
    // The x tables carry the amplitude and phase and the y tables do not, so addRow needs only two
    // products and a sum per pixel.
    std::vector<float> sinX, cosX, sinY, cosY;

    // Consumes exactly three uniform draws (wavelength, angle, phase) from random; localBlur
    // depends on that count to replay a frame's draws.
    Wave(Random& random, double minWavelength, double maxWavelength, double amp, int64_t width, int64_t height) {
        const double wavelength = random.uniform(minWavelength, maxWavelength);
        const double angle = random.uniform(0, 2 * pi);
        // For example, a wavelength of 200 px at angle 0 gives kx ≈ 0.0314 and ky = 0.
        kx = 2 * pi / wavelength * std::cos(angle);
        ky = 2 * pi / wavelength * std::sin(angle);
        phase = random.uniform(0, 2 * pi);
        amplitude = amp;
        sinX.resize(static_cast<size_t>(width));
        cosX.resize(static_cast<size_t>(width));
        sinY.resize(static_cast<size_t>(height));
        cosY.resize(static_cast<size_t>(height));
        for (int64_t x = 0; x < width; ++x) {
            sinX[static_cast<size_t>(x)] = static_cast<float>(amplitude * std::sin(kx * static_cast<double>(x) + phase));
            cosX[static_cast<size_t>(x)] = static_cast<float>(amplitude * std::cos(kx * static_cast<double>(x) + phase));
        }
        for (int64_t y = 0; y < height; ++y) {
            sinY[static_cast<size_t>(y)] = static_cast<float>(std::sin(ky * static_cast<double>(y)));
            cosY[static_cast<size_t>(y)] = static_cast<float>(std::cos(ky * static_cast<double>(y)));
        }
    }

    // Adds the field along row y to `row`.
    void addRow(float* row, int64_t y, int64_t width) const {
        // One row's y factors: sinX·cos(ky·y) + cosX·sin(ky·y) equals a·sin(kx·x + phase + ky·y).
        const float cy = cosY[static_cast<size_t>(y)], sy = sinY[static_cast<size_t>(y)];
        for (int64_t x = 0; x < width; ++x)
            row[x] += sinX[static_cast<size_t>(x)] * cy + cosX[static_cast<size_t>(x)] * sy;
    }
};

// A displacement field along one axis: a few waves whose amplitudes add up
// to `total`, so that |d| ≤ total everywhere.
std::vector<Wave> displacementWaves(Random& random, double total, int64_t width, int64_t height) {
    // Three weights in [0.4, 1) are normalised by their sum; weights 0.5, 0.8 and 0.7 (sum 2.0)
    // give amplitudes of 0.25, 0.4 and 0.35 of total.
    std::array<double, 3> weights{};
    double sum = 0;
    for (double& w : weights) sum += w = random.uniform(0.4, 1.0);
    std::vector<Wave> waves;
    // Wavelengths run from 110 to 380 px. The whole call consumes 12 draws (three weights, then
    // three per wave), a count that localBlur's replay relies on.
    for (double w : weights) waves.emplace_back(random, 110, 380, total * w / sum, width, height);
    return waves;
}

double clampUnit(double v) { return std::clamp(v, 0.0, 1.0); }

// The texture scene: value noise in octaves of cell sides 1.5 · 2^o pixels,
// each octave's amplitude growing with the square root of its cell side (a
// power spectrum falling as 1/f), so that there is detail at every scale.
constexpr int textureOctaves = 9;
// With nine octaves the cell sides run from 1.5 px up to 1.5 · 256 = 384 px.
constexpr double textureCell = 1.5;

// A lattice value in [−1, 1) of one octave, the same for any grid it is drawn on.
double latticeValue(uint64_t seed, int octave, int64_t ix, int64_t iy) {
    // The octave goes into the top byte so octaves draw separate values, and the value depends
    // only on the integer lattice coordinates, so rendering at any shift samples one fixed field.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(octave) << 56);
    z ^= static_cast<uint64_t>(ix) * 0xD1B54A32D192ED03ull;
    z ^= static_cast<uint64_t>(iy) * 0x8CB92BA72F3D8DD7ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits scaled to [0, 2) and moved down by 1 give a value in [−1, 1).
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Quintic fade: the interpolation weight with continuous first and second
// derivatives across the cells.
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// The factor that brings the octave sum to a standard deviation of 1: each
// interpolated lattice (values of variance 1/3) has the variance
// 1/3 · (∫ (1 − s)² + s² dt)² with s the fade.
double textureNormalisation() {
    // Midpoint rule with 4096 steps for the integral of (1 − s)² + s² over one cell.
    double integral = 0;
    constexpr int steps = 4096;
    for (int i = 0; i < steps; ++i) {
        const double s = fade((i + 0.5) / steps);
        integral += ((1 - s) * (1 - s) + s * s) / steps;
    }
    double variance = 0;
    // Each octave's weight √cell squared is cell, so the variances sum to 1.5 · (2⁹ − 1) = 766.5
    // times the single-lattice variance.
    for (int o = 0; o < textureOctaves; ++o) variance += textureCell * std::ldexp(1.0, o);
    // The integral enters squared because x and y are interpolated independently; the factor
    // divided by 3 is the variance of a uniform value in [−1, 1).
    return 1.0 / std::sqrt(variance * integral * integral / 3.0);
}

// The truth's brightness on the stack's grid, its gradients, and the least-
// squares fit stack ≈ gain × truth + offset over the interior.
struct Fit {
    // rms is measured in truth units, after the fitted gain and offset are undone; pixels counts
    // the masked pixels used.
    double gain = 1, offset = 0, rms = 0;
    int64_t pixels = 0;
};

// Accumulates the sums of an ordinary least-squares line of stack on model over the masked pixels,
// then measures the residual in a second pass. stack and model must be at least as long as mask.
Fit fitGainOffset(std::span<const float> stack, const std::vector<float>& model, const std::vector<uint8_t>& mask) {
    double n = 0, sm = 0, ss = 0, smm = 0, sms = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        const double m = model[i], s = stack[i];
        n += 1;
        sm += m;
        ss += s;
        smm += m * m;
        sms += m * s;
    }
    Fit fit;
    // With no masked pixels the identity fit comes back with rms 0 and pixels 0.
    if (n < 1) return fit;
    const double varM = smm - sm * sm / n;
    // A flat model (no variance) falls back to gain 1, and a near-zero gain is also replaced, so
    // the division by gain in the residual stays finite.
    fit.gain = varM > 0 ? (sms - sm * ss / n) / varM : 1.0;
    if (std::abs(fit.gain) < 1e-12) fit.gain = 1.0;
    fit.offset = (ss - fit.gain * sm) / n;
    double e2 = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        // Maps the stack back through the inverse fit, so stacks of different brightness scaling
        // give comparable rms.
        const double e = (stack[i] - fit.offset) / fit.gain - model[i];
        e2 += e * e;
    }
    fit.rms = std::sqrt(e2 / n);
    fit.pixels = static_cast<int64_t>(n);
    return fit;
}

// Solves the 4 × 4 system a · x = b (Gauss-Jordan, partial pivoting); false
// when it is singular.
bool solve4(std::array<std::array<double, 5>, 4> m, std::array<double, 4>& x) {
    // Columns 0–3 hold a and column 4 holds b. The matrix is taken by value, so the caller's
    // normal equations are untouched. Each column pivots on the row with the largest magnitude.
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
        // A pivot below 1e-300 is treated as singular.
        if (std::abs(m[pivot][c]) < 1e-300) return false;
        std::swap(m[c], m[pivot]);
        // Clears column c in every other row, so after the last column the matrix is diagonal and
        // each unknown is its right-hand side over its diagonal entry.
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 5; ++k) m[r][k] -= f * m[c][k];
        }
    }
    for (int c = 0; c < 4; ++c) x[c] = m[c][4] / m[c][c];
    return true;
}

} // namespace

// MARK: Scene

CaptureSimulator::CaptureSimulator(const SimulationSettings& settings) : settings_(settings) {
    // Rejects captures smaller than 64 × 64 pixels or with no frames before any memory is
    // allocated.
    if (settings_.width < 64 || settings_.height < 64 || settings_.frames < 1)
        throw std::invalid_argument("a simulated capture needs at least 64 × 64 pixels and one frame");
    const int64_t W = settings_.width, H = settings_.height;
    // Scene features use stream 1 and seeing uses stream 2, so changing the frame count leaves the
    // scene unchanged; stream 3 serves per-frame warp and blur, and streams from 4 up serve noise.
    Random random(settings_.seed, 1);

    // The disc centre sits a fraction of a pixel away from the exact image centre.
    cx_ = static_cast<double>(W) / 2 + 0.31;
    cy_ = static_cast<double>(H) / 2 - 0.27;
    // Six phases are drawn for every scene; planet belts use all six and the surface albedo uses
    // the first three.
    for (double& phase : bandPhase_) phase = random.uniform(0, 2 * pi);

    if (settings_.scene == SimulationSettings::Scene::planet) {
        // Spots in disc units, mostly small: storms, festoons, ovals. Sizes
        // are drawn in pixels so that the detail stays near the resolution
        // limit whatever the radius.
        const double R = settings_.radius;
        // d = 0.93·√u spreads the spots evenly over the area of a disc of radius 0.93, and their
        // sigmas are stored in disc units, which renderPlanet multiplies back by R.
        for (int i = 0; i < 110; ++i) {
            const double angle = random.uniform(0, 2 * pi), d = 0.93 * std::sqrt(random.uniform());
            // Squaring the uniform favours small sizes, from 0.8 up to 4.8 px.
            const double size = 0.8 + 4.0 * std::pow(random.uniform(), 2.0);
            const double stretch = 1.0 + 1.8 * random.uniform(); // along the belts
            const double strength = 0.04 + 0.12 * random.uniform();
            // About 60 % of the spots are dark (negative amplitude).
            spots_.push_back({d * std::cos(angle), d * std::sin(angle), size * stretch / R, size / R,
                              random.uniform() < 0.6 ? -strength : strength});
        }
        // The oval and its core share a centre, so the core brightens the middle of the dark oval.
        spots_.push_back({0.32, 0.28, 15 / R, 9 / R, -0.10});  // a large oval
        spots_.push_back({0.32, 0.28, 6 / R, 3.5 / R, 0.06});  // its bright core
    } else if (settings_.scene == SimulationSettings::Scene::surface) {
        // A surface: bumps of many sizes and craters with a lit rim, spread
        // beyond the frame so that moving content enters from the edges.
        const double spread = 80;
        // One bump per 50 px² over the frame grown by 80 px on each side; a 640 × 480 frame gets
        // 800 · 640 / 50 = 10240 bumps.
        const int64_t bumps = (W + 160) * (H + 160) / 50;
        for (int64_t i = 0; i < bumps; ++i) {
            const double r = 1.0 + 6.0 * std::pow(random.uniform(), 2.0);
            // Surface spots hold pixel positions and pixel sigmas, unlike the planet's disc units.
            spots_.push_back({random.uniform(-spread, static_cast<double>(W) + spread),
                              random.uniform(-spread, static_cast<double>(H) + spread), r, r,
                              (random.uniform() - 0.4) * 0.22});
        }
        for (int i = 0; i < 60; ++i) {
            // Crater radii run from 4 to 45 px, favouring small ones, with depths from 0.05 to
            // 0.12.
            craters_.push_back({random.uniform(-spread, static_cast<double>(W) + spread),
                                random.uniform(-spread, static_cast<double>(H) + spread),
                                4 + 41 * std::pow(random.uniform(), 2.0), random.uniform(0.05, 0.12)});
        }
    }

    // Seeing per frame: a few good frames, most poorer. The warp follows the
    // blur only loosely, as in real turbulence.
    Random seeing(settings_.seed, 2);
    // Shifts are clipped to three tip-tilt sigmas; this bound also sizes the canvas margin.
    const double limit = 3 * settings_.tipTilt;
    for (int64_t f = 0; f < settings_.frames; ++f) {
        FrameConditions c;
        c.dx = std::clamp(settings_.tipTilt * seeing.normal(), -limit, limit);
        c.dy = std::clamp(settings_.tipTilt * seeing.normal(), -limit, limit);
        // √u piles s towards 1: P(s < 0.5) = 0.25, so only a quarter of the frames fall in the
        // better half of the blur range.
        const double s = std::sqrt(seeing.uniform()); // 0 best … 1 worst
        c.blur = settings_.blurBest + (settings_.blurWorst - settings_.blurBest) * s;
        // Warp lies between 0.3 and 1.0 of warpMax, half driven by the blur draw and half by a
        // fresh one.
        c.warp = settings_.warpMax * (0.3 + 0.7 * (0.5 * s + 0.5 * seeing.uniform()));
        conditions_.push_back(c);
    }

    // The margin covers the largest shift plus the largest warp (each frame's wave amplitudes sum
    // to at most warpMax) plus 3 px for interpolation; tipTilt 2 and warpMax 1.5 give ceil(7.5) +
    // 3 = 11.
    margin_ = static_cast<int64_t>(std::ceil(limit + settings_.warpMax)) + 3;
    // One canvas per channel; without bayer the canvas uses channel 1's colour constants.
    for (int c = 0; c < channels(); ++c) {
        std::vector<float> plane(static_cast<size_t>((W + 2 * margin_) * (H + 2 * margin_)));
        // The scene is drawn shifted by the margin, so canvas pixel (x + M, y + M) holds frame
        // pixel (x, y) before shift and warp.
        render(plane.data(), W + 2 * margin_, H + 2 * margin_, static_cast<double>(margin_),
               static_cast<double>(margin_), settings_.bayer ? c : 1);
        canvas_.push_back(std::move(plane));
    }
}

void CaptureSimulator::render(float* out, int64_t width, int64_t height, double dx, double dy, int channel) const {
    // Any scene other than planet or surface renders as texture.
    if (settings_.scene == SimulationSettings::Scene::planet)
        renderPlanet(out, width, height, dx, dy, channel);
    else if (settings_.scene == SimulationSettings::Scene::surface)
        renderSurface(out, width, height, dx, dy, channel);
    else
        renderTexture(out, width, height, dx, dy, channel);
}

void CaptureSimulator::renderTexture(float* out, int64_t width, int64_t height, double dx, double dy,
                                     int channel) const {
    static constexpr double tint[3] = {1.05, 1.0, 0.9};
    // A function-local static, so it is computed once and its initialisation is synchronised
    // between threads.
    static const double normalisation = textureNormalisation();
    const double scale = settings_.textureContrast * normalisation;
    const uint64_t seed = settings_.seed;
    // Each task writes only its own row, so rows can run in parallel.
    tbb::parallel_for(int64_t{0}, height, [&](int64_t y) {
        for (int64_t x = 0; x < width; ++x) {
            // Subtracting the shift means output pixel x shows scene point x − dx, so the content
            // moves by +dx.
            const double X = static_cast<double>(x) - dx, Y = static_cast<double>(y) - dy;
            double v = 0;
            for (int o = 0; o < textureOctaves; ++o) {
                const double cell = textureCell * std::ldexp(1.0, o);
                const double gx = X / cell, gy = Y / cell;
                const double fx = std::floor(gx), fy = std::floor(gy);
                const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
                // Bilinear interpolation with faded weights between the four lattice corners of
                // this octave.
                const double sx = fade(gx - fx), sy = fade(gy - fy);
                const double top = latticeValue(seed, o, ix, iy) +
                                   (latticeValue(seed, o, ix + 1, iy) - latticeValue(seed, o, ix, iy)) * sx;
                const double bottom = latticeValue(seed, o, ix, iy + 1) +
                                      (latticeValue(seed, o, ix + 1, iy + 1) - latticeValue(seed, o, ix, iy + 1)) * sx;
                // √cell weighting makes the power fall as 1/f across octaves.
                v += std::sqrt(cell) * (top + (bottom - top) * sy);
            }
            // The mean level is 0.35 and the spread about it is set by textureContrast.
            out[at(x, y, width)] = static_cast<float>((0.35 + scale * v) * tint[channel]);
        }
    });
}

void CaptureSimulator::renderPlanet(float* out, int64_t width, int64_t height, double dx, double dy,
                                    int channel) const {
    // Colour: red shows the belts strongest, blue weakest, and the limb
    // darkens more towards blue.
    static constexpr double level[3] = {0.62, 0.58, 0.50};
    // contrast scales both the belts and the spots; darkening is the limb exponent per channel.
    static constexpr double contrast[3] = {1.35, 1.0, 0.7};
    static constexpr double darkening[3] = {0.5, 0.7, 0.9};
    // A sky floor added to every pixel, on and off the disc.
    const double sky = 0.01;
    const double R = settings_.radius;
    const double ccx = cx_ + dx, ccy = cy_ + dy;
    // Brightness and limb factor are kept apart so that spots can be added to the brightness
    // before the limb factor multiplies it.
    const size_t n = static_cast<size_t>(width * height);
    std::vector<float> body(n), factor(n);
    const double* ph = bandPhase_;
    tbb::parallel_for(int64_t{0}, height, [&](int64_t y) {
        for (int64_t x = 0; x < width; ++x) {
            const double u = (static_cast<double>(x) - ccx) / R, v = (static_cast<double>(y) - ccy) / R;
            const double r = std::sqrt(u * u + v * v);
            // An antialiased edge: full cover more than half a pixel inside the limb, none beyond
            // half a pixel outside; a pixel 0.25 px outside gets 0.25.
            const double cover = clampUnit((1 - r) * R + 0.5);
            const size_t i = at(x, y, width);
            if (cover <= 0) {
                body[i] = 0;
                factor[i] = 0;
                continue;
            }
            // Belts with wavy edges.
            const double vw = v + 0.012 * std::sin(11 * u + 3 * v + ph[0]) + 0.006 * std::sin(29 * u - 5 * v + ph[1]);
            const double band = 0.10 * std::sin(8 * vw + ph[2]) + 0.06 * std::sin(17 * vw + ph[3]) +
                                0.035 * std::sin(31 * vw + ph[4]) + 0.02 * std::sin(53 * vw + ph[5]);
            // mu is the cosine of the viewing angle on a sphere; the limb factor runs from 1 at
            // the centre down to a floor of 0.35.
            const double mu = std::sqrt(std::max(0.0, 1 - r * r));
            body[i] = static_cast<float>(level[channel] + contrast[channel] * band);
            factor[i] = static_cast<float>(cover * (0.35 + 0.65 * std::pow(mu, darkening[channel])));
        }
    });
    // Spots are added one at a time because their boxes overlap; each box reaches ±4 sigma and is
    // clipped to the image.
    for (const Spot& s : spots_) {
        const double sx = s.sigmaX * R, sy = s.sigmaY * R;
        const double px = ccx + s.x * R, py = ccy + s.y * R;
        const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(px - 4 * sx)));
        const int64_t x1 = std::min<int64_t>(width - 1, static_cast<int64_t>(std::ceil(px + 4 * sx)));
        const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(py - 4 * sy)));
        const int64_t y1 = std::min<int64_t>(height - 1, static_cast<int64_t>(std::ceil(py + 4 * sy)));
        const double a = contrast[channel] * s.amplitude;
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
                // Elliptical Gaussian; sigmaX holds the stretch along the belts.
                const double ex = (static_cast<double>(x) - px) / sx, ey = (static_cast<double>(y) - py) / sy;
                body[at(x, y, width)] += static_cast<float>(a * std::exp(-0.5 * (ex * ex + ey * ey)));
            }
    }
    // Off-disc pixels have a zero factor and keep only the sky level.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(sky + factor[i] * body[i]);
}

void CaptureSimulator::renderSurface(float* out, int64_t width, int64_t height, double dx, double dy,
                                     int channel) const {
    static constexpr double tint[3] = {1.05, 1.0, 0.9};
    const double* ph = bandPhase_;
    // Broad albedo variations (maria and highlands).
    tbb::parallel_for(int64_t{0}, height, [&](int64_t y) {
        for (int64_t x = 0; x < width; ++x) {
            const double X = static_cast<double>(x) - dx, Y = static_cast<double>(y) - dy;
            // Broad albedo around 0.36 from products of long sines, periods of hundreds of pixels.
            out[at(x, y, width)] =
                static_cast<float>(0.36 + 0.07 * std::sin(X / 97 + ph[0]) * std::cos(Y / 83 + ph[1]) +
                                   0.04 * std::sin((X + Y) / 41 + ph[2]));
        }
    });
    for (const Spot& s : spots_) {
        // Surface spots are round: sigmaX equals sigmaY.
        const double px = s.x + dx, py = s.y + dy, r = s.sigmaX;
        const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(px - 4 * r)));
        const int64_t x1 = std::min<int64_t>(width - 1, static_cast<int64_t>(std::ceil(px + 4 * r)));
        const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(py - 4 * r)));
        const int64_t y1 = std::min<int64_t>(height - 1, static_cast<int64_t>(std::ceil(py + 4 * r)));
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
                const double ex = static_cast<double>(x) - px, ey = static_cast<double>(y) - py;
                out[at(x, y, width)] += static_cast<float>(s.amplitude * std::exp(-(ex * ex + ey * ey) / (2 * r * r)));
            }
    }
    for (const Crater& c : craters_) {
        const double px = c.x + dx, py = c.y + dy;
        // The box reaches three rim widths past the radius; a radius of 20 gives rimWidth 3.4 and
        // reach 30.2.
        const double rimWidth = 0.12 * c.radius + 1.0, reach = c.radius + 3 * rimWidth;
        const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(px - reach)));
        const int64_t x1 = std::min<int64_t>(width - 1, static_cast<int64_t>(std::ceil(px + reach)));
        const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(py - reach)));
        const int64_t y1 = std::min<int64_t>(height - 1, static_cast<int64_t>(std::ceil(py + reach)));
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
                const double ex = static_cast<double>(x) - px, ey = static_cast<double>(y) - py;
                const double d = std::sqrt(ex * ex + ey * ey);
                double v = 0;
                // A parabolic bowl, 0.6·depth deep at the centre and level with the floor at the
                // rim.
                if (d < c.radius) v -= 0.6 * c.depth * (1 - (d / c.radius) * (d / c.radius));
                const double t = (d - c.radius) / rimWidth;
                // (ex − ey)/(d·√2) lies in [−1, 1], so the rim is brightened up to 1.6× on the +x,
                // −y side and dimmed to 0.4× on the other.
                const double lit = d > 0 ? 1 + 0.6 * (ex - ey) / (d * std::sqrt(2.0)) : 1;
                // A Gaussian ridge centred on the rim radius, scaled by the lighting.
                v += c.depth * lit * std::exp(-t * t);
                out[at(x, y, width)] += static_cast<float>(v);
            }
    }
    // The tint is applied after all features, so it scales them all alike.
    for (int64_t i = 0; i < width * height; ++i) out[i] = static_cast<float>(out[i] * tint[channel]);
}

// Without bayer the truth is channel 1; with bayer it is an equal-weight average of three
// channels, the weighting meanOfPlanes applies to three planes.
std::vector<float> CaptureSimulator::truthLuma(int64_t width, int64_t height, double dx, double dy) const {
    std::vector<float> luma(static_cast<size_t>(width * height));
    if (!settings_.bayer) {
        render(luma.data(), width, height, dx, dy, 1);
        return luma;
    }
    std::vector<float> plane(luma.size());
    for (int c = 0; c < 3; ++c) {
        render(plane.data(), width, height, dx, dy, c);
        for (size_t i = 0; i < luma.size(); ++i) luma[i] += plane[i] / 3.0f;
    }
    return luma;
}

// The planet is scored within 0.9 radius of its centre, other scenes beyond the margin plus 24 px
// from every edge.
bool CaptureSimulator::interior(double x, double y) const {
    if (settings_.scene == SimulationSettings::Scene::planet) {
        const double u = (x - cx_) / settings_.radius, v = (y - cy_) / settings_.radius;
        return u * u + v * v < 0.9 * 0.9;
    }
    const double border = static_cast<double>(margin_) + 24;
    return x >= border && y >= border && x < static_cast<double>(settings_.width) - border &&
           y < static_cast<double>(settings_.height) - border;
}

// MARK: Frames

namespace {

// The smooth field of a frame that says where its blur is stronger (the
// mask is 0.5 plus this field).
Wave blurWave(Random& random, int64_t width, int64_t height) { return Wave(random, 250, 600, 0.5, width, height); }

} // namespace

double CaptureSimulator::localBlur(int64_t index, double x, double y) const {
    const int64_t W = settings_.width, H = settings_.height;
    const FrameConditions& c = conditions_.at(static_cast<size_t>(index));
    // The same draws as the frame makes before its blur mask.
    Random random(settings_.seed, 3, static_cast<uint64_t>(index));
    // Replays the 24 draws frame() makes for its two warp fields, so the next draws match its blur
    // wave.
    displacementWaves(random, c.warp, W, H);
    displacementWaves(random, c.warp, W, H);
    // A 1 × 1 grid is enough, because only the wave's parameters are used: it is evaluated at any
    // (x, y) directly.
    const Wave w = blurWave(random, 1, 1);
    const double mix = 0.5 + w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
    // The frame mixes a sharp and a soft image by the mask: its blur there
    // is about the mixture's second moment.
    const double sharp = c.blur * (1 - settings_.blurSpread), soft = c.blur * (1 + settings_.blurSpread);
    // Mixing two Gaussians by weight mix gives the variance sharp² + mix·(soft² − sharp²); blur 2,
    // spread 0.25 and mix 0.5 give √(2.25 + 0.5·4) ≈ 2.06.
    return std::sqrt(sharp * sharp + mix * (soft * soft - sharp * sharp));
}

std::vector<uint16_t> CaptureSimulator::frame(int64_t index) const {
    const int64_t W = settings_.width, H = settings_.height;
    const size_t n = static_cast<size_t>(W * H);
    const FrameConditions& c = conditions_.at(static_cast<size_t>(index));
    // The same stream as localBlur, so both see the same warp and blur-mask draws.
    Random random(settings_.seed, 3, static_cast<uint64_t>(index));

    // The local warp: content at p appears at p + d(p).
    std::vector<float> warpX(n, 0.0f), warpY(n, 0.0f);
    {
        const std::vector<Wave> wavesX = displacementWaves(random, c.warp, W, H);
        const std::vector<Wave> wavesY = displacementWaves(random, c.warp, W, H);
        for (int64_t y = 0; y < H; ++y) {
            // Each axis' wave amplitudes sum to c.warp, so no pixel is displaced further than
            // that.
            for (const Wave& w : wavesX) w.addRow(warpX.data() + at(0, y, W), y, W);
            for (const Wave& w : wavesY) w.addRow(warpY.data() + at(0, y, W), y, W);
        }
    }
    // Where the blur is stronger: a smooth mask 0 … 1.
    std::vector<float> mix(n, 0.5f);
    {
        // Amplitude 0.5 on a base of 0.5 keeps the mask between 0 and 1.
        const Wave w = blurWave(random, W, H);
        for (int64_t y = 0; y < H; ++y) w.addRow(mix.data() + at(0, y, W), y, W);
    }
    const double sharpSigma = c.blur * (1 - settings_.blurSpread);
    const double softSigma = c.blur * (1 + settings_.blurSpread);
    // Gaussian variances add, so blurring the sharp image by this sigma gives the soft one; sharp
    // 1.5 and soft 2.5 give 2.0.
    const double extraSigma = std::sqrt(softSigma * softSigma - sharpSigma * sharpSigma);

    const int64_t CW = W + 2 * margin_;
    const double M = static_cast<double>(margin_);
    std::vector<float> sharp(n), soft(n);
    std::vector<std::vector<float>> planes;
    for (const std::vector<float>& canvas : canvas_) {
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                const size_t i = at(x, y, W);
                // The content seen at q came from q − shift − d(q).
                const double sx = static_cast<double>(x) - c.dx - warpX[i] + M;
                const double sy = static_cast<double>(y) - c.dy - warpY[i] + M;
                const int64_t ix = static_cast<int64_t>(std::floor(sx)), iy = static_cast<int64_t>(std::floor(sy));
                const float fx = static_cast<float>(sx - static_cast<double>(ix));
                const float fy = static_cast<float>(sy - static_cast<double>(iy));
                // Bilinear lookup; the margin keeps ix to ix + 1 and iy to iy + 1 inside the
                // canvas.
                const float* p = canvas.data() + at(ix, iy, CW);
                const float top = p[0] + (p[1] - p[0]) * fx;
                const float bottom = p[CW] + (p[CW + 1] - p[CW]) * fx;
                sharp[i] = top + (bottom - top) * fy;
            }
        gaussianBlur(sharp, W, H, sharpSigma);
        // The soft image starts from the already blurred sharp one, which is why only the extra
        // sigma is applied.
        soft = sharp;
        gaussianBlur(soft, W, H, extraSigma);
        std::vector<float> plane(n);
        // Per-pixel blend: mask 0 gives the sharp image, 1 the soft.
        for (size_t i = 0; i < n; ++i) plane[i] = sharp[i] + (soft[i] - sharp[i]) * mix[i];
        planes.push_back(std::move(plane));
    }

    std::vector<uint16_t> samples(n);
    const double readVariance = settings_.readNoise * settings_.readNoise;
    for (int64_t y = 0; y < H; ++y) {
        // One generator per frame and row, so rows and frames draw independent noise whatever
        // order they are built in.
        Random noise(settings_.seed, 4 + static_cast<uint64_t>(index) * 65536, static_cast<uint64_t>(y));
        for (int64_t x = 0; x < W; ++x) {
            const size_t i = at(x, y, W);
            // RGGB: red on even rows and columns, blue on odd rows and columns.
            const size_t plane = planes.size() == 1 ? 0 : (y % 2 == 0 ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2));
            const double v = planes[plane][i];
            // Shot noise in full-scale units is the level over the full-scale electrons, plus read
            // variance; a level of 0.5 at 400 electrons gives variance 0.00125 from shot noise.
            const double sigma = std::sqrt(std::max(v, 0.0) / settings_.fullScaleElectrons + readVariance);
            // Scaled to 16 bits and rounded by adding 0.5 before the clamp and truncation.
            const double value = (v + sigma * noise.normal()) * 65535.0 + 0.5;
            samples[i] = static_cast<uint16_t>(std::clamp(value, 0.0, 65535.0));
        }
    }
    return samples;
}

void CaptureSimulator::writeSER(const std::filesystem::path& path, int bits) const {
    if (bits != 8 && bits != 12 && bits != 16) throw std::invalid_argument("an SER capture of 8, 12 or 16 bits");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    const std::string header =
        serHeader(settings_.bayer ? 8 : 0, static_cast<uint32_t>(settings_.width),
                  static_cast<uint32_t>(settings_.height), static_cast<uint32_t>(bits),
                  static_cast<uint32_t>(settings_.frames));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));

    // Four frames per hardware thread; hardware_concurrency may report 0, hence the floor of 1.
    const int64_t batch = 4 * std::max<int64_t>(1, std::thread::hardware_concurrency());
    std::vector<std::vector<uint16_t>> frames(static_cast<size_t>(batch));
    std::string bytes;
    for (int64_t first = 0; first < settings_.frames; first += batch) {
        const int64_t count = std::min(batch, settings_.frames - first);
        // Each task writes only its own slot, and frames are then written in index order.
        tbb::parallel_for(int64_t{0}, count, [&](int64_t k) { frames[static_cast<size_t>(k)] = frame(first + k); });
        for (int64_t k = 0; k < count; ++k) {
            const std::vector<uint16_t>& samples = frames[static_cast<size_t>(k)];
            if (bits == 8) {
                bytes.resize(samples.size());
                for (size_t i = 0; i < samples.size(); ++i)
                    bytes[i] = static_cast<char>(std::min(255, (samples[i] + 128) / 257));
            } else {
                bytes.resize(samples.size() * 2);
                for (size_t i = 0; i < samples.size(); ++i) { // little-endian
                    // 12-bit samples keep the top 12 bits, stored in the low bits of a 16-bit
                    // word.
                    const uint16_t v = bits == 12 ? static_cast<uint16_t>(samples[i] >> 4) : samples[i];
                    bytes[2 * i] = static_cast<char>(v & 0xFF);
                    bytes[2 * i + 1] = static_cast<char>(v >> 8);
                }
            }
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Closing flushes the stream, so a failed final write is caught by the check that follows.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// MARK: Score

std::vector<float> meanOfPlanes(std::span<const float> planar, int64_t width, int64_t height, int64_t channels) {
    // The input is plane-major, one plane after another; it throws if there are no channels or
    // fewer samples than all planes need.
    const size_t plane = static_cast<size_t>(width * height);
    if (channels < 1 || planar.size() < plane * static_cast<size_t>(channels))
        throw std::invalid_argument("planar image smaller than its size");
    std::vector<float> luma(plane, 0.0f);
    for (int64_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < plane; ++i)
            luma[i] += planar[static_cast<size_t>(c) * plane + i] / static_cast<float>(channels);
    return luma;
}

StackScore scoreAgainstTruth(const CaptureSimulator& simulator, std::span<const float> luma, int64_t width,
                             int64_t height) {
    // The stack must be exactly width × height samples.
    if (static_cast<int64_t>(luma.size()) != width * height) throw std::invalid_argument("stack size mismatch");
    const SimulationSettings& s = simulator.settings();

    // Coarse registration on the whole images.
    ComparisonImage truth{s.width, s.height, simulator.truthLuma(s.width, s.height)};
    ComparisonImage stack{width, height, {luma.begin(), luma.end()}};
    // A coarse shift over the whole images starts the fine registration.
    const ComparisonReport coarse = StackComparison::compare(truth, stack);
    double sx = coarse.shift.x, sy = coarse.shift.y;

    const size_t n = static_cast<size_t>(width * height);
    std::vector<uint8_t> mask(n);
    // The mask is rebuilt whenever the shift changes, because the interior moves with it; the 2 px
    // border keeps the central gradients inside the image, and fewer than 1000 pixels throws.
    const auto makeMask = [&] {
        int64_t count = 0;
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x) {
                const bool inside = x >= 2 && y >= 2 && x < width - 2 && y < height - 2 &&
                                    simulator.interior(static_cast<double>(x) - sx, static_cast<double>(y) - sy);
                mask[at(x, y, width)] = inside;
                count += inside;
            }
        if (count < 1000) throw std::runtime_error("the stack does not cover the scored interior");
    };

    // Gauss-Newton on stack ≈ g · truth(q − s) + o with the truth drawn
    // exactly at each new shift: unknowns (g, o, g·δx, g·δy).
    std::vector<float> model;
    // At most eight Gauss-Newton steps, stopping early on a tiny step or a failed solve.
    for (int iteration = 0; iteration < 8; ++iteration) {
        makeMask();
        model = simulator.truthLuma(width, height, sx, sy);
        std::array<std::array<double, 5>, 4> normal{};
        for (int64_t y = 1; y < height - 1; ++y)
            for (int64_t x = 1; x < width - 1; ++x) {
                const size_t i = at(x, y, width);
                if (!mask[i]) continue;
                const double gx = 0.5 * (model[i + 1] - model[i - 1]);
                const double gy = 0.5 * (model[i + static_cast<size_t>(width)] - model[i - static_cast<size_t>(width)]);
                // Jacobian of g·T(q − s) + o in g, o, and in the shift through the chain rule
                // (−∇T); solving for g·δ keeps the system linear.
                const double j[4] = {model[i], 1.0, -gx, -gy};
                for (int a = 0; a < 4; ++a) {
                    for (int b = 0; b < 4; ++b) normal[a][b] += j[a] * j[b];
                    normal[a][4] += j[a] * luma[i];
                }
            }
        std::array<double, 4> p{};
        if (!solve4(normal, p) || std::abs(p[0]) < 1e-12) break;
        // Dividing by the gain turns the solved g·δ back into a shift step.
        const double ddx = p[2] / p[0], ddy = p[3] / p[0];
        // Steps are clipped to 1 px so a poor linearisation cannot jump far.
        sx += std::clamp(ddx, -1.0, 1.0);
        sy += std::clamp(ddy, -1.0, 1.0);
        if (std::abs(ddx) < 1e-4 && std::abs(ddy) < 1e-4) break;
    }
    // Final mask and truth at the converged shift, for the plain fit.
    makeMask();
    model = simulator.truthLuma(width, height, sx, sy);
    const Fit plain = fitGainOffset(luma, model, mask);

    StackScore score;
    score.shiftX = sx;
    score.shiftY = sy;
    score.gain = plain.gain;
    score.offset = plain.offset;
    score.rms = plain.rms;
    score.pixels = plain.pixels;
    double truthSum = 0;
    for (size_t i = 0; i < n; ++i)
        if (mask[i]) truthSum += model[i];
    // The rms relative to the mean masked truth; the 1e-12 floor keeps a dark or empty mask from
    // dividing by zero.
    score.relativeRMS = plain.rms / std::max(1e-12, truthSum / static_cast<double>(plain.pixels));

    // The effective blur: golden-section search for the sigma that brings
    // the truth closest to the stack.
    const auto residual = [&](double sigma) {
        // Blurs a copy of the registered truth and refits gain and offset, so only the shape of
        // the blur is judged.
        std::vector<float> blurred = model;
        gaussianBlur(blurred, width, height, sigma);
        return fitGainOffset(luma, blurred, mask).rms;
    };
    // The inverse golden ratio, about 0.618, shrinks the bracket by that factor each step while
    // reusing one evaluation.
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    double lo = 0, hi = 5;
    double a = hi - ratio * (hi - lo), b = lo + ratio * (hi - lo);
    double fa = residual(a), fb = residual(b);
    // 24 steps shrink the bracket [0, 5] by 0.618²⁴ ≈ 1e-5, to about 5e-5 px.
    for (int i = 0; i < 24; ++i) {
        if (fa < fb) {
            hi = b;
            b = a;
            fb = fa;
            a = hi - ratio * (hi - lo);
            fa = residual(a);
        } else {
            lo = a;
            a = b;
            fa = fb;
            b = lo + ratio * (hi - lo);
            fb = residual(b);
        }
    }
    score.blurSigma = 0.5 * (lo + hi);
    score.residualRMS = residual(score.blurSigma);
    // If the unblurred truth fits better than the best blur, the blur is reported as 0 with the
    // plain residual.
    if (plain.rms < score.residualRMS) { // sharper than any blur of the truth
        score.blurSigma = 0;
        score.residualRMS = plain.rms;
    }
    return score;
}

// Returns true when argv[i] was consumed, advancing i past its values; unknown options, or values
// missing or not finite, return false and leave i unchanged.
bool takeSimulationOption(int argc, char** argv, int& i, SimulationSettings& settings, int& bits) {
    const std::string option = argv[i];
    // Past the end of argv the value is NaN; text that atof cannot read parses as 0.
    const auto value = [&](int k) { return i + k < argc ? std::atof(argv[i + k]) : std::nan(""); };
    const auto take = [&](int count) {
        for (int k = 1; k <= count; ++k)
            if (!std::isfinite(value(k))) return false;
        i += count;
        return true;
    };
    if (option == "--surface") {
        settings.scene = SimulationSettings::Scene::surface;
        return true;
    }
    if (option == "--texture") {
        settings.scene = SimulationSettings::Scene::texture;
        // The texture scene also sets its own noise and blur defaults, so options given after it
        // override them.
        settings.fullScaleElectrons = 400;
        settings.readNoise = 2.0 / 400;
        settings.blurBest = 1.0;
        settings.blurWorst = 2.1;
        return true;
    }
    if (option == "--bayer") {
        settings.bayer = true;
        return true;
    }
    // Both values are read before the option is matched; only take() decides how many are
    // consumed.
    const double a = value(1), b = value(2);
    if (option == "--bits" && take(1)) bits = static_cast<int>(a);
    else if (option == "--width" && take(1)) settings.width = static_cast<int64_t>(a);
    else if (option == "--height" && take(1)) settings.height = static_cast<int64_t>(a);
    else if (option == "--frames" && take(1)) settings.frames = static_cast<int64_t>(a);
    else if (option == "--seed" && take(1)) settings.seed = static_cast<uint32_t>(a);
    else if (option == "--warp" && take(1)) settings.warpMax = std::max(0.0, a);
    else if (option == "--blur" && take(2)) {
        settings.blurBest = std::max(0.0, a);
        settings.blurWorst = std::max(settings.blurBest, b);
    } else if (option == "--spread" && take(1)) settings.blurSpread = std::clamp(a, 0.0, 0.9);
    else if (option == "--full-well" && take(1)) {
        // Read noise is stored as a fraction of full scale, so it is converted to electrons and
        // back to keep it fixed: 0.005 at 400 e is 2 e, which becomes 0.002 at 1000 e.
        const double readElectrons = settings.readNoise * settings.fullScaleElectrons;
        settings.fullScaleElectrons = std::max(1.0, a);
        settings.readNoise = readElectrons / settings.fullScaleElectrons;
    } else if (option == "--read-noise" && take(1)) settings.readNoise = std::max(0.0, a) / settings.fullScaleElectrons;
    else if (option == "--contrast" && take(1)) settings.textureContrast = std::max(0.0, a);
    else return false;
    return true;
}

std::filesystem::path temporaryCapturePath(const std::string& name) {
    // The process ID in the name keeps concurrent runs from writing to the same file.
    return std::filesystem::temp_directory_path() /
           ("ombrix-" + name + "-" + std::to_string(::getpid()) + ".ser");
}

} // namespace fennik::bench
