#pragma once
// The four workflow steps of the window, and the points of the quality charts.

#include <cstdint>
#include <optional>

namespace fennik {

enum class Step : int { open = 1, analyze = 2, aps = 3, stack = 4 };

inline constexpr Step allSteps[] = {Step::open, Step::analyze, Step::aps, Step::stack};

inline constexpr int rawValue(Step step) { return static_cast<int>(step); }
// Nothing for a number outside 1 … 4.
inline constexpr std::optional<Step> stepFromRaw(int raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<Step>(raw);
}

// One point of a quality chart.
struct QualityPoint {
    int64_t id = 0; // index within its series
    double x = 0;   // frame position, or percentage of the sorted series
    double q = 0;   // quality relative to the best frame, 0 … 1
    bool operator==(const QualityPoint&) const = default;
};

} // namespace fennik
