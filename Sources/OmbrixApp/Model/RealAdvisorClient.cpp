#include "Model/RealAdvisorClient.hpp"

#include "Advisor/HTTPClient.hpp"
#include "Advisor/Keychain.hpp"

namespace fennik {

std::optional<std::string> RealAdvisorClient::apiKey(SettingsAdvisor::Provider provider) {
    return Keychain::get(SettingsAdvisor::rawValue(provider));
}

SettingsAdvisor::Proposal RealAdvisorClient::ask(const SettingsAdvisor::Config& config,
                                                 const SettingsAdvisor::Summary& summary, std::string_view language,
                                                 const std::atomic<bool>& cancel) {
    // Only the cancel flag: trust, name resolution and limits stay the
    // client's own.
    HTTPClient::Transport transport;
    transport.cancel = &cancel;
    return SettingsAdvisor::ask(config, summary, language, &transport);
}

} // namespace fennik
