/*
 * Formats engine time points as ISO 8601 UTC text by turning seconds into whole milliseconds,
 * splitting those into days since 1970 and milliseconds within the day, and converting the days to
 * a calendar date through std::chrono.
 */
#include "Basics/Date.hpp"

#include "Basics/NumberText.hpp"

#include <cmath>

namespace fennik {

namespace {

std::string digits(int64_t value, int width) {
    std::string text = intText(value);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    return text;
}

} // namespace

// A UTC time as "2024-05-01T21:03:04" (whole seconds, truncated) or
// "2024-05-01T21:03:04.125" (milliseconds, rounded). Nothing for a time
// outside the years 1 … 9999, which the form cannot hold.
std::optional<std::string> isoDateText(Date date, bool milliseconds) {
    const double seconds = unixSeconds(date);
    constexpr double firstSecond = -62'135'596'800.0;  // 0001-01-01T00:00:00
    constexpr double endSecond = 253'402'300'800.0;    // 10000-01-01T00:00:00
    if (!std::isfinite(seconds) || seconds < firstSecond || seconds >= endSecond) return std::nullopt;
    const double scaled = milliseconds ? std::round(seconds * 1000.0) : std::floor(seconds) * 1000.0;
    // Rounding to milliseconds can carry a time just below the end up to 10000-01-01, which the
    // four-digit year cannot hold.
    if (scaled >= endSecond * 1000.0) return std::nullopt;
    const auto ms = static_cast<int64_t>(scaled);
    constexpr int64_t msPerDay = 86'400'000;
    int64_t days = ms / msPerDay;
    int64_t inDay = ms % msPerDay;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms gives
    // days 0 and inDay -1, adjusted to day -1 (1969-12-31) and 86,399,999 ms.
    if (inDay < 0) {
        inDay += msPerDay;
        --days;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    std::string text = digits(static_cast<int>(ymd.year()), 4) + "-" + digits(static_cast<unsigned>(ymd.month()), 2) +
                       "-" + digits(static_cast<unsigned>(ymd.day()), 2) + "T" + digits(inDay / 3'600'000, 2) + ":" +
                       digits(inDay / 60'000 % 60, 2) + ":" + digits(inDay / 1000 % 60, 2);
    if (milliseconds) text += "." + digits(inDay % 1000, 3);
    return text;
}

} // namespace fennik
