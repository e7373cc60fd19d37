#pragma once
// The assistant's stored preferences, as live views of the per-user defaults
// store (keys beginning "ai."): reading gives the stored value or the default,
// writing stores it. Any number of AIPrefs objects may exist (the application
// model and the settings window each hold one); each tells its observers of
// every change to an "ai." key, whoever made it. API keys are never kept here
// (see Keychain).

#include "Advisor/SettingsAdvisor.hpp"
#include "Basics/DefaultsStore.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace fennik {

class AIPrefs {
public:
    using Observer = std::function<void()>;
    using ObserverID = uint64_t;

    // Bound to the process-wide defaults store.
    AIPrefs();
    ~AIPrefs();
    AIPrefs(const AIPrefs&) = delete;
    AIPrefs& operator=(const AIPrefs&) = delete;

    // "ai.enabled", default false: the assistant is switched on.
    bool enabled() const;
    void setEnabled(bool value);

    // "ai.provider", default "local": the chosen provider's raw value.
    std::string providerRaw() const;
    void setProviderRaw(const std::string& value);
    // The chosen provider; a stored text that is no raw value counts as local.
    SettingsAdvisor::Provider provider() const;

    // "ai.sendPreview", default false: a small PNG preview may be sent.
    bool sendPreview() const;
    void setSendPreview(bool value);

    // "ai.consented", default "": raw values of the providers the user agreed
    // to send data to, joined by ",".
    std::string consentedRaw() const;
    void setConsentedRaw(const std::string& value);

    // "ai.endpoint.<raw value>": the stored text (an empty one too), else the
    // provider's default endpoint.
    std::string endpoint(SettingsAdvisor::Provider provider) const;
    void setEndpoint(SettingsAdvisor::Provider provider, const std::string& value);

    // "ai.model.<raw value>": the stored text, else "claude-sonnet-5-5" for
    // anthropic and empty text for the others.
    std::string model(SettingsAdvisor::Provider provider) const;
    void setModel(SettingsAdvisor::Provider provider, const std::string& value);

    // Local is always consented; a cloud provider when one comma-separated
    // item of consentedRaw (empty items ignored) equals its raw value.
    bool consented(SettingsAdvisor::Provider provider) const;
    // Appends the provider's raw value to the consent list (without checking
    // whether it is there already), dropping empty items.
    void consent(SettingsAdvisor::Provider provider);

    // Observers are called after every change of an "ai." key in the store,
    // on the thread that made it. They may read and write the preferences.
    // Once removeObserver returns the observer is never called again (a call
    // running on another thread is waited for).
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

private:
    struct Observers;

    DefaultsStore& store_;
    std::shared_ptr<Observers> observers_;
    DefaultsStore::ObserverID storeObserver_ = 0;
};

} // namespace fennik
