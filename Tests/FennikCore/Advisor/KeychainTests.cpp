// API keys in the Secret Service. These tests need a keyring of their own and
// never touch the user's: they run only inside Tests/KeyringSession.sh, which
// starts a private session bus with a freshly unlocked gnome-keyring under a
// temporary HOME ("live"), or a session without any bus ("absent"); ctest
// runs both. Anywhere else they skip.

#include "Advisor/Keychain.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/Version.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

using namespace fennik;

namespace {

bool inKeyringSession(const char* kind) {
    const char* v = std::getenv("OMBRIX_KEYRING_SESSION");
    return v && std::string(v) == kind;
}

#define REQUIRE_KEYRING_SESSION(kind)                                                                              \
    if (!inKeyringSession(kind))                                                                                   \
    GTEST_SKIP() << "needs a private keyring session; runs through Tests/KeyringSession.sh " kind                  \
                    " (ctest entry Keychain." kind ")"

// The item layout other keyring tools see: our schema's name and attributes.
const SecretSchema* apiKeySchema() {
    static const SecretSchema s = {
        "org.ombrix.ApiKey",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// The keyring's items for an account, locked or not, with their attributes.
std::vector<std::map<std::string, std::string>> itemsFor(const std::string& account) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    EXPECT_TRUE(service) << (error ? error->message : "");
    if (!service) {
        g_error_free(error);
        return {};
    }
    GHashTable* query = secret_attributes_build(apiKeySchema(), "account", account.c_str(), nullptr);
    GList* found = secret_service_search_sync(service, apiKeySchema(), query, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(query);
    g_object_unref(service);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    std::vector<std::map<std::string, std::string>> items;
    for (GList* l = found; l; l = l->next) {
        GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
        std::map<std::string, std::string> m;
        GHashTableIter it;
        gpointer k = nullptr, v = nullptr;
        g_hash_table_iter_init(&it, attributes);
        while (g_hash_table_iter_next(&it, &k, &v)) m[static_cast<char*>(k)] = static_cast<char*>(v);
        g_hash_table_unref(attributes);
        items.push_back(std::move(m));
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

// The call fails with the keyring error, in English, with the service's reason
// and without the secret.
void expectKeyringError(const std::function<void()>& call, const std::string& secret = {}) {
    try {
        call();
        ADD_FAILURE() << "no keyring error";
    } catch (const FennikError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Keyring not available: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("Keyring not available: ").size()) << "without the service's reason";
        if (!secret.empty()) {
            EXPECT_EQ(message.find(secret), std::string::npos);
        }
    }
}

class KeychainLive : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_KEYRING_SESSION("live");
        for (const char* account : {"openai", "anthropic", "local"}) Keychain::set(account, std::nullopt);
    }
};

TEST_F(KeychainLive, StoresAndReadsBack) {
    Keychain::set("openai", "sk-test-0123456789");
    Keychain::set("anthropic", "sk-ant-Schlüssel-π-🔑");
    EXPECT_EQ(Keychain::get("openai"), "sk-test-0123456789");
    EXPECT_EQ(Keychain::get("anthropic"), "sk-ant-Schlüssel-π-🔑");
    EXPECT_EQ(Keychain::get("local"), std::nullopt);
    EXPECT_EQ(Keychain::get("nobody"), std::nullopt);
    EXPECT_EQ(Keychain::get(""), std::nullopt);

    const auto items = itemsFor("openai");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("service"), std::string(ombrixApplicationID) + ".ai");
    EXPECT_EQ(items[0].at("service"), Keychain::serviceName());
    EXPECT_EQ(items[0].at("account"), "openai");
}

TEST_F(KeychainLive, StoringAgainReplacesTheKey) {
    Keychain::set("openai", "first-key");
    Keychain::set("openai", "second-key");
    EXPECT_EQ(Keychain::get("openai"), "second-key");
    EXPECT_EQ(itemsFor("openai").size(), 1u);
}

TEST_F(KeychainLive, AnEmptyOrAbsentValueRemovesTheKey) {
    Keychain::set("openai", "to-be-removed");
    Keychain::set("anthropic", "stays");
    Keychain::set("openai", "");
    EXPECT_EQ(Keychain::get("openai"), std::nullopt);
    EXPECT_TRUE(itemsFor("openai").empty());
    EXPECT_EQ(Keychain::get("anthropic"), "stays");

    Keychain::set("anthropic", std::nullopt);
    EXPECT_EQ(Keychain::get("anthropic"), std::nullopt);
    EXPECT_NO_THROW(Keychain::set("anthropic", std::nullopt));  // nothing left to remove
}

// A pasted key never means the blanks or the line break around it.
TEST_F(KeychainLive, APastedKeyIsStoredWithoutTheBlanksAroundIt) {
    Keychain::set("openai", " \tsk-pasted key-6d0f\n ");
    EXPECT_EQ(Keychain::get("openai"), "sk-pasted key-6d0f");
    Keychain::set("openai", "  \t");
    EXPECT_EQ(Keychain::get("openai"), std::nullopt);
}

bool fileContains(const std::filesystem::path& path, const std::string& needle) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(needle) != std::string::npos;
}

TEST_F(KeychainLive, TheKeyIsWrittenNowhereElse) {
    const std::string key = "sk-nowhere-else-7f3a9c1e";
    Keychain::set("openai", key);
    ASSERT_EQ(Keychain::get("openai"), key);
    DefaultsStore::shared().set("ai.provider", "openai");  // the defaults file exists and is searched too
    ASSERT_TRUE(DefaultsStore::shared().waitUntilWritten(std::chrono::minutes(1)));

    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home && *home);
    std::vector<std::filesystem::path> roots = {home, DefaultsStore::shared().file().parent_path()};
    size_t files = 0;
    bool keyringFile = false;
    for (const auto& root : roots) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            if (entry.path().extension() == ".keyring") keyringFile = true;
            EXPECT_FALSE(fileContains(entry.path(), key)) << entry.path();
        }
    }
    EXPECT_TRUE(keyringFile) << "the keyring keeps its items below HOME";
    EXPECT_GE(files, 2u);
    for (char** e = environ; *e; ++e) EXPECT_EQ(std::string(*e).find(key), std::string::npos);
}

// The keyring daemon replaced by a new one while the program runs (an
// update, a crash and a restart by the session): the program's next call
// reaches the new daemon, which holds the keys stored before.
TEST_F(KeychainLive, AfterTheDaemonRestartsTheNextCallReachesIt) {
    Keychain::set("openai", "sk-before-restart-4e1a");
    ASSERT_EQ(Keychain::get("openai"), "sk-before-restart-4e1a");

    // The old daemon ends, a new one takes over the bus name and unlocks the
    // login collection with the session's password.
    const int replaced = std::system(
        "printf '%s' ombrix-test-keyring | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null");
    ASSERT_EQ(replaced, 0);

    EXPECT_EQ(Keychain::get("openai"), "sk-before-restart-4e1a");
    Keychain::set("anthropic", "sk-after-restart-9b2c");
    EXPECT_EQ(Keychain::get("anthropic"), "sk-after-restart-9b2c");
    EXPECT_EQ(itemsFor("anthropic").size(), 1u);
}

// A collection locked by the user (or a dismissed unlock prompt) hides the key
// but does not mean there is none. Nothing unlocks it again without a prompt
// here, so this test comes last.
TEST_F(KeychainLive, ALockedKeyringIsAnErrorNotAMissingKey) {
    Keychain::set("openai", "locked-away");
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    ASSERT_EQ(locked, 1) << (error ? error->message : "");

    L10n::setOverride(L10n::Language::en);
    expectKeyringError([] { (void)Keychain::get("openai"); });
    expectKeyringError([] { Keychain::set("openai", "sk-while-locked-51c2"); }, "sk-while-locked-51c2");
    L10n::setOverride(std::nullopt);

    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

class KeychainAbsent : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_KEYRING_SESSION("absent");
        L10n::setOverride(L10n::Language::en);
    }
    void TearDown() override { L10n::setOverride(std::nullopt); }
};

TEST_F(KeychainAbsent, ReadingIsAnErrorNotAMissingKey) {
    expectKeyringError([] { (void)Keychain::get("openai"); });
}

TEST_F(KeychainAbsent, StoringAndRemovingReportTheFailure) {
    expectKeyringError([] { Keychain::set("openai", "sk-absent-3b8d"); }, "sk-absent-3b8d");
    expectKeyringError([] { Keychain::set("openai", ""); });
}

} // namespace
