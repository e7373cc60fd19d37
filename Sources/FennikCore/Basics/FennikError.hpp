#pragma once
// The engine's thrown failure: one message, already in the user's language.

#include "Basics/L10n.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace fennik {

class FennikError : public std::runtime_error {
public:
    explicit FennikError(const std::string& message) : std::runtime_error(message) {}
    std::string description() const { return what(); }
};

// A caught failure's own text: what() of a standard exception, "?" for
// anything else. An allocation failure (std::bad_alloc, wherever it came
// from) reads "Zu wenig Arbeitsspeicher" in the user's language.
inline std::string errorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return L("Zu wenig Arbeitsspeicher");
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "?";
    }
}

} // namespace fennik
