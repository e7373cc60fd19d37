// Advisor: the settings assistant: its preferences and keys, the measurement
// summary it sends, the HTTP client, the provider requests and the parser of
// their answers. Includes the whole engine (Engine/Session too); only the
// application includes it.

#include "Advisor/AIPrefs.hpp"

#include "Basics/ObserverList.hpp"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace fennik {

using SettingsAdvisor::Provider;

namespace {

constexpr const char* kEnabled = "ai.enabled";
constexpr const char* kProvider = "ai.provider";
constexpr const char* kSendPreview = "ai.sendPreview";
constexpr const char* kConsented = "ai.consented";
constexpr std::string_view kPrefix = "ai.";

std::string endpointKey(Provider p) {
    return "ai.endpoint." + std::string(SettingsAdvisor::rawValue(p));
}

std::string modelKey(Provider p) {
    return "ai.model." + std::string(SettingsAdvisor::rawValue(p));
}

// The non-empty items of a comma-separated list.
std::vector<std::string_view> consentItems(std::string_view list) {
    std::vector<std::string_view> items;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        if (comma > start) items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

} // namespace

// Shared with the store's observer, so a change announced on another thread
// while this object goes away never reaches a destroyed list.
struct AIPrefs::Observers : ObserverList<> {};

AIPrefs::AIPrefs() : store_(DefaultsStore::shared()), observers_(std::make_shared<Observers>()) {
    storeObserver_ = store_.addObserver([observers = observers_](const std::string& key) {
        if (key.starts_with(kPrefix)) observers->notify();
    });
}

AIPrefs::~AIPrefs() {
    store_.removeObserver(storeObserver_);
}

bool AIPrefs::enabled() const {
    return store_.boolean(kEnabled).value_or(false);
}

void AIPrefs::setEnabled(bool value) {
    store_.set(kEnabled, value);
}

std::string AIPrefs::providerRaw() const {
    return store_.string(kProvider).value_or("local");
}

void AIPrefs::setProviderRaw(const std::string& value) {
    store_.set(kProvider, value);
}

Provider AIPrefs::provider() const {
    return SettingsAdvisor::providerFromRaw(providerRaw()).value_or(Provider::local);
}

bool AIPrefs::sendPreview() const {
    return store_.boolean(kSendPreview).value_or(false);
}

void AIPrefs::setSendPreview(bool value) {
    store_.set(kSendPreview, value);
}

std::string AIPrefs::consentedRaw() const {
    return store_.string(kConsented).value_or("");
}

void AIPrefs::setConsentedRaw(const std::string& value) {
    store_.set(kConsented, value);
}

std::string AIPrefs::endpoint(Provider provider) const {
    if (auto stored = store_.string(endpointKey(provider))) return *stored;
    return std::string(SettingsAdvisor::defaultEndpoint(provider));
}

void AIPrefs::setEndpoint(Provider provider, const std::string& value) {
    store_.set(endpointKey(provider), value);
}

std::string AIPrefs::model(Provider provider) const {
    if (auto stored = store_.string(modelKey(provider))) return *stored;
    return provider == Provider::anthropic ? "claude-sonnet-5-5" : "";
}

void AIPrefs::setModel(Provider provider, const std::string& value) {
    store_.set(modelKey(provider), value);
}

bool AIPrefs::consented(Provider provider) const {
    if (provider == Provider::local) return true;
    const std::string list = consentedRaw();
    for (std::string_view item : consentItems(list)) {
        if (item == SettingsAdvisor::rawValue(provider)) return true;
    }
    return false;
}

void AIPrefs::consent(Provider provider) {
    // Read and written under the store's lock: a consent given in another
    // copy of the program at the same time is kept.
    store_.update(kConsented, [provider](const std::optional<nlohmann::json>& stored) {
        const std::string list = stored && stored->is_string() ? stored->get<std::string>() : "";
        std::string joined;
        for (std::string_view item : consentItems(list)) {
            joined.append(item);
            joined.push_back(',');
        }
        joined.append(SettingsAdvisor::rawValue(provider));
        return nlohmann::json(joined);
    });
}

AIPrefs::ObserverID AIPrefs::addObserver(Observer observer) {
    return observers_->add(std::move(observer));
}

void AIPrefs::removeObserver(ObserverID id) {
    observers_->remove(id);
}

} // namespace fennik
