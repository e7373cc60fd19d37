// The small enumerations stored in settings: demosaicing method, planet and
// white-balance mode.

#include "Engine/DebayerMethod.hpp"
#include "Engine/Planet.hpp"
#include "Engine/WhiteBalanceMode.hpp"

#include "Basics/L10n.hpp"

#include <gtest/gtest.h>

using namespace fennik;

namespace {

class EngineEnumsTest : public ::testing::Test {
protected:
    // Clears the language override, so the language one test forces does not reach the next.
    void TearDown() override { L10n::setOverride(std::nullopt); }
    // Forces a language and then calls label; the override stays in place until TearDown.
    static std::string inGerman(auto value) {
        L10n::setOverride(L10n::Language::de);
        return label(value);
    }
    static std::string inEnglish(auto value) {
        L10n::setOverride(L10n::Language::en);
        return label(value);
    }
};

TEST_F(EngineEnumsTest, DebayerMethods) {
    struct Row {
        DebayerMethod method;
        const char* raw;
        const char* de;
        const char* en;
        uint32_t kernel;
    };
    const Row rows[] = {
        {DebayerMethod::bilinear, "bilinear", "Bilinear (schnell)", "Bilinear (fast)", 0},
        {DebayerMethod::malvar, "malvar", "Malvar-He-Cutler (schärfer)", "Malvar-He-Cutler (sharper)", 1},
    };
    // The rows are listed in the order of allDebayerMethods, so this checks that order as well as
    // each mapping.
    ASSERT_EQ(std::size(allDebayerMethods), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(allDebayerMethods[i], r.method);
        // Raw strings must convert in both directions, since they are what settings store.
        EXPECT_EQ(rawValue(r.method), r.raw);
        EXPECT_EQ(debayerMethodFromRaw(r.raw), r.method);
        EXPECT_EQ(inGerman(r.method), r.de);
        EXPECT_EQ(inEnglish(r.method), r.en);
        EXPECT_EQ(kernelValue(r.method), r.kernel);
    }
    // Parsing is exact: wrong case, an empty string or an unknown name all give nothing.
    for (const char* bad : {"Malvar", "BILINEAR", "", "vng"}) EXPECT_FALSE(debayerMethodFromRaw(bad)) << bad;
}

TEST_F(EngineEnumsTest, Planets) {
    struct Row {
        Planet planet;
        const char* raw;
        std::optional<double> period;
        const char* de;
        const char* en;
    };
    const Row rows[] = {
        {Planet::jupiter, "jupiter", 9.9279, "Jupiter", "Jupiter"},
        {Planet::saturn, "saturn", 10.6562, "Saturn", "Saturn"},
        {Planet::mars, "mars", 24.6229, "Mars", "Mars"},
        {Planet::custom, "custom", std::nullopt, "Eigene Periode", "Custom period"},
    };
    ASSERT_EQ(std::size(allPlanets), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(allPlanets[i], r.planet);
        EXPECT_EQ(rawValue(r.planet), r.raw);
        EXPECT_EQ(planetFromRaw(r.raw), r.planet);
        // An optional<double> is compared exactly, so these hour values must match to the last
        // digit.
        EXPECT_EQ(periodHours(r.planet), r.period) << r.raw;
        EXPECT_EQ(inGerman(r.planet), r.de);
        EXPECT_EQ(inEnglish(r.planet), r.en);
    }
    for (const char* bad : {"Jupiter", "venus", ""}) EXPECT_FALSE(planetFromRaw(bad)) << bad;
}

TEST_F(EngineEnumsTest, PlanetGuessFromNames) {
    // Guessing ignores case and finds a fragment anywhere in the text, as "Saturday night" giving
    // saturn shows. Text with no known fragment gives nothing.
    const std::pair<const char*, std::optional<Planet>> cases[] = {
        {"2024-01-05-JuPiTeR_lum.ser", Planet::jupiter},
        {"SATURN_RGB_0001.SER", Planet::saturn},
        {"mars-opposition", Planet::mars},
        {"Moon_mosaic_03.ser", std::nullopt},
        {"sat then jup", Planet::jupiter}, // "jup" is tried first
        {"Saturday night", Planet::saturn},
        {"", std::nullopt},
        {"Mond über München", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(guessPlanet(text), expected) << text;
}

TEST_F(EngineEnumsTest, WhiteBalanceModes) {
    const std::pair<WhiteBalanceMode, const char*> rows[] = {
        {WhiteBalanceMode::off, "off"}, {WhiteBalanceMode::automatic, "auto"}, {WhiteBalanceMode::manual, "manual"}};
    ASSERT_EQ(std::size(allWhiteBalanceModes), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(allWhiteBalanceModes[i], rows[i].first);
        EXPECT_EQ(rawValue(rows[i].first), rows[i].second);
        EXPECT_EQ(whiteBalanceModeFromRaw(rows[i].second), rows[i].first);
    }
    // Only the exact stored strings parse; "automatic" and "Auto" are refused.
    for (const char* bad : {"automatic", "Auto", "", "on"}) EXPECT_FALSE(whiteBalanceModeFromRaw(bad)) << bad;
}

} // namespace
