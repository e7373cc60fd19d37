#pragma once
// The failure of the result writers for FITS, TIFF and DNG files: a fixed
// English text, the same in every language.

#include <stdexcept>
#include <string>

namespace fennik {

class ImageError : public std::runtime_error {
public:
    explicit ImageError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

} // namespace fennik
