/*
 * Completes save-dialog targets with an extension of the offered file types, and reads the real
 * clocks through std::chrono.
 */
#include "Model/Services.hpp"

#include "Basics/Text.hpp"

#include <chrono>

namespace fennik {

std::filesystem::path withSaveExtension(const std::filesystem::path& path, const std::vector<FileType>& types,
                                        size_t chosen) {
    const std::string name = asciiLowercased(path.filename().string());
    if (name.empty()) return path;
    for (const FileType& type : types) {
        for (const std::string& extension : type.extensions) {
            const std::string ending = "." + asciiLowercased(extension);
            // The name must be longer than the ending: a name that is only ".qvsession" counts as
            // having no extension and becomes ".qvsession.qvsession".
            if (name.size() > ending.size() && name.ends_with(ending)) return path;
        }
    }
    // An out-of-range `chosen` index, or a chosen type with no extensions, falls back to the first
    // type that has one.
    const FileType* type = chosen < types.size() && !types[chosen].extensions.empty() ? &types[chosen] : nullptr;
    for (size_t k = 0; !type && k < types.size(); ++k)
        if (!types[k].extensions.empty()) type = &types[k];
    if (!type) return path;
    std::filesystem::path completed = path;
    // A name that ends in its own dot ("Mond.") takes only the extension.
    if (!name.ends_with('.')) completed += ".";
    completed += type->extensions.front();
    return completed;
}

double SystemClock::monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace fennik
