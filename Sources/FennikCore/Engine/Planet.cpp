/*
 * Maps the Planet enum to its stored text, display label and rotation period, and picks a planet
 * out of free text by substring.
 */
#include "Engine/Planet.hpp"

#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"

namespace fennik {

std::string_view rawValue(Planet planet) {
    switch (planet) {
    case Planet::jupiter: return "jupiter";
    case Planet::saturn: return "saturn";
    case Planet::mars: return "mars";
    case Planet::custom: return "custom";
    }
    // Reached only for a value outside the four enumerators, which then reads as jupiter.
    return "jupiter";
}

std::optional<Planet> planetFromRaw(std::string_view raw) {
    // Compares against each raw value in allPlanets order, so "Jupiter" with a capital gives
    // nothing.
    for (Planet p : allPlanets) {
        if (rawValue(p) == raw) return p;
    }
    return std::nullopt;
}

std::string label(Planet planet) {
    switch (planet) {
    case Planet::jupiter: return L("Jupiter");
    case Planet::saturn: return L("Saturn");
    case Planet::mars: return L("Mars");
    case Planet::custom: return L("Eigene Periode");
    }
    return {};
}

std::optional<double> periodHours(Planet planet) {
    switch (planet) {
    case Planet::jupiter: return 9.9279;
    case Planet::saturn: return 10.6562;
    case Planet::mars: return 24.6229;
    case Planet::custom: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Planet> guessPlanet(std::string_view text) {
    // The keys are plain ASCII letters, which no other character lower-cases
    // to, so an ASCII lower-casing finds exactly what a full one would.
    const std::string lower = asciiLowercased(text);
    // The order settles texts that hold several keys: "jupiter_saturn.ser" contains both and gives
    // jupiter.
    if (lower.find("jup") != std::string::npos) return Planet::jupiter;
    if (lower.find("sat") != std::string::npos) return Planet::saturn;
    if (lower.find("mars") != std::string::npos) return Planet::mars;
    return std::nullopt;
}

} // namespace fennik
