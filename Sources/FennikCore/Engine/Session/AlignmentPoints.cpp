// Alignment points: the automatic grid on the reference, and the per-point
// matrices of the Lucas-Kanade refinement.

#include "Engine/Session/FennikSession.hpp"
#include "Engine/Session/PointLoopCheck.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace fennik {

// Lays boxes of side s on a grid with step e, centres the grid, and keeps a box only when its mean
// over every second sample reaches apMinBrightness times the brightest 4 × 4 block. For example, s
// = 32 and r = 8 give e = 16 and m = 52. With H = 100 that makes ny = 3 and y0 = 10, so rows start
// at 10, 26, 42 and 58, and the last box ends 10 pixels from the bottom (r + 2).
std::vector<AlignmentPoint> FennikSession::gridAPs(int64_t s) const {
    const int64_t W = width();
    const int64_t H = height();
    if (reference.empty() || s < 1 || W < 1 || H < 1) return {};
    // A reference whose size is not W × H gives no points, so that at() never indexes past it.
    if (reference.size() != static_cast<size_t>(W) * static_cast<size_t>(H)) return {};
    const StackSettings p = processingSettings();
    const int64_t r = p.searchRadius;
    const float f = p.apMinBrightness;
    const auto at = [&](int64_t x, int64_t y) { return reference[static_cast<size_t>(y * W + x)]; };

    // The brightest whole 4 × 4 block (0 when there is none or all are negative).
    float brightest = 0;
    for (int64_t by = 0; by + 4 <= H; by += 4)
        for (int64_t bx = 0; bx + 4 <= W; bx += 4) {
            float sum = 0;
            for (int64_t y = by; y < by + 4; ++y)
                for (int64_t x = bx; x < bx + 4; ++x) sum += at(x, y);
            // Starts from 0, so when every block is negative the threshold is 0, and only boxes
            // with non-negative brightness pass.
            brightest = std::max(brightest, sum / 16.0f);
        }

    // Boxes overlap by half; the grid is centred and, where the image is large
    // enough, keeps every box r + 2 pixels inside.
    const int64_t e = s < 8 ? 4 : s / 2;
    const int64_t m = s + 2 * r + 4;
    // When the image is smaller than the margin m, ny is 0 and a single centred row is tried. y0
    // may then be negative, and such boxes are dropped by the bounds test below.
    const int64_t ny = std::max<int64_t>(0, (H - m) / e);
    const int64_t nx = std::max<int64_t>(0, (W - m) / e);
    const int64_t y0 = (H - s - ny * e) / 2;
    const int64_t x0 = (W - s - nx * e) / 2;
    // The count of samples along a side at stride 2: s = 5 samples offsets 0, 2 and 4, so u = 3; s
    // = 32 gives u = 16.
    const int64_t u = (s + 1) / 2;
    const double threshold = static_cast<double>(brightest) * static_cast<double>(f);

    std::vector<AlignmentPoint> points;
    for (int64_t i = 0; i <= ny; ++i)
        for (int64_t j = 0; j <= nx; ++j) {
            const int64_t x = x0 + e * j;
            const int64_t y = y0 + e * i;
            if (x < 0 || y < 0 || x + s > W || y + s > H) continue;
            // Every second sample of the box in both directions.
            double sum = 0;
            for (int64_t yy = y; yy < y + s; yy += 2)
                for (int64_t xx = x; xx < x + s; xx += 2) sum += at(xx, yy);
            const double brightness = sum / static_cast<double>(u * u);
            // A threshold of 0 keeps every box whose sampled mean is not negative.
            if (threshold <= brightness) points.push_back({static_cast<int32_t>(x), static_cast<int32_t>(y)});
        }
    return points;
}

// Replaces any earlier points wholesale, using the current apSize.
void FennikSession::placeAPs() { aps = gridAPs(processingSettings().apSize); }

// Counts boxes of the smallest side processing allows, stepped like gridAPs but without its
// margin, so no grid gridAPs lays at that side exceeds it.
size_t FennikSession::maxAlignmentPoints() const {
    // The smallest side is what processing makes of any smaller one.
    StackSettings smallest;
    smallest.apSize = 0;
    const int64_t side = smallest.clampedForProcessing().apSize;
    const int64_t step = side < 8 ? 4 : side / 2;
    // An extent shorter than one box gives 0 positions, so the product is 0.
    const auto along = [&](int64_t extent) { return extent < side ? 0 : static_cast<size_t>((extent - side) / step + 1); };
    return along(width()) * along(height());
}

bool FennikSession::boxInside(const AlignmentPoint& a, int64_t boxSize) const {
    return a.x >= 0 && a.y >= 0 && a.x + boxSize <= width() && a.y + boxSize <= height();
}

std::vector<AlignmentPoint> FennikSession::pointsInside(const std::vector<AlignmentPoint>& points,
                                                        int64_t boxSize) const {
    std::vector<AlignmentPoint> inside;
    for (const AlignmentPoint& a : points)
        if (boxInside(a, boxSize)) inside.push_back(a);
    return inside;
}

// For each point, sums the window-weighted outer products of [gx, gy, T, 1] over m × m samples
// spaced k pixels apart, then inverts that 4 × 4 normal matrix. A point keeps an all-zero matrix
// when the inputs are invalid or its matrix is singular.
std::vector<std::array<float, 16>> FennikSession::lkHessians(const std::vector<AlignmentPoint>& points, int64_t s,
                                                             int64_t k, const std::function<bool()>& goOn) const {
    std::vector<std::array<float, 16>> matrices(points.size(), std::array<float, 16>{});
    const int64_t W = width();
    const int64_t H = height();
    if (k < 1 || s < 1 || W < 1 || H < 1 || reference.size() != static_cast<size_t>(W) * static_cast<size_t>(H))
        return matrices;
    // Sample count per side: s = 32 with k = 2 gives 16. When k exceeds s, m is 0 and every matrix
    // stays zero.
    const int64_t m = s / k;
    if (m < 1) return matrices;

    // sin² window over the m samples of a side; π is the single-precision
    // value rounded toward zero, as the refinement kernel uses it.
    constexpr float pi = 3.1415925f;
    std::vector<float> window(static_cast<size_t>(m));
    for (int64_t t = 0; t < m; ++t) {
        // The window peaks at the box centre and falls toward the edges. For m = 16, t = 0 gives
        // sin²(π/32) ≈ 0.0096.
        const float sv = std::sin((static_cast<float>(t) + 0.5f) * pi / static_cast<float>(m));
        window[static_cast<size_t>(t)] = sv * sv;
    }

    const float* ref = reference.data();
    const auto value = [&](int64_t x, int64_t y) { return ref[static_cast<size_t>(y * W + x)]; };

    // Even the largest boxes take well under a second for 4096 points.
    PointLoopCheck check(goOn);
    // With a grain of 1, each point may run as its own task. Each task writes only
    // matrices[index], so the tasks share nothing writable.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, points.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t index = range.begin(); index != range.end(); ++index) {
            check.point();
            const AlignmentPoint point = points[index];
            std::array<double, 16> normal{};
            for (int64_t b = 0; b < m; ++b) {
                const int64_t d = point.y + k * b;
                // Samples outside the image add nothing, so a box reaching past an edge is
                // weighted by fewer samples.
                if (d < 0 || d >= H) continue;
                for (int64_t a = 0; a < m; ++a) {
                    const int64_t c = point.x + k * a;
                    if (c < 0 || c >= W) continue;
                    const float T = value(c, d);
                    // A central difference. At an image edge the clamp makes it a one-sided
                    // difference, halved.
                    const float gx = (value(std::min(c + 1, W - 1), d) - value(std::max<int64_t>(c - 1, 0), d)) * 0.5f;
                    const float gy = (value(c, std::min(d + 1, H - 1)) - value(c, std::max<int64_t>(d - 1, 0))) * 0.5f;
                    const double A = static_cast<double>(window[static_cast<size_t>(a)] * window[static_cast<size_t>(b)]);
                    const double J[4] = {gx, gy, T, 1.0};
                    for (int row = 0; row < 4; ++row)
                        for (int col = 0; col < 4; ++col) normal[static_cast<size_t>(row * 4 + col)] += A * J[row] * J[col];
                }
            }
            if (auto inverse = invert4(normal)) {
                // Stored by columns: the transpose of the row-major inverse
                // (the same matrix, as it is symmetric).
                for (int row = 0; row < 4; ++row)
                    for (int col = 0; col < 4; ++col)
                        matrices[index][static_cast<size_t>(col * 4 + row)] = (*inverse)[static_cast<size_t>(row * 4 + col)];
            }
        }
    });
    return matrices;
}

// Gauss-Jordan elimination with partial pivoting, run on a copy alongside the identity, which
// becomes the inverse.
std::optional<std::array<float, 16>> FennikSession::invert4(const std::array<double, 16>& matrix) {
    double a[4][4];
    double inv[4][4];
    double scale = 0;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[r][c] = matrix[static_cast<size_t>(r * 4 + c)];
            inv[r][c] = r == c ? 1.0 : 0.0;
        }
    for (int i = 0; i < 4; ++i) scale = std::max(scale, std::abs(a[i][i]));
    // All diagonal entries zero, or a NaN scale, means no inverse.
    if (!(scale > 0)) return std::nullopt;

    for (int j = 0; j < 4; ++j) {
        int pivotRow = j;
        for (int t = j + 1; t < 4; ++t)
            if (std::abs(a[t][j]) > std::abs(a[pivotRow][j])) pivotRow = t;
        const double pivot = a[pivotRow][j];
        // Also refuses a pivot that is not a number.
        if (!(std::abs(pivot) > scale * 1e-9)) return std::nullopt;
        if (pivotRow != j)
            for (int c = 0; c < 4; ++c) {
                std::swap(a[j][c], a[pivotRow][c]);
                std::swap(inv[j][c], inv[pivotRow][c]);
            }
        for (int c = 0; c < 4; ++c) {
            a[j][c] /= pivot;
            inv[j][c] /= pivot;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == j) continue;
            const double factor = a[r][j];
            // A zero factor would subtract nothing, so that row is left as it is.
            if (factor == 0) continue;
            for (int c = 0; c < 4; ++c) {
                a[r][c] -= factor * a[j][c];
                inv[r][c] -= factor * inv[j][c];
            }
        }
    }

    std::array<float, 16> result{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) result[static_cast<size_t>(r * 4 + c)] = static_cast<float>(inv[r][c]);
    return result;
}

} // namespace fennik
