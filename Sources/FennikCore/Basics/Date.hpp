#pragma once
// Points in time as the engine keeps them: seconds since 1970-01-01 00:00 UTC
// in double precision.

#include <chrono>
#include <optional>
#include <string>

namespace fennik {

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline Date dateFromUnixSeconds(double seconds) {
    return Date(std::chrono::duration<double>(seconds));
}

inline double unixSeconds(Date date) {
    return date.time_since_epoch().count();
}

// A UTC time in the ISO 8601 form without zone letter: "2024-05-01T21:03:04"
// (whole seconds, truncated) or with `milliseconds` "2024-05-01T21:03:04.125"
// (rounded). Nothing for a time outside the years 1 … 9999.
std::optional<std::string> isoDateText(Date date, bool milliseconds);

} // namespace fennik
