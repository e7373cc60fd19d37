#pragma once
// Text lookup: every user-visible text is written as its German source text
// and passed through L(), which gives it in the current language and fills its
// "%@" placeholders in order.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

namespace L10n {

enum class Language { system, de, en };

inline constexpr Language allLanguages[] = {Language::system, Language::de, Language::en};

// "system", "de", "en".
std::string_view rawValue(Language language);
std::optional<Language> languageFromRaw(std::string_view raw);

// A process-wide choice that wins over the stored one; absent by default.
std::optional<Language> overrideLanguage();
void setOverride(std::optional<Language> language);

// The language texts are shown in now: always de or en. Reads the defaults
// key "appLanguage" on every call; safe from any thread.
Language current();

// The system's preferred languages, most preferred first: the entries of
// LANGUAGE, then LC_ALL, LC_MESSAGES and LANG (as locale names, "de_AT.UTF-8").
std::vector<std::string> systemPreferredLanguages();

// The English text for a German key, or nothing when the table lacks it.
std::optional<std::string_view> englishText(std::string_view german);

} // namespace L10n

// The text for `key` in the current language with each "%@" replaced by the
// next argument (by empty text once they run out).
std::string L(std::string_view key, std::initializer_list<std::string_view> args);

inline std::string L(std::string_view key) { return L(key, std::initializer_list<std::string_view>{}); }

template <typename... Args>
    requires(sizeof...(Args) > 0 && (std::is_convertible_v<const Args&, std::string_view> && ...))
std::string L(std::string_view key, const Args&... args) {
    return L(key, std::initializer_list<std::string_view>{std::string_view(args)...});
}

// The substitution alone, for a text already chosen.
std::string substitutePlaceholders(std::string_view text, std::initializer_list<std::string_view> args);

} // namespace fennik
