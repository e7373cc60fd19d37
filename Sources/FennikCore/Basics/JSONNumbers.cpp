#include "Basics/JSONNumbers.hpp"

#include "Basics/NumberText.hpp"

#include <cmath>

namespace fennik {

using nlohmann::json;

// The float is stored as the double nearest to its shortest decimal text, so
// the JSON writer (which writes doubles in their shortest form) shows 0.12. For
// the two floats where that double rounds to a neighbouring float
// (±7.038531e-26) the float's exact value is written instead.
json shortestJSONNumber(float v) {
    const double shortest = parseDouble(shortestText(v)).value_or(static_cast<double>(v));
    return static_cast<float>(shortest) == v ? shortest : static_cast<double>(v);
}

std::optional<int64_t> jsonInt64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> jsonDouble(const json& v) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// A number fits a 32-bit float when it rounds to a finite one: below
// FLT_MAX plus half its last step (so the shortest text of FLT_MAX, 3.4028235e38,
// reads back; 1e39 does not).
std::optional<float> jsonFloat(const json& v) {
    constexpr double limit = 340282356779733661637539395458142568448.0; // 2^128 − 2^103
    auto d = jsonDouble(v);
    if (!d || !(std::fabs(*d) < limit)) return std::nullopt;
    return static_cast<float>(*d);
}

} // namespace fennik
