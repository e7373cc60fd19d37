#include "Basics/DefaultsStore.hpp"

#include "Support/DefaultsFileTest.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace fennik;
using fennik::test::TempDir;

namespace {

// Each test works on a file of its own (in a folder the store makes) and puts
// the store back afterwards.
class DefaultsStoreTest : public test::DefaultsFileTest {
protected:
    DefaultsStoreTest() : DefaultsFileTest("ombrix/defaults.json") {}
};

TEST_F(DefaultsStoreTest, ValuesPersistAcrossReloads) {
    store().set("appLanguage", "en");
    store().set("recentFiles", nlohmann::json::array({"/a.ser", "/b.ser"}));
    store().set("ai.enabled", true);
    store().set("number", 2.5);
    EXPECT_EQ(onDisk()["appLanguage"], "en");

    store().useFile(file);  // read back from disk
    EXPECT_EQ(store().string("appLanguage"), "en");
    EXPECT_EQ(store().value("recentFiles")->size(), 2u);
    EXPECT_EQ(store().boolean("ai.enabled"), true);
    EXPECT_EQ(store().number("number"), 2.5);
    // Typed reads of another type give nothing.
    EXPECT_FALSE(store().string("ai.enabled"));
    EXPECT_FALSE(store().boolean("appLanguage"));

    store().remove("appLanguage");
    EXPECT_FALSE(store().value("appLanguage"));
    EXPECT_FALSE(onDisk().contains("appLanguage"));
}

TEST_F(DefaultsStoreTest, FileHasOrdinaryPermissionsAndNoLeftovers) {
    store().set("k", 1);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(DefaultsStoreTest, DamagedFileIsMovedAsideNotLost) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{not json";
    store().useFile(file);
    EXPECT_FALSE(store().value("anything"));
    auto aside = file;
    aside += ".damaged";
    EXPECT_TRUE(std::filesystem::exists(aside));
    store().set("k", "v");
    EXPECT_EQ(onDisk()["k"], "v");
}

// Values recurse once per level when read, copied or written: a file nested
// deeper than settings ever are is kept aside as damaged, before anything
// can recurse into it.
TEST_F(DefaultsStoreTest, DeeplyNestedFileIsMovedAside) {
    std::filesystem::create_directories(file.parent_path());
    auto aside = file;
    aside += ".damaged";
    for (int levels : {DefaultsStore::maxNesting, DefaultsStore::maxNesting + 1, 100'000}) {
        SCOPED_TRACE(levels);
        std::filesystem::remove(aside);
        // The top object and levels - 1 arrays inside it.
        const std::string text = "{\"deep\":" + std::string(static_cast<size_t>(levels - 1), '[') +
                                 std::string(static_cast<size_t>(levels - 1), ']') + ",\"k\":1}";
        std::ofstream(file) << text;
        store().useFile(file);
        const bool accepted = levels <= DefaultsStore::maxNesting;
        EXPECT_EQ(store().value("deep").has_value(), accepted);
        EXPECT_EQ(store().number("k").has_value(), accepted);
        EXPECT_EQ(std::filesystem::exists(aside), !accepted);
        store().set("k", 2);
        EXPECT_EQ(onDisk()["k"], 2);
        EXPECT_EQ(onDisk().contains("deep"), accepted);
    }
}

TEST_F(DefaultsStoreTest, ObserversSeeEachOthersWrites) {
    std::vector<std::string> seenA, seenB;
    auto a = store().addObserver([&](const std::string& key) { seenA.push_back(key); });
    auto b = store().addObserver([&](const std::string& key) {
        seenB.push_back(key + "=" + store().string(key).value_or("-"));
    });
    store().set("ai.provider", "openai");
    store().removeObserver(a);
    store().set("ai.provider", "local");
    store().remove("ai.provider");
    store().removeObserver(b);
    store().set("ai.provider", "anthropic");
    EXPECT_EQ(seenA, (std::vector<std::string>{"ai.provider"}));
    EXPECT_EQ(seenB, (std::vector<std::string>{"ai.provider=openai", "ai.provider=local", "ai.provider=-"}));
}

TEST_F(DefaultsStoreTest, ConcurrentReadersAndWriters) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) store().set("key" + std::to_string(t), i);
        });
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) (void)store().number("key" + std::to_string(t));
        });
    }
    for (auto& th : threads) th.join();
    auto disk = onDisk();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(store().number("key" + std::to_string(t)), 49);
        EXPECT_EQ(disk["key" + std::to_string(t)], 49);
    }
}

TEST(DefaultsStoreLocation, FollowsXDGConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/some/where", 1);
    EXPECT_EQ(DefaultsStore::defaultFile(), "/some/where/ombrix/defaults.json");
    unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(DefaultsStore::defaultFile(), std::filesystem::path(home) / ".config/ombrix/defaults.json");
    }
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

} // namespace
