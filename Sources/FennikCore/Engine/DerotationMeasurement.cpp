// The planet's rotation during a capture, and the frame loaders that turn
// every frame back to one instant.

#include "Engine/FennikSession.hpp"

#include "Engine/FrameProcessor.hpp"

#include <cmath>
#include <numbers>

namespace fennik {

namespace {

// Degrees to radians as the derotation records use them.
constexpr float degreesToRadians = 3.1415925f / 180.0f;

} // namespace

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
