/*
 * Chooses the language for shown texts and gives each German key in it. current() tries these in
 * turn: a process override other than system, then the stored "appLanguage" value, then whether
 * the first preferred system language begins with "de"; English is the last resort. L() looks up
 * English text only when current() is English, so German keys are their own German text. After
 * that, L() fills the "%@" placeholders in order.
 */
#include "Basics/L10n.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/EnglishTable.hpp"

#include <atomic>
#include <cstdlib>
#include <unordered_map>

namespace fennik {

namespace L10n {

namespace {

// -1 means no override; any other value is a Language's underlying value. It is a single
// independent value, so relaxed atomic access is enough.
std::atomic<int> overrideValue{-1};

} // namespace

std::string_view rawValue(Language language) {
    switch (language) {
    case Language::system: return "system";
    case Language::de: return "de";
    case Language::en: return "en";
    }
    // Reached only for an int cast to Language outside its enumerators.
    return "system";
}

std::optional<Language> languageFromRaw(std::string_view raw) {
    for (Language l : allLanguages) {
        if (rawValue(l) == raw) return l;
    }
    return std::nullopt;
}

std::optional<Language> overrideLanguage() {
    int v = overrideValue.load(std::memory_order_relaxed);
    if (v < 0) return std::nullopt;
    return static_cast<Language>(v);
}

void setOverride(std::optional<Language> language) {
    overrideValue.store(language ? static_cast<int>(*language) : -1, std::memory_order_relaxed);
}

std::vector<std::string> systemPreferredLanguages() {
    std::vector<std::string> result;
    auto entry = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string();
    };
    std::string list = entry("LANGUAGE");
    size_t start = 0;
    // LANGUAGE is colon-separated and its empty entries are skipped. "de_AT::en" gives "de_AT"
    // then "en"; after the last entry start passes the size and the loop ends.
    while (start <= list.size() && !list.empty()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) result.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = entry(name);
        if (!v.empty()) result.push_back(v);
    }
    return result;
}

Language current() {
    // An override of system falls through, the same as having none.
    if (auto o = overrideLanguage(); o && *o != Language::system) return *o;
    if (auto stored = DefaultsStore::shared().string("appLanguage")) {
        if (*stored == "de") return Language::de;
        if (*stored == "en") return Language::en;
    }
    auto preferred = systemPreferredLanguages();
    // Only the most preferred entry counts, matched by prefix, so "de_AT.UTF-8" gives German.
    if (!preferred.empty() && preferred.front().rfind("de", 0) == 0) return Language::de;
    return Language::en;
}

std::optional<std::string_view> englishText(std::string_view german) {
    // Built once, on the first call, with thread-safe static initialisation. emplace keeps the
    // first pair of any German key that appears twice.
    static const std::unordered_map<std::string_view, std::string_view> table = [] {
        auto pairs = englishTablePairs();
        std::unordered_map<std::string_view, std::string_view> t;
        t.reserve(pairs.size());
        for (const auto& p : pairs) t.emplace(p.german, p.english);
        return t;
    }();
    auto it = table.find(german);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

} // namespace L10n

// Each "%@" takes the next argument. Once the arguments run out it becomes empty text, extra
// arguments are ignored, and a lone "%" is copied. For example, "a %@ b %@" with {"1"} gives "a 1
// b ".
std::string substitutePlaceholders(std::string_view text, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(text.size() + 16);
    auto next = args.begin();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@') {
            if (next != args.end()) {
                out.append(*next);
                ++next;
            }
            i += 2;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::string L(std::string_view key, std::initializer_list<std::string_view> args) {
    std::string_view text = key;
    // A key missing from the English table is shown as its German text.
    if (L10n::current() == L10n::Language::en) {
        if (auto english = L10n::englishText(key)) text = *english;
    }
    return substitutePlaceholders(text, args);
}

} // namespace fennik
