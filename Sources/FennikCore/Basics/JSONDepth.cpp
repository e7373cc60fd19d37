/*
 * Walks the text once, counting the objects and arrays open outside strings and keeping the
 * largest count; escapes inside a string are skipped so that an escaped quote does not end it.
 */
#include "Basics/JSONDepth.hpp"

#include <algorithm>

namespace fennik {

size_t jsonNestingDepth(std::string_view text) {
    size_t open = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // the escaped character, a quote among them
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '{':
        case '[':
            deepest = std::max(deepest, ++open);
            break;
        case '}':
        case ']':
            // A stray closing bracket must not wrap the unsigned count round to a huge depth; the
            // parser reports it instead.
            if (open > 0) --open;
            break;
        default:
            break;
        }
    }
    return deepest;
}

} // namespace fennik
