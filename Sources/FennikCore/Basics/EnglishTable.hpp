#pragma once
// The English texts behind L(): German source text (the key, placeholders
// included) to English text.

#include <span>
#include <string_view>

namespace fennik {

struct TextPair {
    std::string_view german;
    std::string_view english;
};

// The constant list of (German, English) pairs, in the order the table is
// kept. Keys are unique.
std::span<const TextPair> englishTablePairs();

} // namespace fennik
