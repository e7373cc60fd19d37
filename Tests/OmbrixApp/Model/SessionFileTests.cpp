// The session file record, its JSON form, and the guarded reading of the
// small JSON documents the model loads.

#include "Model/SessionFile.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <system_error>

namespace fennik::test {
namespace {

using nlohmann::json;

class SessionFileTest : public ::testing::Test {
protected:
    // German is forced for every test so the expected messages can be compared as exact German
    // strings. Each test uses its own temporary folder, so files written by one test never reach
    // another.
    void SetUp() override { L10n::setOverride(L10n::Language::de); }
    // Clears the language override so the forced German does not carry over into later tests.
    void TearDown() override { L10n::setOverride(std::nullopt); }

    // Writes `text` byte for byte under `name` in the test's temporary folder and returns the full
    // path. Binary mode keeps line endings exactly as given.
    std::filesystem::path writeText(const std::string& name, const std::string& text) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The FennikError text of `f`, or "no error".
    template <class F>
    static std::string errorOf(F&& f) {
        // Only FennikError is caught here. Any other exception escapes and fails the test, and a
        // call that returns normally yields "no error", so EXPECT_EQ shows that text instead of a
        // missing message.
        try {
            f();
        } catch (const FennikError& e) {
            return e.what();
        }
        return "no error";
    }

    // A complete record as the model writes it, to be spoilt key by key.
    static json validRecord() {
        // Holds the four keys that fromJSON requires; calibration and outputFolder are optional,
        // so they are left out.
        return json{{"source", "/data/jupiter.ser"},
                    {"settings", json::object()},
                    {"aps", json::array()},
                    {"colorOverride", -1}};
    }

    // The test's own temporary folder, which writeText and the FIFO and folder checks use.
    TempDir dir;
};

TEST_F(SessionFileTest, TheWrittenFormIsSortedPrettyAndLeavesOutWhatIsNotSet) {
    SessionFile file;
    file.source = "/data/jupiter.ser";
    file.settings.searchRadius = 9;
    file.aps = {{10, 20}, {30, 40}};
    file.colorOverride = 8;
    file.calibration = "/cal/asi.qvcal";
    file.outputFolder = "/out";

    const std::string text = file.encoded();
    // Sorted keys, one per line, indented.
    size_t last = 0;
    // The keys are listed in alphabetical order. Each must appear after the one before it, at the
    // start of its own line, indented by two spaces and followed by a colon and a space.
    for (const char* key : {"aps", "calibration", "colorOverride", "outputFolder", "settings", "source"}) {
        const size_t at = text.find(std::string("\n  \"") + key + "\": ");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // The written text ends with a newline.
    EXPECT_EQ(text.back(), '\n');
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed["aps"], json::parse("[[10, 20], [30, 40]]"));
    EXPECT_EQ(parsed["settings"], file.settings.toJSON());

    // Reading the parsed text back must give every field exactly as it was set.
    const SessionFile back = SessionFile::fromJSON(parsed);
    EXPECT_EQ(back.source, file.source);
    EXPECT_EQ(back.settings, file.settings);
    EXPECT_EQ(back.aps, file.aps);
    EXPECT_EQ(back.colorOverride, 8);
    EXPECT_EQ(back.calibration, file.calibration);
    EXPECT_EQ(back.outputFolder, file.outputFolder);

    // Without a calibration or an output folder their keys are left out.
    file.calibration.reset();
    file.outputFolder.reset();
    const json bare = json::parse(file.encoded());
    // The four left are aps, colorOverride, settings and source.
    EXPECT_EQ(bare.size(), 4u);
    EXPECT_FALSE(bare.contains("calibration"));
    EXPECT_FALSE(bare.contains("outputFolder"));
}

TEST_F(SessionFileTest, APathThatIsNotUTF8IsRefusedBeforeAnythingIsEncoded) {
    // The 0xFF byte makes the path invalid UTF-8.
    const std::filesystem::path bad = "/data/ju\xffpiter.ser";
    // `which` picks the field that gets the bad path: 0 source, 1 calibration, 2 outputFolder. The
    // other two keep valid values or stay unset.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        SessionFile file;
        file.source = "/data/ok.ser";
        if (which == 0) file.source = bad;
        if (which == 1) file.calibration = bad;
        if (which == 2) file.outputFolder = bad;
        // The message shows the path with the invalid byte replaced.
        EXPECT_EQ(errorOf([&] { (void)file.encoded(); }),
                  "Der Pfad ist kein gültiges UTF-8: /data/ju\xEF\xBF\xBDpiter.ser");
    }
    // The same refusal in English, so both languages are checked.
    L10n::setOverride(L10n::Language::en);
    SessionFile file;
    file.source = bad;
    EXPECT_EQ(errorOf([&] { (void)file.encoded(); }), "The path is not valid UTF-8: /data/ju\xEF\xBF\xBDpiter.ser");
}

TEST_F(SessionFileTest, ADamagedRecordNamesWhatIsWrong) {
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
        std::string error; // empty: the record reads
    };
    const std::string notObject = "Sitzungsdatei beschädigt: kein JSON-Objekt";
    // Builds the German message for a bad key, with the key in German quotation marks.
    auto key = [](const char* k) { return std::string("Sitzungsdatei beschädigt: „") + k + "“ fehlt oder ist ungültig"; };
    const std::vector<Case> cases = {
        {"array at the top", [](json& j) { j = json::array(); }, notObject},
        {"no source", [](json& j) { j.erase("source"); }, key("source")},
        {"source a number", [](json& j) { j["source"] = 5; }, key("source")},
        {"no settings", [](json& j) { j.erase("settings"); }, key("settings")},
        {"settings a text", [](json& j) { j["settings"] = "planet"; }, key("settings")},
        {"no aps", [](json& j) { j.erase("aps"); }, key("aps")},
        {"aps an object", [](json& j) { j["aps"] = json::object(); }, key("aps")},
        {"no colour override", [](json& j) { j.erase("colorOverride"); }, key("colorOverride")},
        {"colour override a text", [](json& j) { j["colorOverride"] = "8"; }, key("colorOverride")},
        {"colour override a fraction", [](json& j) { j["colorOverride"] = 8.5; }, key("colorOverride")},
        {"colour override beyond 32 bits", [](json& j) { j["colorOverride"] = 4294967304LL; }, key("colorOverride")},
        {"calibration a number", [](json& j) { j["calibration"] = 1; }, key("calibration")},
        {"output folder a list", [](json& j) { j["outputFolder"] = json::array(); }, key("outputFolder")},
        // Optional keys that are null or empty simply are not there; settings
        // are read leniently.
        {"null calibration", [](json& j) { j["calibration"] = nullptr; }, ""},
        {"empty output folder", [](json& j) { j["outputFolder"] = ""; }, ""},
        {"unreadable settings member", [](json& j) { j["settings"]["searchRadius"] = "six"; }, ""},
    };
    // Each case spoils a fresh copy of validRecord, so the changes of one case never reach the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json record = validRecord();
        c.spoil(record);
        // A record that reads has no calibration and no output folder. Its settings stay at their
        // defaults, both for the empty settings object and for the member that cannot be read.
        if (c.error.empty()) {
            const SessionFile file = SessionFile::fromJSON(record);
            EXPECT_FALSE(file.calibration);
            EXPECT_FALSE(file.outputFolder);
            EXPECT_EQ(file.settings, StackSettings{});
        } else {
            EXPECT_EQ(errorOf([&] { (void)SessionFile::fromJSON(record); }), c.error);
        }
    }
    // English wording for a missing key.
    L10n::setOverride(L10n::Language::en);
    json record = validRecord();
    record.erase("aps");
    EXPECT_EQ(errorOf([&] { (void)SessionFile::fromJSON(record); }),
              "Corrupted session file: “aps” is missing or invalid");
}

TEST_F(SessionFileTest, OnlyPairsOfWhole32BitNumbersArePoints) {
    json record = validRecord();
    // Of these entries only [10, 20], [7.0, 8.0], [2147483647, -2147483648] and [11, 12] pass.
    // Wrong shapes, wrong types and fractions are dropped, as are 2147483648 (above the int32
    // maximum), -2147483649 (below the minimum) and 1e300.
    record["aps"] = json::parse(R"([
        [10, 20], [5], [30, 40, 50], [], 7, "1,2", {"x": 1, "y": 2},
        [1.5, 2], [3, 0.25], [7.0, 8.0], ["1", "2"], [null, 1], [true, false],
        [2147483647, -2147483648], [2147483648, 0], [0, -2147483649], [1e300, 1],
        [11, 12]
    ])");
    const SessionFile file = SessionFile::fromJSON(record);
    // Bad entries are skipped instead of failing the whole record, and the good ones keep their
    // order. 7.0 counts as the whole number 7.
    const std::vector<AlignmentPoint> expected = {{10, 20}, {7, 8}, {2147483647, -2147483648}, {11, 12}};
    EXPECT_EQ(file.aps, expected);
}

TEST_F(SessionFileTest, ReadingRefusesWhatIsNoSmallJSONDocument) {
    // Nesting up to the limit reads; one level more does not, however deep.
    EXPECT_NO_THROW(readJSONDocument(writeText("deep64.json", std::string(64, '[') + std::string(64, ']'))));
    // 65 levels is one past the 64 that read, and 200000 is far past it. Both get the same
    // refusal, naming only the file name and not the full path.
    for (size_t levels : {size_t(65), size_t(200000)}) {
        const auto path = writeText("deep.json", std::string(levels, '[') + std::string(levels, ']'));
        EXPECT_EQ(errorOf([&] { (void)readJSONDocument(path); }), "JSON zu tief verschachtelt: deep.json") << levels;
    }

    // Larger than any session or preset: refused without parsing.
    const auto big = writeText("big.json", std::string(size_t(maxJSONDocumentBytes) + 1, ' '));
    // A file one byte over maxJSONDocumentBytes is refused by its size, even though blanks alone
    // would parse to nothing.
    EXPECT_EQ(errorOf([&] { (void)readJSONDocument(big); }), "Datei zu groß: big.json");

    // A FIFO is never waited on, a folder never read.
    const auto fifo = dir.path() / "pipe.qvsession";
    // Mode 0600 gives the FIFO owner-only read and write access. The test needs the FIFO to exist,
    // so it stops if creation fails.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO and a folder both get "cannot be opened" with the full path. The FIFO's read does not
    // block.
    EXPECT_EQ(errorOf([&] { (void)readJSONDocument(fifo); }), "Datei kann nicht geöffnet werden: " + fifo.string());
    EXPECT_EQ(errorOf([&] { (void)readJSONDocument(dir.path()); }),
              "Datei kann nicht geöffnet werden: " + dir.path().string());

    // The platform's errors pass through: a missing file, text that is no JSON.
    EXPECT_THROW(readJSONDocument(dir.path() / "missing.json"), std::system_error);
    EXPECT_THROW(readJSONDocument(writeText("text.json", "not json")), json::parse_error);
    // A session file that is no JSON is damaged, with the parser's text.
    EXPECT_EQ(errorOf([&] { (void)SessionFile::read(writeText("empty.qvsession", "")); })
                  .rfind("Sitzungsdatei beschädigt: [json.exception.parse_error.101] ", 0),
              0u);
}

} // namespace
} // namespace fennik::test
