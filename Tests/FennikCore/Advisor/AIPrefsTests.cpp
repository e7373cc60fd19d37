// The assistant's preferences on a temporary defaults file.

#include "Advisor/AIPrefs.hpp"

#include "Support/DefaultsFileTest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <semaphore>
#include <sstream>
#include <thread>
#include <vector>

using namespace fennik;
using fennik::SettingsAdvisor::Provider;
using fennik::test::TempDir;

namespace {

using AIPrefsTest = test::DefaultsFileTest;

// With nothing stored, every reader returns its default: assistant off, provider "local", no
// preview, an empty consent list and each provider's default endpoint. Of the three providers
// checked, only one has a non-empty default model.
TEST_F(AIPrefsTest, DefaultsWithNothingStored) {
    AIPrefs prefs;
    EXPECT_FALSE(prefs.enabled());
    EXPECT_EQ(prefs.providerRaw(), "local");
    EXPECT_EQ(prefs.provider(), Provider::local);
    EXPECT_FALSE(prefs.sendPreview());
    EXPECT_EQ(prefs.consentedRaw(), "");
    for (Provider p : SettingsAdvisor::allProviders) {
        EXPECT_EQ(prefs.endpoint(p), SettingsAdvisor::defaultEndpoint(p));
    }
    EXPECT_EQ(prefs.model(Provider::anthropic), "claude-sonnet-5-5");
    EXPECT_EQ(prefs.model(Provider::openai), "");
    EXPECT_EQ(prefs.model(Provider::local), "");
    // Reading stores nothing.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Each setting lives under its own "ai." key, and per-provider settings add the provider's raw
// name. Only keys that were written appear, so the untouched endpoint is absent from the file.
TEST_F(AIPrefsTest, ValuesLiveUnderTheirDefaultsKeys) {
    {
        AIPrefs prefs;
        prefs.setEnabled(true);
        prefs.setProviderRaw("anthropic");
        prefs.setSendPreview(true);
        prefs.setConsentedRaw("openai");
        prefs.setEndpoint(Provider::openai, "https://proxy.example/v1");
        prefs.setModel(Provider::openai, "gpt-test");
        prefs.setModel(Provider::anthropic, "claude-test");
    }
    // The instance above is already destroyed here, so whatever it wrote is expected in the file.
    const nlohmann::json expected = {
        {"ai.enabled", true},
        {"ai.provider", "anthropic"},
        {"ai.sendPreview", true},
        {"ai.consented", "openai"},
        {"ai.endpoint.openai", "https://proxy.example/v1"},
        {"ai.model.openai", "gpt-test"},
        {"ai.model.anthropic", "claude-test"},
    };
    EXPECT_EQ(onDisk(), expected);

    // Pointing the store at the same file again makes the new instance read the values from disk
    // rather than from memory.
    store().useFile(file);  // read back from disk
    AIPrefs prefs;
    EXPECT_TRUE(prefs.enabled());
    EXPECT_EQ(prefs.provider(), Provider::anthropic);
    EXPECT_TRUE(prefs.sendPreview());
    EXPECT_EQ(prefs.endpoint(Provider::openai), "https://proxy.example/v1");
    // A provider whose endpoint was never written still reads its default.
    EXPECT_EQ(prefs.endpoint(Provider::anthropic), SettingsAdvisor::defaultEndpoint(Provider::anthropic));
    EXPECT_EQ(prefs.model(Provider::openai), "gpt-test");
    EXPECT_EQ(prefs.model(Provider::anthropic), "claude-test");
    EXPECT_EQ(prefs.model(Provider::local), "");
}

// Writing an empty string is not the same as writing nothing: the stored "" is returned instead of
// the default. Providers that were not written keep their defaults.
TEST_F(AIPrefsTest, AStoredEmptyTextIsStored) {
    AIPrefs prefs;
    prefs.setEndpoint(Provider::openai, "");
    prefs.setModel(Provider::anthropic, "");
    EXPECT_EQ(prefs.endpoint(Provider::openai), "");
    EXPECT_EQ(prefs.model(Provider::anthropic), "");
    EXPECT_EQ(prefs.endpoint(Provider::local), SettingsAdvisor::defaultEndpoint(Provider::local));
}

// A value of the wrong type, or a provider name in a different case, reads as the default. The
// stored text is left as it was, so the raw reader and the store still see "OpenAI". The string
// "yes" does not count as true.
TEST_F(AIPrefsTest, UnreadableStoredValuesTakeTheDefault) {
    store().set("ai.provider", "OpenAI");
    store().set("ai.enabled", "yes");
    store().set("ai.endpoint.local", 1234);
    AIPrefs prefs;
    EXPECT_EQ(prefs.provider(), Provider::local);
    EXPECT_EQ(prefs.providerRaw(), "OpenAI");  // not rewritten
    EXPECT_FALSE(prefs.enabled());
    EXPECT_EQ(prefs.endpoint(Provider::local), SettingsAdvisor::defaultEndpoint(Provider::local));
    EXPECT_EQ(store().string("ai.provider"), "OpenAI");
}

// One row of the table: the raw consent list, the provider asked about, and the expected answer.
struct ConsentCase {
    const char* stored;
    Provider provider;
    bool consented;
};

class AIPrefsConsentTest : public AIPrefsTest, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(AIPrefsConsentTest, Consented) {
    AIPrefs prefs;
    prefs.setConsentedRaw(GetParam().stored);
    EXPECT_EQ(prefs.consented(GetParam().provider), GetParam().consented);
}

// Rows traced: an empty list still consents the local provider. Items are split on commas and
// compared whole and case-sensitively, so "anthropicx", "xopenai", "Anthropic" and "openai " with
// its trailing space all fail. Empty items between commas are skipped.
INSTANTIATE_TEST_SUITE_P(Lists, AIPrefsConsentTest,
                         ::testing::Values(ConsentCase{"", Provider::local, true},
                                           ConsentCase{"", Provider::openai, false},
                                           ConsentCase{"", Provider::anthropic, false},
                                           ConsentCase{"openai", Provider::openai, true},
                                           ConsentCase{"openai", Provider::anthropic, false},
                                           ConsentCase{"openai,anthropic", Provider::anthropic, true},
                                           ConsentCase{"anthropicx", Provider::anthropic, false},
                                           ConsentCase{"xopenai,Anthropic", Provider::openai, false},
                                           ConsentCase{"xopenai,Anthropic", Provider::anthropic, false},
                                           ConsentCase{",,openai,", Provider::openai, true},
                                           ConsentCase{"openai,,anthropic,", Provider::anthropic, true},
                                           ConsentCase{"openai ,anthropic", Provider::openai, false}));

// Consenting appends even when the provider is already listed, so a second consent to openai gives
// "openai,anthropic,openai".
TEST_F(AIPrefsTest, ConsentAppendsInOrder) {
    AIPrefs prefs;
    prefs.consent(Provider::openai);
    EXPECT_EQ(prefs.consentedRaw(), "openai");
    prefs.consent(Provider::anthropic);
    EXPECT_EQ(prefs.consentedRaw(), "openai,anthropic");
    prefs.consent(Provider::openai);
    EXPECT_EQ(prefs.consentedRaw(), "openai,anthropic,openai");
    EXPECT_TRUE(prefs.consented(Provider::openai));

    // On the next append the empty items are dropped from the stored text. Local is appended even
    // though it counts as consented by default.
    prefs.setConsentedRaw(",openai,,");
    prefs.consent(Provider::local);  // appended like any other
    EXPECT_EQ(prefs.consentedRaw(), "openai,local");
    EXPECT_EQ(store().string("ai.consented"), "openai,local");
}

// Two instances on one store hear each other's writes. By the time an observer is called, the new
// value can already be read.
TEST_F(AIPrefsTest, TwoInstancesObserveEachOther) {
    AIPrefs model;
    auto settingsTab = std::make_unique<AIPrefs>();
    int modelHeard = 0;
    int tabHeard = 0;
    std::string seen;
    model.addObserver([&] {
        ++modelHeard;
        seen = model.endpoint(Provider::openai);
    });
    const auto tabObserver = settingsTab->addObserver([&] { ++tabHeard; });

    settingsTab->setEndpoint(Provider::openai, "https://other.example/v1");
    EXPECT_EQ(modelHeard, 1);
    EXPECT_EQ(tabHeard, 1);
    EXPECT_EQ(seen, "https://other.example/v1");  // the new value, when told

    model.setModel(Provider::anthropic, "m");
    model.consent(Provider::openai);
    model.setProviderRaw("openai");
    // One write by the tab and three by the model make four.
    EXPECT_EQ(tabHeard, 4);
    EXPECT_EQ(settingsTab->provider(), Provider::openai);
    EXPECT_TRUE(settingsTab->consented(Provider::openai));

    // Other keys of the store are none of the assistant's business.
    store().set("appLanguage", "en");
    EXPECT_EQ(tabHeard, 4);
    // A change written to the store directly is heard too.
    store().set("ai.enabled", true);
    EXPECT_EQ(tabHeard, 5);
    EXPECT_TRUE(settingsTab->enabled());

    // After removal, the tab's count stays at five.
    settingsTab->removeObserver(tabObserver);
    model.setEnabled(false);
    EXPECT_EQ(tabHeard, 5);

    // A closed settings tab no longer hears anything, and the model still does.
    settingsTab->addObserver([&] { ++tabHeard; });
    settingsTab.reset();
    const int before = modelHeard;
    model.setSendPreview(true);
    EXPECT_EQ(tabHeard, 5);
    EXPECT_EQ(modelHeard, before + 1);
}

// An observer may write the preferences while it is being told. Here b's observer turns on the
// preview, and a reads that value from the shared store.
TEST_F(AIPrefsTest, ObserversMayWriteThePreferences) {
    AIPrefs a;
    AIPrefs b;
    b.addObserver([&] {
        if (b.enabled() && !b.sendPreview()) b.setSendPreview(true);
    });
    a.setEnabled(true);
    EXPECT_TRUE(a.sendPreview());
}

// An observer removed while a change is being told (on another thread, held
// in an earlier observer) is not called by it: once removal returns it is
// never called, so whoever registered it may go away.
TEST_F(AIPrefsTest, AnObserverIsNeverCalledAfterItsRemoval) {
    // Both the store's own observers and the preferences' observers are checked the same way.
    AIPrefs prefs;
    struct Case {
        const char* what;
        std::function<uint64_t(std::function<void()>)> add;
        std::function<void(uint64_t)> remove;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"the store's observers",
         [](std::function<void()> f) { return store().addObserver([f](const std::string&) { f(); }); },
         [](uint64_t id) { store().removeObserver(id); }, [] { store().set("k", 1); }},
        {"the preferences' observers", [&](std::function<void()> f) { return prefs.addObserver(std::move(f)); },
         [&](uint64_t id) { prefs.removeObserver(id); }, [&] { prefs.setEnabled(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::binary_semaphore inside(0), goOn(0);
        std::atomic<bool> holding = true;
        // Only the first call blocks. It signals that the change is in progress, then waits until
        // the second observer has been removed.
        const uint64_t first = c.add([&] {
            if (!holding.exchange(false)) return;
            inside.release();
            goOn.acquire();
        });
        std::atomic<int> calls = 0;
        const uint64_t second = c.add([&] { ++calls; });
        // The change runs on its own thread, so the test thread can remove an observer while the
        // change is being told.
        std::thread change(c.change);
        inside.acquire();  // the change is being told, the second not yet called
        c.remove(second);
        goOn.release();
        change.join();
        // The second observer was still registered when the change began, yet it is never called.
        EXPECT_EQ(calls, 0);
        // The first observer is removed before its semaphores and flag go out of scope at the end
        // of the loop body.
        c.remove(first);
    }
}

} // namespace
