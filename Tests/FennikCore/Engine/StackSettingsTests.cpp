/*
 * Checks the StackSettings record against its defaults, its JSON codec (toJSON, fromJSON and the
 * nlohmann conversions), lenient decoding, equality and clampedForProcessing. nonDefault builds a
 * record that differs from the defaults in every field, so a member dropped by encoding or quietly
 * defaulted by decoding makes a comparison fail. The lenient-decoding cases each edit one member
 * of that record's encoding, so a bad value can be seen to reset its own field and nothing else.
 * PrintTo lets gtest print a failing record as its JSON text.
 */
#include "Engine/StackSettings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace fennik;
using nlohmann::json;

namespace fennik {
// Readable failure messages: the record as its JSON text.
void PrintTo(const StackSettings& s, std::ostream* os) {
    // toJSON throws a json type_error for a non-finite number, as NonFiniteNumbersCannotBeWritten
    // checks. Catching it lets gtest still print a spoiled record instead of throwing out of its
    // printer.
    try {
        *os << s.toJSON().dump();
    } catch (const json::exception&) {
        *os << "(settings with a non-finite number)";
    }
}
} // namespace fennik

namespace {

using Align = StackSettings::AlignMode;

// A record in which every field differs from its default.
StackSettings nonDefault() {
    // 12.4 has no exact binary form, so the stackPercents list also checks that a double survives
    // the text round trip.
    StackSettings s;
    s.alignMode = Align::surface;
    s.noiseRobust = 5;
    s.referencePercent = 12.5;
    s.apSize = 100;
    s.apMinBrightness = 0.05f;
    s.searchRadius = 16;
    s.stackPercents = {10.0, 25.0, 12.4};
    s.scale = 1.5f;
    s.localQuality = false;
    s.firstFrame = 100;
    s.lastFrame = 2000;
    s.outputFormats = {OutputFormat::png16, OutputFormat::fits32};
    s.debayer = DebayerMethod::bilinear;
    s.autoCrop = false;
    s.alignRGB = false;
    s.drizzle = false;
    s.pixfrac = 0.6f;
    s.sigmaClip = 2.5f;
    s.apLevels = 1;
    s.derotate = true;
    s.planet = Planet::custom;
    s.rotationPeriodH = 10.5;
    s.derotPoleAngle = 23.25;
    s.subEarthLat = -3.1;
    s.whiteBalance = WhiteBalanceMode::manual;
    s.wbRed = 1.2f;
    s.wbBlue = 0.8f;
    return s;
}

TEST(StackSettingsTest, Defaults) {
    const StackSettings s;
    EXPECT_EQ(s.alignMode, Align::planet);
    EXPECT_EQ(s.noiseRobust, 3);
    EXPECT_EQ(s.referencePercent, 10.0);
    EXPECT_EQ(s.apSize, 64);
    EXPECT_EQ(s.apMinBrightness, 0.12f);
    EXPECT_EQ(s.searchRadius, 6);
    EXPECT_EQ(s.stackPercents, std::vector<double>{50.0});
    EXPECT_EQ(s.scale, 1.0f);
    EXPECT_TRUE(s.localQuality);
    EXPECT_EQ(s.firstFrame, 0);
    EXPECT_EQ(s.lastFrame, -1);
    EXPECT_EQ(s.outputFormats,
              (std::vector<OutputFormat>{OutputFormat::fits32, OutputFormat::xisf32, OutputFormat::tiff16}));
    EXPECT_EQ(s.debayer, DebayerMethod::malvar);
    EXPECT_TRUE(s.autoCrop);
    EXPECT_TRUE(s.alignRGB);
    EXPECT_TRUE(s.drizzle);
    EXPECT_EQ(s.pixfrac, 0.7f);
    EXPECT_EQ(s.sigmaClip, 0.0f);
    EXPECT_EQ(s.apLevels, 2);
    EXPECT_FALSE(s.derotate);
    EXPECT_EQ(s.planet, Planet::jupiter);
    EXPECT_EQ(s.rotationPeriodH, 9.9279);
    // derotPoleAngle is optional, so EXPECT_FALSE checks that it is empty, not that it is 0.
    EXPECT_FALSE(s.derotPoleAngle);
    EXPECT_EQ(s.subEarthLat, 0.0);
    EXPECT_EQ(s.whiteBalance, WhiteBalanceMode::off);
    EXPECT_EQ(s.wbRed, 1.0f);
    EXPECT_EQ(s.wbBlue, 1.0f);

    // Each member missing from an empty object takes its field's default, so decoding {} gives a
    // default record.
    EXPECT_EQ(StackSettings::fromJSON(json::object()), s);
}

TEST(StackSettingsTest, EncodedForm) {
    const json j = nonDefault().toJSON();
    // One member per field. The pole angle is written only when it is set, so this is 27 here and
    // 26 in the default record below.
    EXPECT_EQ(j.size(), 27u);
    EXPECT_EQ(j["alignMode"], "surface");
    // Integer fields stay JSON integers and double fields stay JSON floats, which is what the
    // decoding cases rely on.
    EXPECT_TRUE(j["noiseRobust"].is_number_integer());
    EXPECT_TRUE(j["referencePercent"].is_number_float());
    EXPECT_EQ(j["outputFormats"], json::parse(R"(["png16","fits32"])"));
    EXPECT_EQ(j["debayer"], "bilinear");
    EXPECT_EQ(j["planet"], "custom");
    EXPECT_EQ(j["whiteBalance"], "manual");
    EXPECT_EQ(j["localQuality"], false);

    // Floats in their shortest form, in the text every file gets.
    const std::string text = StackSettings().toJSON().dump();
    // Float fields print as "1.0", not "1", and in their shortest float form. Widening 0.12f to a
    // double before printing would show 0.11999999731779099, and 0.7f would show
    // 0.699999988079071, which the two find() checks below rule out.
    for (const char* member : {R"("apMinBrightness":0.12)", R"("pixfrac":0.7)", R"("scale":1.0)",
                               R"("sigmaClip":0.0)", R"("wbRed":1.0)", R"("rotationPeriodH":9.9279)",
                               R"("stackPercents":[50.0])", R"("lastFrame":-1)"})
        EXPECT_NE(text.find(member), std::string::npos) << member << " in " << text;
    EXPECT_EQ(text.find("0.1199"), std::string::npos) << text;
    EXPECT_EQ(text.find("0.699"), std::string::npos) << text;

    // An absent pole angle is left out, never written as null.
    EXPECT_FALSE(StackSettings().toJSON().contains("derotPoleAngle"));
    EXPECT_EQ(StackSettings().toJSON().size(), 26u);
}

TEST(StackSettingsTest, RoundTripThroughText) {
    for (const StackSettings& s : {StackSettings(), nonDefault()}) {
        // dump(2) adds indentation, which must not change what parses back.
        const std::string text = s.toJSON().dump(2);
        EXPECT_EQ(StackSettings::fromJSON(json::parse(text)), s) << text;
    }
    // Awkward floats come back bit for bit.
    StackSettings s;
    // These are the next float above 0.12, the largest float, the smallest denormal, 1/3, and the
    // double 0.1 + 0.2 (0.30000000000000004). Each needs every digit of its shortest form to come
    // back bit for bit.
    s.apMinBrightness = std::nextafter(0.12f, 1.0f);
    s.scale = std::numeric_limits<float>::max();
    s.pixfrac = std::numeric_limits<float>::denorm_min();
    s.wbRed = 1.0f / 3.0f;
    s.referencePercent = 0.1 + 0.2;
    s.sigmaClip = 7.038531e-26f; // its shortest text goes through a double to a neighbour
    EXPECT_EQ(StackSettings::fromJSON(json::parse(s.toJSON().dump())), s);

    // The nlohmann conversions use the same codec.
    json j = nonDefault();
    EXPECT_EQ(j, nonDefault().toJSON());
    EXPECT_EQ(j.get<StackSettings>(), nonDefault());
}

TEST(StackSettingsTest, LenientDecodingTakesTheFieldsDefault) {
    struct Case {
        const char* member;
        json value; // nullptr in `remove` cases is ignored
        bool remove;
        std::function<void(StackSettings&)> expect; // applied to nonDefault()
    };
    const StackSettings d;
    const double huge = 1e39;
    // Worked values: "12" as a string gives searchRadius back its default of 6. apSize 3.5 is not
    // whole, so it is defaulted, while 80.0 becomes 80. Both 1e30 and the largest uint64 overflow
    // an int and are defaulted. 1e39 is above the largest float (about 3.4e38), so scale and
    // pixfrac are defaulted, but referencePercent is a double and keeps it. Enum strings match
    // exactly, so "Surface" and "MALVAR" fail. One unknown entry in outputFormats or stackPercents
    // resets the whole list. Decoding does not clamp, so apLevels -1 is stored as it is.
    const Case cases[] = {
        {"searchRadius", "12", false, [&](StackSettings& s) { s.searchRadius = d.searchRadius; }},
        {"apSize", 3.5, false, [&](StackSettings& s) { s.apSize = d.apSize; }},
        {"apSize", 80.0, false, [](StackSettings& s) { s.apSize = 80; }}, // a whole number is an integer
        {"noiseRobust", 1e30, false, [&](StackSettings& s) { s.noiseRobust = d.noiseRobust; }},
        {"firstFrame", json(std::numeric_limits<uint64_t>::max()), false,
         [&](StackSettings& s) { s.firstFrame = d.firstFrame; }},
        {"lastFrame", true, false, [&](StackSettings& s) { s.lastFrame = d.lastFrame; }},
        {"scale", huge, false, [&](StackSettings& s) { s.scale = d.scale; }},
        {"pixfrac", -huge, false, [&](StackSettings& s) { s.pixfrac = d.pixfrac; }},
        {"referencePercent", huge, false, [](StackSettings& s) { s.referencePercent = 1e39; }}, // fits a double
        {"referencePercent", 30, false, [](StackSettings& s) { s.referencePercent = 30; }},
        {"wbRed", "1.2", false, [&](StackSettings& s) { s.wbRed = d.wbRed; }},
        {"localQuality", 0, false, [&](StackSettings& s) { s.localQuality = d.localQuality; }},
        {"alignMode", "Surface", false, [&](StackSettings& s) { s.alignMode = d.alignMode; }},
        {"debayer", "MALVAR", false, [&](StackSettings& s) { s.debayer = d.debayer; }},
        {"planet", "pluto", false, [&](StackSettings& s) { s.planet = d.planet; }},
        {"whiteBalance", "automatic", false, [&](StackSettings& s) { s.whiteBalance = d.whiteBalance; }},
        {"whiteBalance", "auto", false, [](StackSettings& s) { s.whiteBalance = WhiteBalanceMode::automatic; }},
        {"outputFormats", json::parse(R"(["fits32","jpeg"])"), false,
         [&](StackSettings& s) { s.outputFormats = d.outputFormats; }},
        {"outputFormats", json::array(), false, [](StackSettings& s) { s.outputFormats.clear(); }},
        {"outputFormats", "fits32", false, [&](StackSettings& s) { s.outputFormats = d.outputFormats; }},
        {"stackPercents", json::array(), false, [](StackSettings& s) { s.stackPercents.clear(); }},
        {"stackPercents", json::parse(R"([10, "25"])"), false,
         [&](StackSettings& s) { s.stackPercents = d.stackPercents; }},
        {"stackPercents", 25, false, [&](StackSettings& s) { s.stackPercents = d.stackPercents; }},
        {"derotPoleAngle", nullptr, false, [](StackSettings& s) { s.derotPoleAngle.reset(); }},
        {"derotPoleAngle", "12", false, [](StackSettings& s) { s.derotPoleAngle.reset(); }},
        {"derotPoleAngle", nullptr, true, [](StackSettings& s) { s.derotPoleAngle.reset(); }},
        {"subEarthLat", json::object(), false, [&](StackSettings& s) { s.subEarthLat = d.subEarthLat; }},
        {"sigmaClip", nullptr, false, [&](StackSettings& s) { s.sigmaClip = d.sigmaClip; }},
        {"wbBlue", nullptr, true, [&](StackSettings& s) { s.wbBlue = d.wbBlue; }},
        {"apLevels", -1, false, [](StackSettings& s) { s.apLevels = -1; }}, // any integer is stored
        {"unknownMember", 42, false, [](StackSettings&) {}},
    };
    // Each case starts from a fresh encoding of nonDefault, so no case's edit carries into the
    // next one.
    for (const Case& c : cases) {
        json j = nonDefault().toJSON();
        // A remove case tests an absent member, which is not the same as an explicit null; both
        // reset the pole angle and default other fields.
        if (c.remove)
            j.erase(c.member);
        else
            j[c.member] = c.value;
        // The expected record is nonDefault with only the edited field changed, so a decode that
        // touched any other field fails.
        StackSettings expected = nonDefault();
        c.expect(expected);
        EXPECT_EQ(StackSettings::fromJSON(j), expected) << c.member << " = " << c.value.dump();
    }
}

// rawValue and alignModeFromRaw are exact and case-sensitive. Unlike fromJSON, which falls back to
// a default, the nlohmann conversion throws type_error for an unknown string or a non-string.
TEST(StackSettingsTest, AlignModeForms) {
    EXPECT_EQ(rawValue(Align::planet), "planet");
    EXPECT_EQ(rawValue(Align::surface), "surface");
    EXPECT_EQ(alignModeFromRaw("surface"), Align::surface);
    EXPECT_FALSE(alignModeFromRaw("SURFACE"));
    EXPECT_EQ(std::size(allAlignModes), 2u);
    EXPECT_EQ(json(Align::surface), "surface");
    EXPECT_EQ(json("planet").get<Align>(), Align::planet);
    EXPECT_THROW(json("Planet").get<Align>(), json::type_error);
    EXPECT_THROW(json(1).get<Align>(), json::type_error);
    EXPECT_NE(std::hash<Align>()(Align::planet), std::hash<Align>()(Align::surface));
}

// Lenient decoding applies only to members: input that is not an object at the top level throws
// rather than giving the defaults.
TEST(StackSettingsTest, NonObjectsFailWithTheDecodersError) {
    for (const char* text : {"[]", "[{}]", "3", "\"planet\"", "null", "true"})
        EXPECT_THROW(StackSettings::fromJSON(json::parse(text)), json::type_error) << text;
}

// A non-finite value anywhere makes encoding throw. That includes a float field, a double field,
// an element of a vector, and the value inside an optional.
TEST(StackSettingsTest, NonFiniteNumbersCannotBeWritten) {
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::function<void(StackSettings&)> spoil[] = {
        [&](StackSettings& s) { s.scale = nanF; },
        [&](StackSettings& s) { s.referencePercent = inf; },
        [&](StackSettings& s) { s.stackPercents = {50, -inf}; },
        [&](StackSettings& s) { s.derotPoleAngle = std::nan(""); },
    };
    for (const auto& f : spoil) {
        StackSettings s;
        f(s);
        EXPECT_THROW(s.toJSON(), json::type_error);
    }
}

// Equality compares the stackPercents list in order, tells an empty pole angle from a set 0.0, and
// compares floats exactly, so 1.0001f differs from 1.
TEST(StackSettingsTest, Equality) {
    StackSettings a, b;
    EXPECT_EQ(a, b);
    a.stackPercents = {10, 50};
    b.stackPercents = {50, 10};
    EXPECT_NE(a, b);
    b.stackPercents = {10, 50};
    EXPECT_EQ(a, b);
    a.derotPoleAngle = 0.0;
    EXPECT_NE(a, b);
    b.derotPoleAngle = 0.0;
    EXPECT_EQ(a, b);
    b.wbBlue = 1.0001f;
    EXPECT_NE(a, b);
}

TEST(StackSettingsTest, ClampedForProcessing) {
    const StackSettings d;
    EXPECT_EQ(d.clampedForProcessing(), d); // every default lies inside its range
    // nonDefault is also inside every range, so clamping leaves a valid record as it is.
    EXPECT_EQ(nonDefault().clampedForProcessing(), nonDefault());

    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const double nanD = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(StackSettings&)> set;
        std::function<void(StackSettings&)> expect;
    };
    // Ranges shown by these cases: noiseRobust 1…8, referencePercent up to 50, apSize 16…256,
    // apMinBrightness from 0.01, searchRadius up to 24, scale 1…3, pixfrac 0.1…1, apLevels 1…2,
    // subEarthLat up to 90 and white-balance gains 0.1…10. A NaN takes the field's default, except
    // in sigmaClip, where it turns clipping off (0). Each percent is held to 0.01…100, a NaN
    // percent becomes 50, duplicates are kept and the list is capped at 100 entries. Duplicate
    // formats are dropped and the first occurrence keeps its place. sigmaClip below 1 becomes 0,
    // and 1 is raised to 1.5. A negative rotation period becomes 0, but 0.4 is kept. An infinite
    // pole angle is removed, but -200 is kept.
    const Case cases[] = {
        {"noiseRobust low", [](auto& s) { s.noiseRobust = 0; }, [](auto& s) { s.noiseRobust = 1; }},
        {"noiseRobust high", [](auto& s) { s.noiseRobust = 1000; }, [](auto& s) { s.noiseRobust = 8; }},
        {"referencePercent", [](auto& s) { s.referencePercent = 80; }, [](auto& s) { s.referencePercent = 50; }},
        {"referencePercent NaN", [&](auto& s) { s.referencePercent = nanD; },
         [](auto& s) { s.referencePercent = 10; }},
        {"apSize low", [](auto& s) { s.apSize = -5; }, [](auto& s) { s.apSize = 16; }},
        {"apSize high", [](auto& s) { s.apSize = 1 << 30; }, [](auto& s) { s.apSize = 256; }},
        {"apMinBrightness", [](auto& s) { s.apMinBrightness = 0; }, [](auto& s) { s.apMinBrightness = 0.01f; }},
        {"apMinBrightness NaN", [&](auto& s) { s.apMinBrightness = nanF; },
         [](auto& s) { s.apMinBrightness = 0.12f; }},
        {"searchRadius", [](auto& s) { s.searchRadius = 500; }, [](auto& s) { s.searchRadius = 24; }},
        {"stackPercents", [&](auto& s) { s.stackPercents = {0.5, 0.001, 250, 25, 25, -inf, nanD}; },
         [](auto& s) { s.stackPercents = {0.5, 0.01, 100, 25, 25, 0.01, 50}; }},
        {"stackPercents count", [](auto& s) { s.stackPercents.assign(1000, 30.0); },
         [](auto& s) { s.stackPercents.assign(100, 30.0); }},
        {"stackPercents empty", [](auto& s) { s.stackPercents.clear(); }, [](auto& s) { s.stackPercents.clear(); }},
        {"scale low", [](auto& s) { s.scale = 0; }, [](auto& s) { s.scale = 1; }},
        {"scale kept", [](auto& s) { s.scale = 2.5f; }, [](auto& s) { s.scale = 2.5f; }},
        {"scale high", [](auto& s) { s.scale = 40; }, [](auto& s) { s.scale = 3; }},
        {"frames", [](auto& s) { s.firstFrame = -7; s.lastFrame = -20; },
         [](auto& s) { s.firstFrame = 0; s.lastFrame = -1; }},
        {"outputFormats", [](auto& s) { s.outputFormats = {OutputFormat::bmp8, OutputFormat::fits32, OutputFormat::bmp8}; },
         [](auto& s) { s.outputFormats = {OutputFormat::bmp8, OutputFormat::fits32}; }},
        {"pixfrac low", [](auto& s) { s.pixfrac = 0; }, [](auto& s) { s.pixfrac = 0.1f; }},
        {"pixfrac high", [](auto& s) { s.pixfrac = 7; }, [](auto& s) { s.pixfrac = 1; }},
        {"sigmaClip below 1", [](auto& s) { s.sigmaClip = 0.99f; }, [](auto& s) { s.sigmaClip = 0; }},
        {"sigmaClip 1", [](auto& s) { s.sigmaClip = 1; }, [](auto& s) { s.sigmaClip = 1.5f; }},
        {"sigmaClip high", [](auto& s) { s.sigmaClip = 5; }, [](auto& s) { s.sigmaClip = 4; }},
        {"sigmaClip NaN", [&](auto& s) { s.sigmaClip = nanF; }, [](auto& s) { s.sigmaClip = 0; }},
        {"apLevels", [](auto& s) { s.apLevels = 9; }, [](auto& s) { s.apLevels = 2; }},
        {"apLevels low", [](auto& s) { s.apLevels = -3; }, [](auto& s) { s.apLevels = 1; }},
        {"rotationPeriodH", [](auto& s) { s.rotationPeriodH = -2; }, [](auto& s) { s.rotationPeriodH = 0; }},
        {"rotationPeriodH invalid kept", [](auto& s) { s.rotationPeriodH = 0.4; },
         [](auto& s) { s.rotationPeriodH = 0.4; }},
        {"derotPoleAngle", [&](auto& s) { s.derotPoleAngle = inf; }, [](auto& s) { s.derotPoleAngle.reset(); }},
        {"derotPoleAngle kept", [](auto& s) { s.derotPoleAngle = -200; }, [](auto& s) { s.derotPoleAngle = -200; }},
        {"subEarthLat", [](auto& s) { s.subEarthLat = 120; }, [](auto& s) { s.subEarthLat = 90; }},
        {"wb gains", [](auto& s) { s.wbRed = 0; s.wbBlue = 50; }, [](auto& s) { s.wbRed = 0.1f; s.wbBlue = 10; }},
    };
    // Each case sets fields on a fresh default record, so the expected record differs from the
    // defaults only in what that case clamps.
    for (const Case& c : cases) {
        StackSettings stored;
        c.set(stored);
        StackSettings expected;
        c.expect(expected);
        EXPECT_EQ(stored.clampedForProcessing(), expected) << c.what;
    }
}

} // namespace
