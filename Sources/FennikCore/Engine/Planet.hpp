#pragma once
// The planet whose rotation derotation removes. The raw value (also its
// identity) is the text stored in settings, presets and sessions.

#include <optional>
#include <string>
#include <string_view>

namespace fennik {

enum class Planet { jupiter, saturn, mars, custom };

// All four in picker order.
inline constexpr Planet allPlanets[] = {Planet::jupiter, Planet::saturn, Planet::mars, Planet::custom};

// "jupiter", "saturn", "mars", "custom".
std::string_view rawValue(Planet planet);
// Exact, case-sensitive; anything else gives nothing.
std::optional<Planet> planetFromRaw(std::string_view raw);
// The label shown to the user, through L.
std::string label(Planet planet);
// Sidereal rotation period in hours; nothing for `custom`, whose period comes
// from the settings.
std::optional<double> periodHours(Planet planet);

// The planet named in a text (an object name or a file name): the first of
// "jup", "sat", "mars" that the lower-cased text contains, in that order;
// nothing when none does.
std::optional<Planet> guessPlanet(std::string_view text);

} // namespace fennik
