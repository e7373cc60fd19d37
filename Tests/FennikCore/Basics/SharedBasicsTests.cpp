#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/RankedValues.hpp"
#include "Basics/Text.hpp"
#include "Basics/Version.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <fstream>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>

using namespace fennik;
using fennik::test::TempDir;

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFileTest, WritesReplacesAndCleansUp) {
    TempDir dir;
    auto path = dir / "result.fits";
    writeFileAtomically(path, std::string_view("first"));
    EXPECT_EQ(readAll(path), "first");
    writeFileAtomically(path, std::string_view("second, longer"));
    EXPECT_EQ(readAll(path), "second, longer");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicFileTest, FailureKeepsTheOldFileAndNamesThePath) {
    TempDir dir;
    auto missing = dir / "no-such-folder" / "x.png";
    try {
        writeFileAtomically(missing, std::string_view("x"));
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("x.png"), std::string::npos);
    }
    // A folder in the way of the target: the rename fails, nothing is left.
    auto blocked = dir / "blocked";
    std::filesystem::create_directories(blocked / "inside");
    EXPECT_THROW(writeFileAtomically(blocked, std::string_view("x")), std::system_error);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(NumberTextTest, FullStopWhateverTheLocale) {
    // A locale with a decimal comma, where one is installed.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    std::string saved = previous ? previous : "C";
    bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(fixedText(3.14159, 2), "3.14");
    EXPECT_EQ(fixedText(-0.001, 2), "0.00");
    EXPECT_EQ(fixedText(2.5, 0), "2");
    EXPECT_EQ(fixedText(1234567.25, 1), "1234567.2");
    EXPECT_EQ(shortestText(0.12f), "0.12");
    EXPECT_EQ(shortestText(0.1), "0.1");
    EXPECT_EQ(shortestText(1e39), "1e+39");
    EXPECT_EQ(intText(-42), "-42");
    EXPECT_EQ(fixedText(std::nan(""), 1), "nan");
    EXPECT_EQ(fixedText(-INFINITY, 1), "-inf");
    EXPECT_EQ(parseDouble("2.75"), 2.75);
    EXPECT_EQ(parseDouble("+1e3"), 1000.0);
    EXPECT_FALSE(parseDouble("2,75"));
    EXPECT_FALSE(parseDouble(" 2"));
    EXPECT_FALSE(parseDouble(""));
    EXPECT_EQ(parseInt("-17"), -17);
    EXPECT_FALSE(parseInt("3.5"));
    EXPECT_FALSE(parseInt("99999999999999999999"));
    std::setlocale(LC_ALL, saved.c_str());
    if (!german) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; checked under the current locale";
}

TEST(CheckedSizeTest, Overflow) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(checkedMul(6, 7), 42);
    EXPECT_FALSE(checkedMul(big, 2));
    EXPECT_FALSE(checkedMul(-1, 2));
    EXPECT_EQ(checkedProduct({2, 0x7fffffff, 0x7fffffff}), int64_t{2} * 0x7fffffff * 0x7fffffff);
    EXPECT_FALSE(checkedProduct({3, 0x7fffffff, 0x7fffffff}));
    EXPECT_FALSE(checkedAdd(big, 1));
    EXPECT_TRUE(rangeFits(10, 5, 15));
    EXPECT_FALSE(rangeFits(10, 6, 15));
    EXPECT_FALSE(rangeFits(big, big, big));
    EXPECT_FALSE(rangeFits(-1, 1, 15));
}

TEST(TextTest, HeaderFields) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {std::string("  LUCAM \0garbage", 16), "LUCAM"},
        {"\tZWO ASI\t", "ZWO ASI"},
        {"line\n", "line\n"},
        {"K\xC3\xB6nig", "K\xC3\xB6nig"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xC3", "cut \xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(headerText(c.bytes), c.expected) << c.bytes;
}

TEST(TextTest, ExcerptsAreShortWholeCharactersAndMarkedWhereCut) {
    const std::string ae = "\xC3\xA4"; // ä, two bytes
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven cha" + ellipsis},
        {std::string(9, 'a') + ae + "b", 10, std::string(9, 'a') + ae + ellipsis},
        {ae + ae + ae, 2, ae + ae + ellipsis},
        {"bad \xFF", 10, "bad \xEF\xBF\xBD"},
        {"", 5, ""},
        {"abc", 0, ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.expected) << c.text;

    // A huge text: only its start is decoded, and the cut is marked.
    const std::string huge(16u << 20, 'x');
    const std::string cut = excerpt(huge);
    EXPECT_EQ(cut, std::string(kExcerptCharacters, 'x') + ellipsis);
}

TEST(JSONDepthTest, CountsOpenContainersOutsideStrings) {
    const std::pair<std::string, size_t> cases[] = {
        {"1", 0},
        {"{}", 1},
        {"[[], {}]", 2},
        {R"({"a": [{"b": [1]}]})", 4},
        {R"(["[[[", "\\", "\"[[["])", 1},
        {R"({"unterminated: [[[[)", 1},
        {"]]]{", 1},
        {std::string(100, '[') + std::string(100, ']'), 100},
    };
    for (const auto& [text, depth] : cases) EXPECT_EQ(jsonNestingDepth(text), depth) << text;

}

// The two ranks give what a full sort puts there, in the order asked for,
// with repeated values and ranks at the ends or equal.
TEST(RankedValuesTest, TheValuesAFullSortPutsAtTheRanks) {
    std::vector<float> values;
    for (int k = 0; k < 1001; ++k) values.push_back(static_cast<float>((k * 7919) % 211) * 0.5f);
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::pair<size_t, size_t> ranks[] = {{0, 1000}, {1000, 0}, {500, 500}, {2, 999}, {998, 3}, {0, 0}, {1000, 1000}};
    for (const auto& [a, b] : ranks) {
        std::vector<float> shuffled = values;
        const auto [first, second] = valuesAtRanks(shuffled, a, b);
        EXPECT_EQ(first, sorted[a]) << a << ", " << b;
        EXPECT_EQ(second, sorted[b]) << a << ", " << b;
    }
}

TEST(TextTest, ASCIILowercasingLeavesEveryOtherByte) {
    EXPECT_EQ(asciiLowercased("Saturn_2026.SER"), "saturn_2026.ser");
    EXPECT_EQ(asciiLowercased("\xC3\x84RGER @[]`{}"), "\xC3\x84rger @[]`{}");
}

TEST(ErrorDescriptionTest, AnAllocationFailureReadsAsOutOfMemory) {
    const std::vector<std::pair<std::string, std::string>> texts{{"de", "Zu wenig Arbeitsspeicher"},
                                                                 {"en", "Not enough memory"}};
    for (const auto& [language, text] : texts) {
        DefaultsStore::shared().set("appLanguage", language);
        EXPECT_EQ(errorDescription(std::make_exception_ptr(std::bad_alloc())), text);
        EXPECT_EQ(errorDescription(std::make_exception_ptr(std::bad_array_new_length())), text);
    }
    DefaultsStore::shared().remove("appLanguage");
    // Every other failure keeps its own text.
    EXPECT_EQ(errorDescription(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    EXPECT_EQ(errorDescription(std::make_exception_ptr(42)), "?");
}

TEST(VersionTest, Text) {
    EXPECT_STREQ(ombrixVersion, "0.2.0");
}

} // namespace
