// Reading the language model's answer: cutting out the object, the safe
// ranges, the change list, and every kind of unreadable answer ending in the
// one error instead of a crash.

#include "Advisor/SettingsAdvisor.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::SettingsAdvisor;

namespace {

const std::string unreadableDE = "Die KI-Antwort konnte nicht gelesen werden";

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::setOverride(L10n::Language::de); }
    void TearDown() override { L10n::setOverride(std::nullopt); }

    // The message parse fails with, or "parsed".
    static std::string failureOf(const std::string& text, const StackSettings& current = {}) {
        try {
            parse(text, current);
        } catch (const FennikError& e) {
            return e.description();
        }
        return "parsed";
    }

    // An answer proposing the settings members `members` (JSON text without braces).
    static std::string answer(const std::string& members) { return R"({"settings": {)" + members + "}}"; }
};

TEST_F(ParserTest, ObjectIsCutOutOfProseAndFences) {
    const std::string text = "Here is my proposal:\n```json\n"
                             R"({"settings": {"apSize": 96, "drizzle": false},)"
                             R"( "reasons": {"apSize": "larger disc", "noiseRobust": "kept"},)"
                             R"( "summary": "Bigger boxes."})"
                             "\n```\nLet me know if this helps.";
    const Proposal p = parse(text, StackSettings{});
    EXPECT_EQ(p.settings.apSize, 96);
    EXPECT_FALSE(p.settings.drizzle);
    EXPECT_EQ(p.summary, "Bigger boxes.");
    // Reasons as received, also for keys that did not change.
    EXPECT_EQ(p.reasons, (std::map<std::string, std::string>{{"apSize", "larger disc"}, {"noiseRobust", "kept"}}));

    // Reasons and summary may be missing or null.
    const Proposal bare = parse(R"({"settings": {}, "reasons": null, "summary": null})", StackSettings{});
    EXPECT_TRUE(bare.reasons.empty());
    EXPECT_EQ(bare.summary, "");
    EXPECT_EQ(bare.settings, StackSettings{});
}

TEST_F(ParserTest, ThinkBlocksAreRemovedFirst) {
    // Braces inside the reasoning would otherwise widen the cut.
    EXPECT_EQ(parse(R"(<think>maybe {"settings": {"apSize": 8}}? no.</think>)" + answer(R"("apSize": 100)"), {})
                  .settings.apSize,
              100);
    // Several blocks, across lines.
    EXPECT_EQ(parse("<think>a {\n</think>" + answer(R"("apSize": 32)") + "<think>}\n}</think> done", {})
                  .settings.apSize,
              32);
    // An opening tag without a closing one stays, and so does what follows.
    EXPECT_EQ(parse("<think>" + answer(R"("apSize": 48)"), {}).settings.apSize, 48);
    EXPECT_EQ(failureOf("<think>{ never closed " + answer(R"("apSize": 48)")), unreadableDE);
    // Each block ends at the first closing tag.
    EXPECT_EQ(failureOf("<think><think>a</think>{</think>" + answer("")), unreadableDE);
}

// The summary and the reasons are prose for the sheet: a megabyte of it is cut
// to 2000 characters where it is read; short ones stay whole.
TEST_F(ParserTest, LongSummaryAndReasonsAreCut) {
    const std::string huge(1'000'000, 'w');
    const std::string wide = std::string(2500, 'a') + "ü";  // 2-byte characters past the cut
    const Proposal p = parse(R"({"settings": {"apSize": 64}, "reasons": {"apSize": ")" + huge +
                                 R"(", "drizzle": ")" + wide + R"(", "scale": "short"}, "summary": ")" + huge + "\"}",
                             StackSettings{});
    EXPECT_EQ(p.summary, std::string(2000, 'w') + "…");
    EXPECT_EQ(p.reasons.at("apSize"), std::string(2000, 'w') + "…");
    EXPECT_EQ(p.reasons.at("drizzle"), std::string(2000, 'a') + "…");
    EXPECT_EQ(p.reasons.at("scale"), "short");
    const std::string exact(2000, 's');
    EXPECT_EQ(parse(R"({"settings": {}, "summary": ")" + exact + "\"}", StackSettings{}).summary, exact);
}

TEST_F(ParserTest, LongReasoningIsSearchedNotMatched) {
    // A megabyte of reasoning full of braces and tags.
    std::string thought;
    while (thought.size() < 1'000'000) thought += "{[\"<think \n} x ";
    const Proposal p = parse("<think>" + thought + "</think>" + answer(R"("searchRadius": 10)"), {});
    EXPECT_EQ(p.settings.searchRadius, 10);
    // Unclosed, it stays and makes the answer unreadable, without a crash.
    EXPECT_EQ(failureOf("<think>" + thought + answer(R"("searchRadius": 10)")), unreadableDE);
}

TEST_F(ParserTest, UnreadableAnswers) {
    // Balanced, so only the depth makes them unreadable.
    const std::string deepArrays = std::string(100000, '[') + "1" + std::string(100000, ']');
    const std::string deepObjects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += R"({"a":)";
        return s + "1" + std::string(100000, '}');
    }();
    const std::string cases[] = {
        "",
        "I cannot help with that.",
        "} and then {",  // the only "}" before the first "{": decoded whole
        "{",
        "{}",
        R"({"settings": null})",
        R"({"settings": 5})",
        R"({"settings": []})",
        R"({"reasons": {}})",
        R"(["settings", 1])",  // no braces: decoded whole, not an object
        R"({"settings": {}}, {"settings": {}})",
        R"({"settings": {"apSize": NaN}})",
        R"({"settings": {"apSize": Infinity}})",
        answer(R"("apSize": 64.5)"),
        answer(R"("apSize": "64")"),
        answer(R"("apSize": 1e19)"),
        answer(R"("apSize": 10000000000000000000)"),
        answer(R"("apSize": -1e19)"),
        answer(R"("apSize": 1e400)"),
        answer(R"("searchRadius": true)"),
        answer(R"("noiseRobust": 2.5)"),
        answer(R"("apMinBrightness": 1e39)"),
        answer(R"("scale": -3.5e38)"),
        answer(R"("sigmaClip": "2")"),
        answer(R"("referencePercent": 1e400)"),
        answer(R"("referencePercent": -1e400)"),
        answer(R"("referencePercent": "10")"),
        answer(R"("stackPercents": [10, "25"])"),
        answer(R"("stackPercents": [10, null])"),
        answer(R"("stackPercents": [1e400])"),
        answer(R"("stackPercents": 25)"),
        answer(R"("drizzle": 1)"),
        answer(R"("alignRGB": "true")"),
        answer(R"("alignMode": 1)"),
        answer(R"("debayer": ["malvar"])"),
        R"({"settings": {}, "reasons": {"apSize": 5}})",
        R"({"settings": {}, "reasons": ["apSize"]})",
        R"({"settings": {}, "summary": 5})",
        "{\"settings\": {}, \"summary\": \"\xff\xfe\"}",  // not UTF-8
        R"({"settings": {"apSize": 80}, "x": )" + deepArrays + "}",
        R"({"settings": {"apSize": 80}, "x": )" + deepObjects + "}",
        answer(R"("stackPercents": )" + deepArrays),
        std::string(100000, '{'),
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].substr(0, 100));
        EXPECT_EQ(failureOf(cases[i]), unreadableDE);
    }

    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(failureOf("no answer"), "The AI response could not be read");
}

TEST_F(ParserTest, ModestNestingInIgnoredMembersIsFine) {
    std::string nested = "1";
    for (int i = 0; i < 40; ++i) nested = "[" + nested + "]";
    const Proposal p = parse(R"({"settings": {"apSize": 80, "extra": )" + nested + R"(}, "other": {"a": {"b": 1}}})", {});
    EXPECT_EQ(p.settings.apSize, 80);
}

TEST_F(ParserTest, ValuesAreHeldToTheSafeRanges) {
    using Set = std::function<void(StackSettings&)>;
    struct Row {
        const char* members;
        Set expected;  // applied to the current settings
    };
    const Row rows[] = {
        {R"("apSize": 8)", [](StackSettings& s) { s.apSize = 16; }},
        {R"("apSize": 300)", [](StackSettings& s) { s.apSize = 256; }},
        {R"("apSize": 64.0)", [](StackSettings& s) { s.apSize = 64; }},
        {R"("apSize": 1.28e2)", [](StackSettings& s) { s.apSize = 128; }},
        {R"("apSize": -9223372036854775808)", [](StackSettings& s) { s.apSize = 16; }},
        {R"("apSize": 9223372036854775807)", [](StackSettings& s) { s.apSize = 256; }},
        {R"("apMinBrightness": 0)", [](StackSettings& s) { s.apMinBrightness = 0.01f; }},
        {R"("apMinBrightness": 0.9)", [](StackSettings& s) { s.apMinBrightness = 0.6f; }},
        {R"("apMinBrightness": 3.4e38)", [](StackSettings& s) { s.apMinBrightness = 0.6f; }},
        {R"("apMinBrightness": 1e-300)", [](StackSettings& s) { s.apMinBrightness = 0.01f; }},
        {R"("apMinBrightness": 0.2)", [](StackSettings& s) { s.apMinBrightness = 0.2f; }},
        {R"("searchRadius": 1)", [](StackSettings& s) { s.searchRadius = 2; }},
        {R"("searchRadius": 30)", [](StackSettings& s) { s.searchRadius = 24; }},
        {R"("noiseRobust": 0)", [](StackSettings& s) { s.noiseRobust = 1; }},
        {R"("noiseRobust": 9)", [](StackSettings& s) { s.noiseRobust = 8; }},
        {R"("referencePercent": 0.5)", [](StackSettings& s) { s.referencePercent = 1; }},
        {R"("referencePercent": 60)", [](StackSettings& s) { s.referencePercent = 50; }},
        {R"("referencePercent": 1.7e308)", [](StackSettings& s) { s.referencePercent = 50; }},
        {R"("referencePercent": -1.7e308)", [](StackSettings& s) { s.referencePercent = 1; }},
        {R"("referencePercent": 12.5)", [](StackSettings& s) { s.referencePercent = 12.5; }},
        {R"("stackPercents": [50, 10, 10.4, 0, 250, 25, 5])", [](StackSettings& s) { s.stackPercents = {1, 5, 10, 25}; }},
        {R"("stackPercents": [2.5, -0.5, 99.5])", [](StackSettings& s) { s.stackPercents = {1, 3, 100}; }},
        {R"("stackPercents": [1.7e308, -1.7e308])", [](StackSettings& s) { s.stackPercents = {1, 100}; }},
        {R"("stackPercents": [])", [](StackSettings&) {}},
        {R"("stackPercents": null)", [](StackSettings&) {}},
        {R"("scale": 1.25)", [](StackSettings& s) { s.scale = 1; }},
        {R"("scale": 1.75)", [](StackSettings& s) { s.scale = 1.5f; }},
        {R"("scale": 2.5)", [](StackSettings& s) { s.scale = 2; }},
        {R"("scale": 2.6)", [](StackSettings& s) { s.scale = 3; }},
        {R"("scale": 0.5)", [](StackSettings& s) { s.scale = 1; }},
        {R"("scale": 10)", [](StackSettings& s) { s.scale = 3; }},
        {R"("scale": 3e38)", [](StackSettings& s) { s.scale = 3; }},
        {R"("scale": -3e38)", [](StackSettings& s) { s.scale = 1; }},
        {R"("sigmaClip": 0.99)", [](StackSettings& s) { s.sigmaClip = 0; }},
        {R"("sigmaClip": 1)", [](StackSettings& s) { s.sigmaClip = 1.5f; }},
        {R"("sigmaClip": 2.5)", [](StackSettings& s) { s.sigmaClip = 2.5f; }},
        {R"("sigmaClip": 5)", [](StackSettings& s) { s.sigmaClip = 4; }},
        {R"("sigmaClip": -3e38)", [](StackSettings& s) { s.sigmaClip = 0; }},
        {R"("alignMode": "surface")", [](StackSettings& s) { s.alignMode = StackSettings::AlignMode::surface; }},
        {R"("alignMode": "Surface")", [](StackSettings&) {}},
        {R"("debayer": "bilinear")", [](StackSettings& s) { s.debayer = DebayerMethod::bilinear; }},
        {R"("debayer": "ahd")", [](StackSettings&) {}},
        {R"("drizzle": false, "alignRGB": false, "autoCrop": false)",
         [](StackSettings& s) { s.drizzle = s.alignRGB = s.autoCrop = false; }},
        {R"("apSize": null, "scale": null, "drizzle": null)", [](StackSettings&) {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.members);
        StackSettings expected;
        r.expected(expected);
        EXPECT_EQ(parse(answer(r.members), StackSettings{}).settings, expected);
    }
}

// Each proposable key on its own: the one change it lists, with its display
// texts, and whether the analysis must run again.
TEST_F(ParserTest, ChangeListAndReanalysisPerKey) {
    struct Row {
        const char* members;
        const char* key;
        const char* oldText;
        const char* newText;
        bool reanalysis;
    };
    const Row rows[] = {
        {R"("alignMode": "surface")", "alignMode", "planet", "surface", true},
        {R"("apSize": 128)", "apSize", "64", "128", false},
        {R"("apMinBrightness": 0.05)", "apMinBrightness", "0.12", "0.05", false},
        {R"("searchRadius": 10)", "searchRadius", "6", "10", false},
        {R"("noiseRobust": 2)", "noiseRobust", "3", "2", true},
        {R"("referencePercent": 12.5)", "referencePercent", "10.0", "12.5", true},
        {R"("stackPercents": [25, 10])", "stackPercents", "[50]", "[10, 25]", false},
        {R"("scale": 2)", "scale", "1.0", "2.0", false},
        {R"("drizzle": false)", "drizzle", "true", "false", false},
        {R"("sigmaClip": 2.5)", "sigmaClip", "0.0", "2.5", false},
        {R"("debayer": "bilinear")", "debayer", "malvar", "bilinear", true},
        {R"("alignRGB": false)", "alignRGB", "true", "false", false},
        {R"("autoCrop": false)", "autoCrop", "true", "false", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        const Proposal p = parse(answer(r.members), StackSettings{});
        EXPECT_EQ(p.changes, (std::vector<Change>{{r.key, r.oldText, r.newText}}));
        EXPECT_EQ(p.needsReanalysis, r.reanalysis);
    }

    // All at once: the fixed order, whatever the answer's order.
    std::string all;
    for (size_t i = std::size(rows); i-- > 0;) all += std::string(i + 1 < std::size(rows) ? ", " : "") + rows[i].members;
    const Proposal p = parse(answer(all), StackSettings{});
    ASSERT_EQ(p.changes.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(p.changes[i].key, rows[i].key);
    EXPECT_TRUE(p.needsReanalysis);
}

TEST_F(ParserTest, UnchangedValuesListNothing) {
    StackSettings current;
    current.alignMode = StackSettings::AlignMode::surface;
    current.stackPercents = {10.4};

    // The same values again, values that show alike, and names that are no
    // value: no change, no reanalysis, the complete current settings.
    const Proposal same = parse(answer(R"("alignMode": "Planet", "debayer": "Malvar", "apSize": 64,)"
                                       R"( "scale": 1.2, "sigmaClip": 0.5, "referencePercent": 10, "stackPercents": [10])"),
                                current);
    EXPECT_TRUE(same.changes.empty());
    EXPECT_FALSE(same.needsReanalysis);
    StackSettings expected = current;
    expected.stackPercents = {10};  // taken, but [10.4] and [10] both show as [10]
    EXPECT_EQ(same.settings, expected);

    // Only scale and drizzle: in that order, no reanalysis.
    const Proposal two = parse(answer(R"("drizzle": false, "scale": 1.5)"), current);
    ASSERT_EQ(two.changes.size(), 2u);
    EXPECT_EQ(two.changes[0].key, "scale");
    EXPECT_EQ(two.changes[1].key, "drizzle");
    EXPECT_FALSE(two.needsReanalysis);
}

TEST_F(ParserTest, SettingsOutsideTheProposableOnesStay) {
    StackSettings current;
    current.localQuality = false;
    current.firstFrame = 5;
    current.lastFrame = 99;
    current.outputFormats = {OutputFormat::png16};
    current.pixfrac = 0.3f;
    current.apLevels = 1;
    current.derotate = true;
    current.planet = Planet::saturn;
    current.rotationPeriodH = 10.5;
    current.derotPoleAngle = 12;
    current.subEarthLat = 3;
    current.whiteBalance = WhiteBalanceMode::manual;
    current.wbRed = 1.2f;
    current.wbBlue = 0.8f;
    const Proposal p = parse(
        answer(R"("apSize": 96, "localQuality": true, "firstFrame": 0, "lastFrame": -1, "outputFormats": ["fits32"],)"
               R"( "pixfrac": 1, "apLevels": 2, "derotate": false, "planet": "mars", "rotationPeriodH": 24,)"
               R"( "derotPoleAngle": null, "subEarthLat": 0, "whiteBalance": "auto", "wbRed": 2, "wbBlue": 2)"),
        current);
    StackSettings expected = current;
    expected.apSize = 96;
    EXPECT_EQ(p.settings, expected);
    EXPECT_EQ(p.changes, (std::vector<Change>{{"apSize", "64", "96"}}));
}

TEST_F(ParserTest, AnyCurrentValueIsShownSafely) {
    // Values a preset or a hand-edited session can hold.
    const double inf = std::numeric_limits<double>::infinity();
    StackSettings current;
    current.stackPercents = {std::nan(""), inf, -inf, 1e300, -1e19, 9223372036854775808.0, 9.9, -0.5};
    current.apMinBrightness = std::numeric_limits<float>::quiet_NaN();
    current.referencePercent = std::nan("");
    current.scale = 3e38f;
    current.sigmaClip = 1e-7f;
    current.apSize = INT64_MIN;

    // Untouched, a value that is not a number is not a change.
    const Proposal untouched = parse(answer(""), current);
    EXPECT_TRUE(untouched.changes.empty());
    EXPECT_FALSE(untouched.needsReanalysis);

    const Proposal p = parse(answer(R"("stackPercents": [10], "apMinBrightness": 0.2, "referencePercent": 20,)"
                                    R"( "scale": 3, "sigmaClip": 2, "apSize": 64)"),
                             current);
    const std::vector<Change> expected = {
        {"apSize", "-9223372036854775808", "64"},
        {"apMinBrightness", "nan", "0.2"},
        {"referencePercent", "nan", "20.0"},
        {"stackPercents", "[nan, inf, -inf, 1e+300, -1e+19, 9223372036854775808, 9, 0]", "[10]"},
        {"scale", "3e+38", "3.0"},
        {"sigmaClip", "1e-07", "2.0"},
    };
    EXPECT_EQ(p.changes, expected);
    EXPECT_TRUE(p.needsReanalysis);  // referencePercent
}

} // namespace
