#include "Basics/DefaultsStore.hpp"

#include "Support/DefaultsFileTest.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    // The file and the lock file beside it, nothing else.
    std::set<std::string> entries;
    for (auto& e : std::filesystem::directory_iterator(file.parent_path())) entries.insert(e.path().filename());
    EXPECT_EQ(entries, (std::set<std::string>{"defaults.json", "defaults.json.lock"}));
}

// Two copies of the program share the file: each change replaces only its
// own key in the file as it stands, and each read sees the other's writes.
TEST_F(DefaultsStoreTest, TwoStoresOnOneFileKeepEachOthersKeys) {
    DefaultsStore first(file), second(file);
    // Both have read the file before either writes, as at a program's start.
    EXPECT_FALSE(first.value("recentFiles"));
    EXPECT_FALSE(second.value("recentFiles"));

    first.set("recentFiles", nlohmann::json::array({"/a.ser"}));
    second.set("ai.provider", "openai");
    first.set("lastSettings.planet", nlohmann::json{{"apSize", 64}});
    second.set("appLanguage", "en");
    const auto disk = onDisk();
    EXPECT_EQ(disk["recentFiles"], nlohmann::json::array({"/a.ser"}));
    EXPECT_EQ(disk["ai.provider"], "openai");
    EXPECT_EQ(disk["lastSettings.planet"]["apSize"], 64);
    EXPECT_EQ(disk["appLanguage"], "en");
    EXPECT_EQ(first.string("appLanguage"), "en");
    EXPECT_EQ(second.value("recentFiles"), nlohmann::json::array({"/a.ser"}));

    // A removal by one is not undone by the other's next write.
    second.remove("recentFiles");
    EXPECT_FALSE(first.value("recentFiles"));
    first.set("ai.enabled", true);
    EXPECT_FALSE(onDisk().contains("recentFiles"));
    EXPECT_EQ(onDisk()["ai.provider"], "openai");
}

// Another process's writes reach this store's observers once a read (the
// language is read with every text) or a change finds them: the window then
// follows a language chosen in another copy of the program.
TEST_F(DefaultsStoreTest, AnotherStoresWritesReachTheObserversWithTheNextRead) {
    DefaultsStore first(file), second(file);
    EXPECT_FALSE(second.value("appLanguage"));
    std::vector<std::string> heard;
    second.addObserver([&](const std::string& key) {
        heard.push_back(key + "=" + second.value(key).value_or(nullptr).dump());
    });
    first.set("appLanguage", "en");
    first.set("ai.enabled", true);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(second.string("appLanguage"), "en");
    EXPECT_EQ(heard, (std::vector<std::string>{"ai.enabled=true", "appLanguage=\"en\""}));
    // Nothing new: nothing told.
    EXPECT_EQ(second.boolean("ai.enabled"), true);
    EXPECT_EQ(heard.size(), 2u);

    // A change of this store tells what it finds besides its own key.
    first.remove("ai.enabled");
    second.set("appLanguage", "de");
    EXPECT_EQ(heard, (std::vector<std::string>{"ai.enabled=true", "appLanguage=\"en\"", "ai.enabled=null",
                                               "appLanguage=\"de\""}));
}

// While another process holds the lock (it is between reading and renaming),
// a change neither writes nor reads: what the other process writes then is
// kept when the change goes through.
TEST_F(DefaultsStoreTest, AChangeWaitsForAnotherProcessesLock) {
    std::filesystem::create_directories(file.parent_path());
    auto lockFile = file;
    lockFile += ".lock";
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    DefaultsStore mine(file);
    std::thread change([&] { mine.set("mine", 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The other process's write, made under its lock.
    std::ofstream(file) << R"({"theirs": 2})";
    ::close(held);
    change.join();
    EXPECT_EQ(onDisk(), (nlohmann::json{{"mine", 1}, {"theirs", 2}}));
}

// A change that cannot be written stays for the run, is seen by reads, and is
// written with the next change that can be.
TEST_F(DefaultsStoreTest, AnUnwrittenChangeGoesOutWithTheNextWrite) {
    // A file where the store's folder should be: nothing can be written.
    std::filesystem::create_directories(file.parent_path().parent_path());
    std::ofstream(file.parent_path()) << "in the way";
    DefaultsStore mine(file);
    mine.set("first", 1);
    EXPECT_EQ(mine.number("first"), 1);

    std::filesystem::remove(file.parent_path());
    mine.set("second", 2);
    EXPECT_EQ(onDisk(), (nlohmann::json{{"first", 1}, {"second", 2}}));
    EXPECT_EQ(mine.number("first"), 1);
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
