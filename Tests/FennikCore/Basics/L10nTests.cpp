/*
 * Checks the translation lookup L and how L10n picks a language. German keys map to English texts
 * from the English table, and `%@` placeholders take the arguments in order. The language comes
 * from an override, the stored "appLanguage" default or the locale variables. Each fixture test
 * writes the stored default through DefaultsStore, and TearDown removes it and clears the override
 * so no test sees another's language. Two table tests check the English table itself and scan the
 * project's sources for every literal key passed to L.
 */
#include "Basics/L10n.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/EnglishTable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <cctype>
#include <set>
#include <sstream>
#include <thread>

using namespace fennik;

namespace {

// Sets the environment of the system's preferred languages for one test and
// puts it back afterwards.
class LanguageEnvironment {
public:
    // Saves each of the four variables, or the fact that it was unset, and then unsets it. A case
    // therefore starts with none of them, and only the ones it sets count.
    LanguageEnvironment() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(name);
        }
    }
    // Puts back what the constructor saved. A variable that was unset before is unset again rather
    // than left with a test value.
    ~LanguageEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    void set(const char* name, const char* value) { setenv(name, value, 1); }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<std::string>> saved_;
};

class L10nTest : public ::testing::Test {
protected:
    // Both steps are needed: a stored language or an override left behind would decide the
    // language of every later test in the process.
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        L10n::setOverride(std::nullopt);
    }
    void language(const char* raw) { DefaultsStore::shared().set("appLanguage", raw); }
};

TEST_F(L10nTest, LookupAndSubstitution) {
    struct Case {
        const char* lang;
        const char* key;
        std::vector<std::string> args;
        const char* expected;
    };
    // Missing arguments become empty text and extra ones are dropped ("%@ px" with 3 and 4 gives
    // "3 px"). A lone % stays. Keys not in the table come back unchanged even in English, so
    // "Abgebrochen!" does not become "Cancelled!".
    const Case cases[] = {
        {"en", "Abgebrochen", {}, "Cancelled"},
        {"de", "Abgebrochen", {}, "Abgebrochen"},
        {"en", "Fehler: %@", {"x"}, "Error: x"},
        {"de", "Fehler: %@", {}, "Fehler: "},
        {"de", "%@ px", {"3", "4"}, "3 px"},
        {"en", "%@ % = %@ Frames", {"25", "100"}, "25 % = 100 Frames"},
        {"en", "Nicht im Wörterbuch %@ und %@", {"a"}, "Nicht im Wörterbuch a und "},
        {"en", "Abgebrochen!", {}, "Abgebrochen!"},
        {"en", "Stack", {}, "Stack"},
        {"en", "Stacken", {}, "Stack"},
        {"en", "Wolkenbänder", {}, "cloud belts"},
        {"en", "Abplattung", {}, "flattening"},
        {"en", "von Hand", {}, "manual"},
        // An argument is never scanned again, and other directives stay.
        {"de", "%@ und %d %% %", {"%@"}, "%@ und %d %% %"},
        {"en",
         "Derotation: %@ px Rotation, Polachse %@° (%@), Drift %@ px (erwartet %@ px)",
         {"4.2", "12.5", "cloud belts", "1.1", "1.0"},
         "Derotation: 4.2 px rotation, pole axis 12.5° (cloud belts), drift 1.1 px (expected 1.0 px)"},
    };
    for (const auto& c : cases) {
        language(c.lang);
        std::vector<std::string_view> views(c.args.begin(), c.args.end());
        std::string got;
        // L takes its arguments as separate parameters, so the vector is spread by its size. The
        // default branch reads five views, and only the five-argument case reaches it.
        switch (views.size()) {
        case 0: got = L(c.key); break;
        case 1: got = L(c.key, views[0]); break;
        case 2: got = L(c.key, views[0], views[1]); break;
        default: got = L(c.key, views[0], views[1], views[2], views[3], views[4]); break;
        }
        EXPECT_EQ(got, c.expected) << c.lang << " " << c.key;
    }
}

TEST_F(L10nTest, CurrentLanguageRules) {
    struct Case {
        const char* stored;  // nullptr: no stored value
        std::vector<std::pair<const char*, const char*>> env;
        L10n::Language expected;
    };
    using L10n::Language;
    // A stored "de" or "en" beats the environment. "system" or an unknown value such as "klingon"
    // falls back to it: the first entry of LANGUAGE decides, then LC_ALL and LC_MESSAGES before
    // LANG. An unsupported or "C" locale, or nothing at all, gives English.
    const Case cases[] = {
        {"de", {{"LANG", "en_US.UTF-8"}}, Language::de},
        {"en", {{"LANG", "de_DE.UTF-8"}}, Language::en},
        {"system", {{"LANG", "de_AT.UTF-8"}}, Language::de},
        {"system", {{"LANG", "fr_FR.UTF-8"}}, Language::en},
        {nullptr, {}, Language::en},
        {"klingon", {{"LANG", "de_CH.UTF-8"}}, Language::de},
        {"system", {{"LANGUAGE", "de:en"}, {"LANG", "en_GB.UTF-8"}}, Language::de},
        {"system", {{"LANGUAGE", "en_GB:de"}, {"LANG", "de_DE.UTF-8"}}, Language::en},
        {"system", {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Language::de},
        {"system", {{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, Language::en},
        {"system", {{"LANG", "C"}}, Language::en},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so each case's variables are restored at the end of its
        // iteration, before the next case sets its own.
        LanguageEnvironment env;
        for (auto [name, value] : c.env) env.set(name, value);
        if (c.stored) language(c.stored);
        else DefaultsStore::shared().remove("appLanguage");
        EXPECT_EQ(L10n::current(), c.expected) << (c.stored ? c.stored : "(none)");
    }
}

TEST_F(L10nTest, OverrideWins) {
    language("de");
    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(L("Abgebrochen"), "Cancelled");
    L10n::setOverride(std::nullopt);
    EXPECT_EQ(L("Abgebrochen"), "Abgebrochen");
}

TEST_F(L10nTest, LanguageRawValues) {
    // Every language must survive the trip to its raw string and back, and a code outside the enum
    // such as "fr" yields no language.
    for (auto l : L10n::allLanguages) EXPECT_EQ(L10n::languageFromRaw(L10n::rawValue(l)), l);
    EXPECT_FALSE(L10n::languageFromRaw("fr"));
}

TEST_F(L10nTest, LookupsFromManyThreadsSeeOneTable) {
    language("en");
    std::vector<std::thread> threads;
    // 8 threads each do 200 rounds of two lookups, 3200 in all. Any wrong result is counted
    // atomically, since the lambdas share one counter.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (L("Abgebrochen") != "Cancelled") ++wrong;
                if (L("Fehler: %@", "x") != "Error: x") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

size_t placeholders(std::string_view s) {
    size_t n = 0;
    // Counts non-overlapping "%@". The search resumes two past each match, so "%@%@" counts 2.
    for (size_t i = s.find("%@"); i != std::string_view::npos; i = s.find("%@", i + 2)) ++n;
    return n;
}

TEST(EnglishTableTest, KeysAreUniqueAndPlaceholdersMatch) {
    std::set<std::string_view> keys;
    size_t same = 0;
    for (const auto& p : englishTablePairs()) {
        EXPECT_TRUE(keys.insert(p.german).second) << "duplicate key " << p.german;
        EXPECT_EQ(placeholders(p.german), placeholders(p.english)) << p.german;
        EXPECT_FALSE(p.english.empty()) << p.german;
        if (p.german == p.english) ++same;
    }
    // These counts pin the table: adding, removing or retranslating an entry to equal its key
    // means updating 313 or 28.
    EXPECT_EQ(keys.size(), 313u);
    EXPECT_EQ(same, 28u);
}

// The literal first arguments of every L("…") call in a source text.
std::vector<std::string> lookedUpKeys(const std::string& s) {
    std::vector<std::string> keys;
    auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = s.find("L("); at != std::string::npos; at = s.find("L(", at + 2)) {
        // Skips "L(" that ends a longer identifier, such as "URL(", so only calls of L itself
        // count.
        if (at > 0 && identifier(s[at - 1])) continue;
        size_t i = at + 2;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // Only a string literal directly after the parenthesis is a key; calls with a variable or
        // expression are skipped.
        if (i >= s.size() || s[i] != '"') continue;
        std::string key;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            // A backslash keeps the next character as written, so \" does not end the key, but \n
            // is taken as the letter n.
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            key.push_back(s[i]);
        }
        keys.push_back(key);
    }
    return keys;
}

// Every key the sources look up has its English text with the same number of
// placeholders, so no text stays German by accident.
TEST(EnglishTableTest, EverySourceKeyHasAnEnglishText) {
    // The source root comes from the OMBRIX_SOURCE_DIR macro. The assert stops the test if the
    // directory is absent rather than passing with nothing scanned.
    const std::filesystem::path sources = std::filesystem::path(OMBRIX_SOURCE_DIR) / "Sources";
    ASSERT_TRUE(std::filesystem::exists(sources));
    size_t found = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        for (const std::string& key : lookedUpKeys(s)) {
            ++found;
            auto english = L10n::englishText(key);
            if (!english) {
                ADD_FAILURE() << entry.path().filename() << ": no English text for \"" << key << "\"";
                continue;
            }
            EXPECT_EQ(placeholders(key), placeholders(*english)) << key;
        }
    }
    // Without this a scan that matched no files or calls would pass vacuously.
    EXPECT_GT(found, 0u);
}

} // namespace
