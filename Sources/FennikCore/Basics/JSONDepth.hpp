#pragma once
// How deeply a JSON text nests, found before it is parsed. The JSON library's
// parser callback could stop a deep document as it is read, but a callback
// parser looks through the whole enclosing container each time a value in it
// closes, so a long list takes quadratic time; a scan first and the plain
// parser after keep both the depth and the time bounded.

#include <cstddef>
#include <string_view>

namespace fennik {

// The largest number of objects and arrays open at once in `text` ("{}" is 1,
// "[[]]" is 2, a bare value 0); brackets inside strings do not count. Text
// that is no valid JSON gets a figure all the same, and the parser reports
// what is wrong with it.
size_t jsonNestingDepth(std::string_view text);

} // namespace fennik
