// The planet's rotation during a capture, and the frame loaders that turn
// every frame back to one instant.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/PhaseCorrelator.hpp"
#include "Engine/Planet.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace fennik {

namespace {

// Degrees to radians as the derotation records use them.
constexpr float degreesToRadians = 3.1415925f / 180.0f;

// Below this coherence of the reference's gradients the belts give no axis.
constexpr float beltCoherence = 0.12f;

// The pole axis from the cloud belts: the dominant gradient direction of the
// reference inside 0.75 a of the disc centre, in degrees, or nothing when the
// gradients have no clear direction.
std::optional<float> beltAxis(const std::vector<float>& ref, int64_t W, int64_t H, const DiscEllipse& disc) {
    const int64_t x0 = std::max<int64_t>(1, static_cast<int64_t>(disc.cx - disc.a));
    const int64_t x1 = std::min<int64_t>(W - 2, static_cast<int64_t>(disc.cx + disc.a));
    const int64_t y0 = std::max<int64_t>(1, static_cast<int64_t>(disc.cy - disc.a));
    const int64_t y1 = std::min<int64_t>(H - 2, static_cast<int64_t>(disc.cy + disc.a));
    double sxx = 0, syy = 0, sxy = 0;
    if (x1 - x0 + 1 >= 2 && y1 - y0 + 1 >= 2) {
        const double r = 0.75 * static_cast<double>(disc.a);
        const double r2 = r * r;
        for (int64_t y = y0; y <= y1; ++y) {
            const double dy = static_cast<double>(y) - static_cast<double>(disc.cy);
            const float* row = ref.data() + y * W;
            for (int64_t x = x0; x <= x1; ++x) {
                const double dx = static_cast<double>(x) - static_cast<double>(disc.cx);
                if (!(dx * dx + dy * dy < r2)) continue;
                const double gx = static_cast<double>(row[x + 1] - row[x - 1]);
                const double gy = static_cast<double>(row[x + W] - row[x - W]);
                sxx += gx * gx;
                syy += gy * gy;
                sxy += gx * gy;
            }
        }
    }
    if (!(sxx + syy > 0)) return std::nullopt;
    const float coherence =
        static_cast<float>(std::sqrt(4 * sxy * sxy + (sxx - syy) * (sxx - syy)) / (sxx + syy));
    if (!(coherence >= beltCoherence)) return std::nullopt;
    return static_cast<float>(0.5 * std::atan2(2 * sxy, sxx - syy) * 180.0 / std::numbers::pi);
}

double meanTime(const std::vector<int64_t>& positions, const std::vector<double>& timeOf) {
    double sum = 0;
    for (int64_t p : positions) sum += timeOf[static_cast<size_t>(p)];
    return sum / static_cast<double>(positions.size());
}

} // namespace

int64_t FennikSession::driftWindowSize(float semiMajorAxis, int64_t width, int64_t height) {
    const float span = 1.4f * semiMajorAxis;
    const int64_t limit = std::isfinite(span) ? static_cast<int64_t>(std::min(span, 1e9f)) : 0;
    int64_t n = 32;
    if (limit < 64) return n;
    for (int64_t side : {64, 128, 256, 512})
        if (side <= std::min(width, height) && side <= limit) n = side;
    return n;
}

std::optional<DerotationModel> FennikSession::estimateDerotation(FrameProcessor& processor,
                                                                const Progress& progress) {
    const StackSettings p = processingSettings();
    const int64_t W = width(), H = height();

    // 1. One time stamp per frame.
    const std::optional<std::vector<Date>> stamps = ser->frameTimestampsUTC();
    if (!stamps || static_cast<int64_t>(stamps->size()) != ser->frameCount()) {
        setDerotationNote(L("Derotation braucht Zeitstempel je Frame (SER mit Zeitstempeln oder Bilder mit DATE-OBS)"));
        return std::nullopt;
    }

    // 2. The disc of the reference.
    const std::optional<DiscEllipse> disc = DerotationEstimator::ellipse(reference, W, H);
    if (!disc || !(disc->a > 8.0f) || !std::isfinite(disc->a) || !std::isfinite(disc->cx) ||
        !std::isfinite(disc->cy)) {
        setDerotationNote(L("Derotation: Planetenscheibe nicht gefunden"));
        return std::nullopt;
    }
    const float a = disc->a;
    const float Rp = std::max(std::min(disc->a, disc->b), 0.85f * disc->a);

    // 3. The pole axis: given, from the cloud belts, or from the flattening.
    float theta = 0;
    std::string method;
    if (p.derotPoleAngle) {
        double given = *p.derotPoleAngle;
        if (std::abs(given) > 360.0) given = std::fmod(given, 360.0);
        theta = static_cast<float>(given);
        method = L("von Hand");
    } else if (const std::optional<float> belts = beltAxis(reference, W, H, *disc)) {
        theta = *belts;
        method = L("Wolkenbänder");
    } else if ((disc->a - disc->b) / disc->a > 0.03f) {
        theta = disc->angle;
        method = L("Abplattung");
    } else {
        setDerotationNote(L("Derotation: Polachse nicht erkennbar – bitte den Winkel von Hand angeben"));
        return std::nullopt;
    }

    // 4. The rotation period.
    const double period = periodHours(p.planet).value_or(p.rotationPeriodH);
    if (!(period > 0.5)) {
        setDerotationNote(L("Derotation: ungültige Rotationsperiode"));
        return std::nullopt;
    }

    // 5. The times of the usable frames.
    const std::vector<int64_t> positions = usable();
    if (positions.empty()) return std::nullopt;
    std::vector<double> timeOf(frameIndices.size(), 0.0);
    double tmin = 0, tmax = 0, tsum = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
        const size_t position = static_cast<size_t>(positions[i]);
        const double t = unixSeconds((*stamps).at(static_cast<size_t>(frameIndices.at(position))));
        timeOf[position] = t;
        tmin = i == 0 ? t : std::min(tmin, t);
        tmax = i == 0 ? t : std::max(tmax, t);
        tsum += t;
    }
    const double t0 = tsum / static_cast<double>(positions.size());

    // 6. The rotation at the disc centre over the capture.
    const double speed = 2 * std::numbers::pi / (period * 3600.0) * static_cast<double>(a);
    const float totalPx = static_cast<float>(speed * (tmax - tmin));
    if (totalPx < 0.3f) {
        setDerotationNote(L("Derotation nicht nötig: nur %@ px Rotation während der Aufnahme", fixedText(totalPx, 2)));
        return std::nullopt;
    }

    // 7. The best frames among the earliest and the latest third.
    std::vector<int64_t> byTime = positions;
    std::stable_sort(byTime.begin(), byTime.end(), [&](int64_t x, int64_t y) {
        return timeOf[static_cast<size_t>(x)] < timeOf[static_cast<size_t>(y)];
    });
    const size_t count = byTime.size();
    const size_t k = std::min(count, count < 9 ? size_t{3} : count / 3);
    std::vector<size_t> rankOf(frameIndices.size(), ranking.size());
    for (size_t r = 0; r < ranking.size(); ++r) {
        const int64_t position = ranking[r];
        if (position >= 0 && static_cast<size_t>(position) < rankOf.size())
            rankOf[static_cast<size_t>(position)] = std::min(rankOf[static_cast<size_t>(position)], r);
    }
    const auto bestOf = [&](std::vector<int64_t> candidates) {
        std::stable_sort(candidates.begin(), candidates.end(), [&](int64_t x, int64_t y) {
            return rankOf[static_cast<size_t>(x)] < rankOf[static_cast<size_t>(y)];
        });
        candidates.resize(std::min(candidates.size(), size_t{10}));
        return candidates;
    };
    const std::vector<int64_t> early = bestOf({byTime.begin(), byTime.begin() + static_cast<ptrdiff_t>(k)});
    const std::vector<int64_t> late = bestOf({byTime.end() - static_cast<ptrdiff_t>(k), byTime.end()});

    // 8. Their averages; a cancellation propagates.
    const std::string stage = L("Derotation messen");
    const std::vector<float> earlyLuma = averageFrames(processor, early, 0.85, 0.025, stage, progress).luma;
    const std::vector<float> lateLuma = averageFrames(processor, late, 0.875, 0.025, stage, progress).luma;

    // 9. The drift window round the disc centre. A frame smaller than the
    // window leaves nothing to correlate.
    const int64_t n = driftWindowSize(a, W, H);
    if (n > W || n > H) {
        setDerotationNote(L("Derotation: Planetenscheibe nicht gefunden"));
        return std::nullopt;
    }
    const int64_t ox = std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(disc->cx) - n / 2, W - n));
    const int64_t oy = std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(disc->cy) - n / 2, H - n));

    // 10. The drift of the late frames against the early ones, along the
    // equator.
    PhaseCorrelator correlator(n);
    correlator.setReference(earlyLuma, W, ox, oy);
    const PhaseCorrelator::Measurement m = correlator.shift(lateLuma, W, ox, oy);
    const float rad = theta * degreesToRadians;
    const float d = std::cos(rad) * m.y - std::sin(rad) * m.x;
    const float driftPx = std::abs(d);

    // 11. The drift the period predicts between the two groups.
    const float expectedPx = static_cast<float>(speed * (meanTime(late, timeOf) - meanTime(early, timeOf)));

    // 12. The sense of rotation, when the drift is large enough to tell and
    // fits the period: a drift far from the expected one means the axis or
    // the period is wrong, and turning the frames at that rate would smear
    // them more than leaving them be.
    const float lowest = 0.5f * expectedPx >= 0.1f ? 0.5f * expectedPx : 0.1f;
    const float highest = 2.0f * expectedPx;
    if (!(driftPx >= lowest && driftPx <= highest)) {
        setDerotationNote(L("Derotation: Drehsinn nicht messbar (Drift %@ px, erwartet %@ px) – Achse oder Periode prüfen",
                            fixedText(d, 2), fixedText(expectedPx, 2)));
        return std::nullopt;
    }
    DerotationModel model;
    model.cx = disc->cx;
    model.cy = disc->cy;
    model.R = a;
    model.Rp = Rp;
    model.poleAngle = theta;
    model.sign = d >= 0 ? 1.0f : -1.0f;
    model.periodHours = period;
    model.subEarthLat = static_cast<float>(p.subEarthLat);
    model.t0 = dateFromUnixSeconds(t0);
    model.driftPx = driftPx;
    model.expectedPx = expectedPx;
    model.totalPx = totalPx;
    setDerotationNote(L("Derotation: %@ px Rotation, Polachse %@° (%@), Drift %@ px (erwartet %@ px)",
                        fixedText(totalPx, 1), fixedText(theta, 0), method, fixedText(driftPx, 2),
                        fixedText(expectedPx, 2)));
    return model;
}

void FennikSession::attachDerotation(FrameProcessor& processor, const DerotationModel& model) const {
    // The range and shifts are the copies kept with the session's model, so
    // a loader made for display never reads fields a pass is writing.
    int64_t first = 0;
    std::vector<Shift2D> kept;
    {
        std::lock_guard guard(stateLock_);
        first = derotationFirstFrame_;
        kept = derotationShifts_;
    }
    std::optional<std::vector<Date>> stamps = ser->frameTimestampsUTC();
    if (!stamps || kept.empty()) return;
    std::vector<double> times;
    times.reserve(stamps->size());
    for (const Date& d : *stamps) times.push_back(unixSeconds(d));

    const float theta = model.poleAngle * degreesToRadians;
    const float beta = model.subEarthLat * degreesToRadians;
    const KernelFloat2 ex{-std::sin(theta), std::cos(theta)};
    const KernelFloat2 ey{std::cos(theta), std::sin(theta)};
    const KernelFloat3 pole{0.0f, std::cos(beta), std::sin(beta)};
    const double t0 = unixSeconds(model.t0);
    const double period = model.periodHours * 3600.0;
    const uint32_t W = static_cast<uint32_t>(width()), H = static_cast<uint32_t>(height());
    const uint32_t C = static_cast<uint32_t>(channels());

    processor.setDerotation([=, shifts = std::move(kept), times = std::move(times)](int frame)
                                -> std::optional<DerotGPUParams> {
        const int64_t position = static_cast<int64_t>(frame) - first;
        if (position < 0 || position >= static_cast<int64_t>(shifts.size()) || frame < 0 ||
            static_cast<size_t>(frame) >= times.size())
            return std::nullopt;
        const Shift2D g = shifts[static_cast<size_t>(position)];
        const float angle =
            static_cast<float>(2.0 * std::numbers::pi * (times[static_cast<size_t>(frame)] - t0) / period);
        const float omega = model.sign * angle;
        DerotGPUParams params{};
        params.cx = model.cx + g.x;
        params.cy = model.cy + g.y;
        params.R = model.R;
        params.Rp = model.Rp;
        params.ex = ex;
        params.ey = ey;
        params.pole = pole;
        params.cosA = std::cos(omega);
        params.sinA = std::sin(omega);
        params.width = W;
        params.height = H;
        params.channels = C;
        return params;
    });
}

} // namespace fennik
