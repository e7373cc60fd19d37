#pragma once
// The engine's one cancellation error: every pass throws it when its progress
// callback answers false. Its message is "Abgebrochen" in the user's language.

#include "Basics/L10n.hpp"

#include <exception>
#include <string>

namespace fennik {

class CancellationError : public std::exception {
public:
    CancellationError() : message_(L("Abgebrochen")) {}
    const char* what() const noexcept override { return message_.c_str(); }
    std::string description() const { return message_; }

private:
    std::string message_;
};

// Whether a caught failure is the cancellation.
inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace fennik
