// The advisor's one request: the provider's answer text, checked and turned
// into a proposal by the answer parser. Kept apart from the client so the
// request can be built, sent and read without the parser.

#include "Advisor/SettingsAdvisor.hpp"

namespace fennik::SettingsAdvisor {

Proposal ask(const Config& config, const Summary& summary, std::string_view language,
             const HTTPClient::Transport* transport) {
    return parse(requestAnswer(config, summary, language, transport), summary.current);
}

} // namespace fennik::SettingsAdvisor
