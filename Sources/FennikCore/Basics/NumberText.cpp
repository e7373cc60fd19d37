/*
 * Writes and reads numbers with std::to_chars and std::from_chars, which ignore the locale, so a
 * full stop is always the decimal mark. Non-finite values are written as "nan", "inf" or "-inf".
 * The parsers accept only a whole text. The strict forms check the characters first, then hand the
 * text to the general parsers.
 */
#include "Basics/NumberText.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace fennik {

namespace {

std::string nonFinite(double value) {
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

} // namespace

std::string intText(int64_t value) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::string fixedText(double value, int decimals) {
    if (!std::isfinite(value)) return nonFinite(value);
    if (decimals < 0) decimals = 0;
    // 400 bytes hold the widest finite double in fixed form: a sign, 309 integer digits, the point
    // and 17 decimals.
    if (decimals > 17) decimals = 17;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) return nonFinite(value);
    std::string s(buf, res.ptr);
    // "-0.00" reads oddly in messages: drop the sign of a rounded zero.
    if (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

std::string shortestText(float value) {
    if (!std::isfinite(value)) return nonFinite(value);
    char buf[64];
    // to_chars without a format gives the shortest text that reads back exactly.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::string shortestText(double value) {
    if (!std::isfinite(value)) return nonFinite(value);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars rejects a leading '+', so one is skipped here.
    if (*first == '+') ++first;
    double v = 0;
    auto res = std::from_chars(first, last, v);
    // Trailing characters ("1.5x") and values out of range both give nothing.
    if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
    return v;
}

std::optional<int64_t> parseInt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') ++first;
    int64_t v = 0;
    auto res = std::from_chars(first, last, v);
    if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
    return v;
}

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    // An empty text or a lone sign gives nothing. For example, "+12" passes the digit check and
    // parseInt gives 12, while an overflowing run of digits fails in parseInt.
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    return parseInt(text);
}

std::optional<double> parseDecimalReal(std::string_view text) {
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    auto v = parseDouble(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

} // namespace fennik
