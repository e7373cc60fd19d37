#pragma once
// The API keys of the language-model providers, one per account (the
// provider's raw value), kept in the desktop's keyring through the Secret
// Service, under the service name ombrixApplicationID + ".ai". A key is never
// written anywhere else, nor put into an error text.
//
// Both calls talk to the keyring over D-Bus and may block (for an unlock
// prompt, too): call them off the GUI thread. Each gives up after a bounded
// time.

#include <optional>
#include <string>
#include <string_view>

namespace fennik::Keychain {

// "org.ombrix.Ombrix.ai".
std::string serviceName();

// The key stored for the account, or nothing when the keyring holds none (or
// holds bytes that are not UTF-8). A keyring that cannot be reached, stays
// locked or does not answer in time throws FennikError "Schlüsselbund nicht
// verfügbar: %@": that is never "no key".
std::optional<std::string> get(std::string_view account);

// The key as it is stored: without the blanks, tabs and line breaks around it.
std::string trimmedKey(std::string_view key);

// Stores the key for the account, trimmed (trimmedKey), replacing the one
// stored before; an empty or absent value (or one of blanks only) removes it. Throws FennikError "Schlüsselbund nicht
// verfügbar: %@" when the keyring refuses or cannot be reached; the stored
// key is then whatever the keyring held before.
void set(std::string_view account, const std::optional<std::string>& value);

} // namespace fennik::Keychain
