// The advisor's records: providers and the summary's JSON form.

#include "Advisor/SettingsAdvisor.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace fennik;
using namespace fennik::SettingsAdvisor;
using nlohmann::json;

namespace {

// Each test here forces a display language, so the override is cleared after every test to keep
// that language from leaking into tests that run later.
class ProviderTest : public ::testing::Test {
protected:
    void TearDown() override { L10n::setOverride(std::nullopt); }
};

TEST_F(ProviderTest, RawValuesLabelsAndEndpoints) {
    struct Row {
        Provider provider;
        const char* raw;
        const char* de;
        const char* en;
        const char* endpoint;
        bool needsKey;
    };
    // Rows are listed in picker order, because row i is checked against allProviders[i] below, not
    // only against its own provider.
    const Row rows[] = {
        {Provider::local, "local", "Lokal (LM Studio, Ollama …)", "Local (LM Studio, Ollama …)",
         "http://localhost:1234/v1", false},
        {Provider::openai, "openai", "OpenAI", "OpenAI", "https://api.openai.com/v1", true},
        {Provider::anthropic, "anthropic", "Claude (Anthropic)", "Claude (Anthropic)", "https://api.anthropic.com/v1",
         true},
    };
    // ASSERT rather than EXPECT: if the counts differ, the loop must not index allProviders past
    // its end.
    ASSERT_EQ(std::size(allProviders), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(allProviders[i], r.provider);  // picker order
        EXPECT_EQ(rawValue(r.provider), r.raw);
        EXPECT_EQ(providerFromRaw(r.raw), r.provider);
        // The override is set again for each row, because the previous row's iteration left it on
        // English.
        L10n::setOverride(L10n::Language::de);
        EXPECT_EQ(label(r.provider), r.de);
        L10n::setOverride(L10n::Language::en);
        EXPECT_EQ(label(r.provider), r.en);
        EXPECT_EQ(defaultEndpoint(r.provider), r.endpoint);
        EXPECT_EQ(needsKey(r.provider), r.needsKey);
        // The JSON form of a provider is its raw text, in both directions, so a stored provider
        // reads back the same as providerFromRaw would give.
        EXPECT_EQ(json(r.provider), r.raw);
        EXPECT_EQ(json(r.raw).get<Provider>(), r.provider);
    }
}

class ProviderFromOtherTextTest : public ::testing::TestWithParam<const char*> {};

// Each text differs from a raw value only by case, surrounding spaces, being empty, or naming the
// vendor; both readers must refuse it rather than trim, fold case or fall back to a default
// provider.
TEST_P(ProviderFromOtherTextTest, GivesNoProvider) {
    EXPECT_FALSE(providerFromRaw(GetParam()));
    EXPECT_THROW(json(GetParam()).get<Provider>(), json::type_error);
}

INSTANTIATE_TEST_SUITE_P(Texts, ProviderFromOtherTextTest,
                         ::testing::Values("OpenAI", "Local", "", "openai ", " anthropic", "claude"));

// A summary of a planet capture with every optional field set.
Summary planetSummary() {
    // Every optional member is set, so the JSON form of this summary has all 25 members.
    Summary s;
    s.width = 640;
    s.height = 480;
    s.bitDepth = 12;
    s.frames = 5000;
    s.color = "RGGB";
    s.durationSeconds = 60.5;
    s.framesPerSecond = 82.63;
    s.instrument = "ZWO ASI462MC";
    s.detectedMode = "planet";
    s.objectSizePx = 212;
    s.objectFillsFrame = false;
    s.referenceMax = 0.87f;
    s.backgroundLevel = 0.012f;
    s.saturatedFraction = 0.0001f;
    s.singleFrameSNR = 23.4f;
    s.spectralCutoff = 0.5859375f;
    s.sampling = "well sampled";
    s.qualityP10 = 0.41f;
    s.qualityP50 = 0.62f;
    s.qualityP90 = 0.88f;
    s.driftPx = 14.25f;
    s.jitterPx = 1.3f;
    s.autoExcludedFrames = 3;
    s.currentAPCount = 87;
    s.current.apSize = 48;
    s.current.stackPercents = {10, 25};
    return s;
}

// A summary of a surface capture without timestamps.
Summary surfaceSummary() {
    // Clearing the three optional members leaves 22 members in the JSON form; current becomes
    // default settings, to compare against a default preset.
    Summary s = planetSummary();
    s.durationSeconds.reset();
    s.framesPerSecond.reset();
    s.objectSizePx.reset();
    s.detectedMode = "surface";
    s.objectFillsFrame = true;
    s.current = StackSettings();
    return s;
}

TEST(SummaryTest, JSONFormOfASurfaceCaptureWithoutTimestamps) {
    const json j = surfaceSummary().toJSON();
    ASSERT_TRUE(j.is_object());
    EXPECT_FALSE(j.contains("durationSeconds"));
    EXPECT_FALSE(j.contains("framesPerSecond"));
    EXPECT_FALSE(j.contains("objectSizePx"));
    EXPECT_EQ(j.at("objectFillsFrame"), true);
    EXPECT_EQ(j.size(), 22u);
    // The nested settings are exactly what a preset of those settings holds.
    EXPECT_EQ(j.at("current"), StackSettings().toJSON());
    // Comparing the dumped text as well as the values also pins the members' order and number
    // formatting, and checks that the implicit json conversion writes the same as toJSON.
    EXPECT_EQ(j.at("current").dump(), json(StackSettings()).dump());
}

TEST(SummaryTest, JSONFormHasEveryFieldUnderItsNameWithItsJSONType) {
    const json j = planetSummary().toJSON();
    const std::set<std::string> integers = {"width", "height", "bitDepth", "frames", "objectSizePx",
                                            "autoExcludedFrames", "currentAPCount"};
    const std::set<std::string> texts = {"color", "instrument", "detectedMode", "sampling"};
    const std::set<std::string> floats = {"durationSeconds", "framesPerSecond", "referenceMax", "backgroundLevel",
                                          "saturatedFraction", "singleFrameSNR", "spectralCutoff", "qualityP10",
                                          "qualityP50", "qualityP90", "driftPx", "jitterPx"};
    // 7 integers, 4 texts, 12 floats, one boolean and the nested current make 25, so every member
    // falls into exactly one branch below.
    EXPECT_EQ(j.size(), 25u);
    for (const auto& [key, value] : j.items()) {
        SCOPED_TRACE(key);
        if (integers.count(key)) {
            EXPECT_TRUE(value.is_number_integer());
        } else if (texts.count(key)) {
            EXPECT_TRUE(value.is_string());
        } else if (floats.count(key)) {
            EXPECT_TRUE(value.is_number_float());
        } else if (key == "objectFillsFrame") {
            EXPECT_TRUE(value.is_boolean());
        } else {
            // Any key outside the four sets lands here and fails unless it is the nested settings.
            EXPECT_EQ(key, "current");
        }
    }
    EXPECT_EQ(j.at("objectSizePx"), 212);
    EXPECT_EQ(j.at("current").at("apSize"), 48);
    // Floats in their shortest text, as the settings write theirs.
    const std::string text = j.dump();
    // The json type is map-backed, so keys are sorted and each searched member has a follower,
    // hence the trailing comma. The comma also ends the number: 0.87f widened to double would
    // print as 0.8700000047683716, and that text would not match.
    EXPECT_NE(text.find("\"referenceMax\":0.87,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"backgroundLevel\":0.012,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"jitterPx\":1.3,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"durationSeconds\":60.5,"), std::string::npos) << text;
}

TEST(SummaryTest, RoundTripThroughText) {
    // Both summaries are round-tripped, so optionals are covered both present and absent; the
    // indented dump checks that the reader does not depend on compact text.
    for (const Summary& s : {planetSummary(), surfaceSummary()}) {
        const std::string text = json(s).dump(2);
        EXPECT_EQ(json::parse(text).get<Summary>(), s) << text;
    }
}

TEST(SummaryTest, NullOptionalMembersReadAsAbsent) {
    // A null member and a missing member must both read as an empty optional, while the required
    // members around them still read normally.
    json j = planetSummary().toJSON();
    j["durationSeconds"] = nullptr;
    j.erase("framesPerSecond");
    j["objectSizePx"] = nullptr;
    const Summary s = Summary::fromJSON(j);
    EXPECT_FALSE(s.durationSeconds);
    EXPECT_FALSE(s.framesPerSecond);
    EXPECT_FALSE(s.objectSizePx);
    EXPECT_EQ(s.width, 640);
}

// A member replaced by another value (or removed, for a null json) that the
// reader must refuse.
struct BadMember {
    const char* key;
    // A discarded json marks removal because it can never be a real member value.
    json value;  // discarded: remove the member
};

class SummaryReadFailureTest : public ::testing::TestWithParam<BadMember> {};

TEST_P(SummaryReadFailureTest, Throws) {
    json j = planetSummary().toJSON();
    if (GetParam().value.is_discarded()) j.erase(GetParam().key);
    else j[GetParam().key] = GetParam().value;
    // Any subclass of json::exception is accepted, since the cases fail in different ways.
    EXPECT_THROW(Summary::fromJSON(j), json::exception) << j.dump();
}

const json removed = json(json::value_t::discarded);

// Covered are missing required members; wrong types; fractions for integers; null for required
// members, which is refused here though optionals accept it; 1e30, beyond any 64-bit integer;
// 1e39, beyond the largest float (about 3.4e38); an integer for a boolean; and an array for the
// nested object.
INSTANTIATE_TEST_SUITE_P(
    Members, SummaryReadFailureTest,
    ::testing::Values(BadMember{"width", removed}, BadMember{"width", "640"}, BadMember{"width", 640.5},
                      BadMember{"width", nullptr}, BadMember{"frames", 1e30}, BadMember{"color", removed},
                      BadMember{"color", 5}, BadMember{"instrument", nullptr}, BadMember{"objectFillsFrame", 1},
                      BadMember{"referenceMax", "0.8"}, BadMember{"referenceMax", 1e39},
                      BadMember{"jitterPx", removed}, BadMember{"durationSeconds", "60"},
                      BadMember{"objectSizePx", 212.5}, BadMember{"current", removed},
                      BadMember{"current", json::array()}, BadMember{"currentAPCount", true}));

TEST(SummaryTest, ANonObjectFailsToRead) {
    // A non-object fails with type_error specifically, before any member is looked up.
    EXPECT_THROW(Summary::fromJSON(json::array()), json::type_error);
    EXPECT_THROW(Summary::fromJSON(json("summary")), json::type_error);
}

// Sets one float or double of a summary to a number JSON cannot hold.
struct NonFinite {
    const char* name;
    // name is both the expected ending of the error message and the generated test name.
    void (*spoil)(Summary&);
};

class SummaryNonFiniteTest : public ::testing::TestWithParam<NonFinite> {
protected:
    void TearDown() override { L10n::setOverride(std::nullopt); }
};

TEST_P(SummaryNonFiniteTest, WritingThrowsFennikError) {
    // English is forced because the full message text is compared.
    L10n::setOverride(L10n::Language::en);
    Summary s = planetSummary();
    GetParam().spoil(s);
    try {
        (void)s.toJSON();
        // Reached only if toJSON returns. Any exception other than FennikError escapes the catch
        // and fails the test too.
        FAIL() << "no error";
    } catch (const FennikError& e) {
        // A non-finite member of the nested settings is reported under the summary's name for
        // them, current, not under the inner wbRed.
        EXPECT_EQ(e.description(), std::string("Measurement is not a finite number: ") + GetParam().name);
    }
}

constexpr float nanF = std::numeric_limits<float>::quiet_NaN();
constexpr float infF = std::numeric_limits<float>::infinity();

// Covers NaN, plus and minus infinity in float members, NaN and HUGE_VAL in the optional doubles,
// and a bad value inside the nested settings.
INSTANTIATE_TEST_SUITE_P(
    Fields, SummaryNonFiniteTest,
    ::testing::Values(NonFinite{"referenceMax", [](Summary& s) { s.referenceMax = nanF; }},
                      NonFinite{"singleFrameSNR", [](Summary& s) { s.singleFrameSNR = infF; }},
                      NonFinite{"jitterPx", [](Summary& s) { s.jitterPx = -infF; }},
                      NonFinite{"durationSeconds", [](Summary& s) { s.durationSeconds = std::nan(""); }},
                      NonFinite{"framesPerSecond", [](Summary& s) { s.framesPerSecond = HUGE_VAL; }},
                      NonFinite{"current", [](Summary& s) { s.current.wbRed = nanF; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SummaryTest, InvalidUTF8IsWrittenWithReplacementCharacters) {
    Summary s = planetSummary();
    // \xff and \xfe never occur in UTF-8, and the final \xc3 starts a sequence with no
    // continuation byte.
    s.instrument = "Cam\xff\xfe 2\xc3";  // from a capture header, not UTF-8
    json j;
    ASSERT_NO_THROW(j = s.toJSON());
    // Each of the three bad bytes becomes one U+FFFD, written as EF BF BD, while "Cam" and " 2"
    // are kept unchanged.
    EXPECT_EQ(j.at("instrument"), "Cam\xEF\xBF\xBD\xEF\xBF\xBD 2\xEF\xBF\xBD");
    std::string text;
    // nlohmann's dump throws on invalid UTF-8 by default, so the replacement must already be in
    // the stored string.
    ASSERT_NO_THROW(text = j.dump(2));
    EXPECT_EQ(json::parse(text).get<Summary>().instrument, "Cam\uFFFD\uFFFD 2\uFFFD");
}

} // namespace
