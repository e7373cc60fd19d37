#pragma once
// The advisor client the program uses: keys from the desktop's keyring,
// requests over HTTPS through the settings advisor.

#include "Model/Services.hpp"

namespace fennik {

class RealAdvisorClient final : public AdvisorClient {
public:
    // Keychain::get under the provider's raw value.
    std::optional<std::string> apiKey(SettingsAdvisor::Provider provider) override;
    // SettingsAdvisor::ask, with `cancel` as the transfer's cancel flag.
    SettingsAdvisor::Proposal ask(const SettingsAdvisor::Config& config, const SettingsAdvisor::Summary& summary,
                                  std::string_view language, const std::atomic<bool>& cancel) override;
};

} // namespace fennik
