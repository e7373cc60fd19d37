#pragma once
// JSON numbers the way the program writes and reads them: 32-bit floats in
// their shortest text, and strict readers that say whether a JSON value holds
// a number of a given width.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace fennik {

// A finite 32-bit float as the JSON number that writes in the float's shortest
// text (0.12, not 0.11999999731779099) and reads back as the same float. The
// caller checks finiteness first; JSON has no NaN or infinity.
nlohmann::json shortestJSONNumber(float value);

// Each reader gives nothing when the value is not a number of that kind.
// A whole number, also one written with a fraction part or exponent (64.0,
// 1e2), within the signed 64-bit range; 3.5 is none.
std::optional<int64_t> jsonInt64(const nlohmann::json& value);
// Any finite number.
std::optional<double> jsonDouble(const nlohmann::json& value);
// A number that rounds to a finite 32-bit float.
std::optional<float> jsonFloat(const nlohmann::json& value);

} // namespace fennik
