/*
 * Fits an ellipse to the bright part of a luma image by its moments. A threshold between a sparse
 * 25th percentile and the maximum selects the pixels. Their mean is the centre, and the
 * eigenvalues and eigenvector of their covariance give the axes and the minor-axis direction.
 */
#include "Engine/DerotationModel.hpp"

#include "Basics/CheckedSize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace fennik {

std::optional<DiscEllipse> DerotationEstimator::ellipse(std::span<const float> luma, int64_t width, int64_t height) {
    const auto pixels = checkedMul(width, height);
    if (!pixels || *pixels == 0 || luma.size() != static_cast<uint64_t>(*pixels)) return std::nullopt;

    // Maximum over all values and the 25th percentile of every 13th one. NaN
    // values never become the maximum and sort after every number.
    float maximum = -std::numeric_limits<float>::infinity();
    for (float v : luma)
        if (v > maximum) maximum = v;
    std::vector<float> sample;
    sample.reserve(luma.size() / 13 + 1);
    for (size_t i = 0; i < luma.size(); i += 13) sample.push_back(luma[i]);
    // k = size / 4 is the 25th percentile; e.g. 1000 values give 77 samples (indices 0 … 988) and
    // k = 19.
    const size_t k = sample.size() / 4;
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(k), sample.end(),
                     [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const float p25 = sample[k];
    const float threshold = p25 + 0.15f * (maximum - p25);

    double h = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int64_t y = 0; y < height; ++y) {
        const float* row = luma.data() + y * width;
        const double yd = static_cast<double>(y);
        double rh = 0, rx = 0, rxx = 0;
        for (int64_t x = 0; x < width; ++x) {
            if (!(row[x] > threshold)) continue;
            const double xd = static_cast<double>(x);
            rh += 1;
            rx += xd;
            rxx += xd * xd;
        }
        h += rh;
        sx += rx;
        sxx += rxx;
        sy += rh * yd;
        syy += rh * yd * yd;
        // Row sums are weighted by the row's y once, so each pixel only adds to the x sums.
        sxy += rx * yd;
    }
    if (h <= 50) return std::nullopt;

    const double mx = sx / h, my = sy / h;
    const double cxx = sxx / h - mx * mx;
    const double cyy = syy / h - my * my;
    const double cxy = sxy / h - mx * my;
    const double o = (cxx + cyy) / 2;
    const double u = std::sqrt(std::max(0.0, (cxx + cyy) * (cxx + cyy) / 4 - (cxx * cyy - cxy * cxy)));
    // The covariance's eigenvalues are the mean variance ± u; the max keeps rounding from going
    // below zero.
    const double l1 = o + u, l2 = o - u;

    DiscEllipse e;
    e.cx = static_cast<float>(mx);
    e.cy = static_cast<float>(my);
    // A uniform disc of radius r has variance r²/4 per axis, so 2√λ gives r; λ = 25 gives 10.
    e.a = static_cast<float>(2 * std::sqrt(std::max(l1, 0.0)));
    e.b = static_cast<float>(2 * std::sqrt(std::max(l2, 0.0)));
    // Without covariance, the axis with the smaller variance is the minor one. Otherwise (cxy, l2
    // − cxx) is the eigenvector of l2.
    if (std::fabs(cxy) < 1e-12)
        e.angle = cxx < cyy ? 0.0f : 90.0f;
    else
        e.angle = static_cast<float>(std::atan2(l2 - cxx, cxy) * 180 / std::numbers::pi);
    return e;
}

} // namespace fennik
