#pragma once
// Points in time as the engine keeps them: seconds since 1970-01-01 00:00 UTC
// in double precision.

#include <chrono>

namespace fennik {

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline Date dateFromUnixSeconds(double seconds) {
    return Date(std::chrono::duration<double>(seconds));
}

inline double unixSeconds(Date date) {
    return date.time_since_epoch().count();
}

} // namespace fennik
