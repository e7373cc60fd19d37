/*
 * Generates the float test images: blob textures, a periodic texture, a planet disc and noise.
 * Each uses a Random seeded from the argument, so the same seed draws the same content, and
 * gaussianBlur blurs any of them in place. Blob sums are accumulated in double and converted to
 * float at the end. Positions enter only as real-valued centres, so a sub-pixel shift moves the
 * drawn content without resampling.
 */
#include "Support/SyntheticImage.hpp"

#include "Support/TestRandom.hpp"

#include <algorithm>
#include <cmath>

namespace fennik::test {

namespace {

} // namespace

// Blobs also start a margin outside the image so that moved content enters
// from the edges like real content does. A constant displacement draws the
// same numbers in the same order as any other, so the plain texture is the
// warped one with every blob moved alike.
std::vector<float> blobTexture(int64_t width, int64_t height, double dx, double dy, uint32_t seed) {
    // The field returns the same (dx, dy) for every centre.
    return warpedBlobTexture(width, height, [dx, dy](double, double) { return std::pair{dx, dy}; }, seed);
}

std::vector<float> warpedBlobTexture(int64_t width, int64_t height,
                                     const std::function<std::pair<double, double>(double x, double y)>& displacement,
                                     uint32_t seed) {
    // Every pixel starts at the 0.2 background level.
    std::vector<double> image(static_cast<std::size_t>(width * height), 0.2);
    Random random(seed);
    // One blob per 40 pixels, at least one; a 64 × 64 image gets 102.
    const int64_t blobs = std::max<int64_t>(1, width * height / 40);
    const double margin = 12;
    for (int64_t b = 0; b < blobs; ++b) {
        const double bx = -margin + random.next() * (static_cast<double>(width) + 2 * margin);
        const double by = -margin + random.next() * (static_cast<double>(height) + 2 * margin);
        // The displacement takes no draws, so the draws come in the same order for any field and
        // blob b is the same blob in every call.
        const auto [dx, dy] = displacement(bx, by);
        const double cx = bx + dx, cy = by + dy;
        const double r = 1.5 + 2.5 * random.next();
        // A draw below 0.3 gives a negative amplitude, a dark blob.
        const double amplitude = (random.next() - 0.3) * 0.3;
        // Each blob is drawn only within 4r of its centre, where the Gaussian has fallen to
        // exp(−8). A blob wholly outside the image gives an empty range and draws nothing, but its
        // random draws were still taken.
        const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(cx - 4 * r)));
        const int64_t x1 = std::min<int64_t>(width - 1, static_cast<int64_t>(std::ceil(cx + 4 * r)));
        const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::floor(cy - 4 * r)));
        const int64_t y1 = std::min<int64_t>(height - 1, static_cast<int64_t>(std::ceil(cy + 4 * r)));
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) {
                const double ddx = static_cast<double>(x) - cx, ddy = static_cast<double>(y) - cy;
                image[static_cast<std::size_t>(y * width + x)] += amplitude * std::exp(-(ddx * ddx + ddy * ddy) / (2 * r * r));
            }
    }
    return {image.begin(), image.end()};
}

std::vector<float> periodicTexture(int64_t n, double dx, double dy, uint32_t seed) {
    std::vector<double> image(static_cast<std::size_t>(n * n), 0.2);
    Random random(seed);
    const double side = static_cast<double>(n);
    // The nearest image of a periodic offset: −n/2 … n/2.
    const auto wrap = [side](double d) { return d - side * std::round(d / side); };
    // At least two blobs, even for tiny sides.
    const int64_t blobs = std::max<int64_t>(2, n * n / 40);
    for (int64_t b = 0; b < blobs; ++b) {
        // The shift is added to the centre, and the wrapped distance below makes a blob near one
        // edge continue across the opposite one.
        const double cx = random.next() * side + dx;
        const double cy = random.next() * side + dy;
        const double r = 1.2 + 1.8 * random.next();
        const double amplitude = (random.next() - 0.3) * 0.3;
        // Every pixel is evaluated for every blob with no clipping, because wrapped distances
        // reach across the whole square.
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x) {
                // For example n = 32 and d = 20 gives 20 − 32 · round(0.625) = −12.
                const double ddx = wrap(static_cast<double>(x) - cx), ddy = wrap(static_cast<double>(y) - cy);
                image[static_cast<std::size_t>(y * n + x)] += amplitude * std::exp(-(ddx * ddx + ddy * ddy) / (2 * r * r));
            }
    }
    return {image.begin(), image.end()};
}

std::vector<float> planetDisc(int64_t width, int64_t height, double cx, double cy, double radius, uint32_t seed) {
    Random random(seed);
    // Spots in disc coordinates (units of the radius).
    struct Spot {
        double x, y, r, amplitude;
    };
    std::vector<Spot> spots;
    for (int i = 0; i < 12; ++i) {
        // The square root spreads spots evenly over the area, and d ≤ 0.75 keeps their centres
        // inside the disc.
        const double a = random.next() * 2 * M_PI, d = 0.75 * std::sqrt(random.next());
        spots.push_back({d * std::cos(a), d * std::sin(a), 0.04 + 0.08 * random.next(), (random.next() - 0.4) * 0.5});
    }
    // 49 draws in a fixed order, independent of cx and cy, so the same seed gives the same planet
    // anywhere.
    const double bandPhase = random.next() * 2 * M_PI;
    std::vector<float> image(static_cast<std::size_t>(width * height));
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            const double u = (static_cast<double>(x) - cx) / radius, v = (static_cast<double>(y) - cy) / radius;
            const double rr = std::sqrt(u * u + v * v);
            // Coverage of the pixel by the disc, ramped over one pixel at the limb.
            const double cover = std::clamp((1 - rr) * radius + 0.5, 0.0, 1.0);
            double value = 0.02;
            if (cover > 0) {
                // The bands depend only on v, so they run horizontally across the disc.
                double body = 0.55 + 0.12 * std::sin(v * 9.0 + bandPhase) + 0.06 * std::sin(v * 23.0 + 2 * bandPhase);
                for (const Spot& s : spots) {
                    const double du = u - s.x, dv = v - s.y;
                    body += s.amplitude * std::exp(-(du * du + dv * dv) / (2 * s.r * s.r));
                }
                // The factor runs from 1 at the centre to 0.75 at the limb.
                body *= 0.75 + 0.25 * std::sqrt(std::max(0.0, 1 - rr * rr)); // limb darkening
                value += cover * body;
            }
            image[static_cast<std::size_t>(y * width + x)] = static_cast<float>(value);
        }
    return image;
}

void gaussianBlur(std::vector<float>& image, int64_t width, int64_t height, double sigma) {
    if (sigma <= 0 || width < 1 || height < 1) return;
    // The kernel reaches ceil(3σ) pixels, at least 1; σ = 0.4 gives radius 2, 5 taps.
    const int64_t radius = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(3 * sigma)));
    std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
    double sum = 0;
    for (int64_t i = -radius; i <= radius; ++i)
        sum += std::exp(-static_cast<double>(i * i) / (2 * sigma * sigma));
    // Dividing by the sum makes the weights total 1, so a flat image stays flat.
    for (int64_t i = -radius; i <= radius; ++i)
        kernel[static_cast<size_t>(i + radius)] =
            static_cast<float>(std::exp(-static_cast<double>(i * i) / (2 * sigma * sigma)) / sum);

    std::vector<float> pass(image.size());
    // Each row is copied with its edge values repeated `radius` times on both sides, so the
    // horizontal taps never read outside the row.
    std::vector<float> padded(static_cast<size_t>(width + 2 * radius));
    for (int64_t y = 0; y < height; ++y) {
        const float* row = image.data() + y * width;
        for (int64_t i = 0; i < width + 2 * radius; ++i)
            padded[static_cast<size_t>(i)] = row[std::clamp<int64_t>(i - radius, 0, width - 1)];
        float* out = pass.data() + y * width;
        std::fill(out, out + width, 0.0f);
        for (size_t k = 0; k < kernel.size(); ++k) {
            const float w = kernel[k];
            const float* in = padded.data() + k;
            // in[x] is padded[x + k], the source column x + k − radius.
            for (int64_t x = 0; x < width; ++x) out[x] += w * in[x];
        }
    }
    // The vertical pass reads only `pass`, so `image` can be overwritten row by row.
    for (int64_t y = 0; y < height; ++y) {
        float* out = image.data() + y * width;
        std::fill(out, out + width, 0.0f);
        for (int64_t i = -radius; i <= radius; ++i) {
            const float k = kernel[static_cast<size_t>(i + radius)];
            // Clamping the row index repeats the first and last rows at the top and bottom edges.
            const float* in = pass.data() + std::clamp<int64_t>(y + i, 0, height - 1) * width;
            for (int64_t x = 0; x < width; ++x) out[x] += k * in[x];
        }
    }
}

std::vector<float> noiseImage(int64_t width, int64_t height, float level, float amplitude, uint32_t seed) {
    std::vector<float> image(static_cast<std::size_t>(width * height));
    Random random(seed);
    // Each draw r becomes level + amplitude · (2r − 1).
    for (float& v : image) v = level + amplitude * static_cast<float>(2 * random.next() - 1);
    return image;
}

} // namespace fennik::test
