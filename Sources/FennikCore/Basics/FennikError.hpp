#pragma once
// The engine's thrown failure: one message, already in the user's language.

#include <stdexcept>
#include <string>

namespace fennik {

class FennikError : public std::runtime_error {
public:
    explicit FennikError(const std::string& message) : std::runtime_error(message) {}
    std::string description() const { return what(); }
};

} // namespace fennik
