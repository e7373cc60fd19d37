#pragma once
// Numbers as text with a full stop as the decimal mark, whatever the locale.
// Messages, notes, FITS values and file names all go through these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennik {

// Whole numbers: "42", "-7".
std::string intText(int64_t value);

// Fixed notation with the given number of decimals: fixedText(3.14159, 2) == "3.14".
// NaN gives "nan", infinities "inf" / "-inf".
std::string fixedText(double value, int decimals);

// The shortest text that reads back to the same value: 0.12f gives "0.12".
std::string shortestText(float value);
std::string shortestText(double value);

// Reads a whole text as a number (no surrounding blanks, full stop as the mark).
std::optional<double> parseDouble(std::string_view text);
std::optional<int64_t> parseInt(std::string_view text);

// Strict forms for numbers in file headers: an optionally signed run of
// decimal digits; a finite decimal number with an optional "e"/"E" exponent.
std::optional<int64_t> parseDecimalInteger(std::string_view text);
std::optional<double> parseDecimalReal(std::string_view text);

} // namespace fennik
