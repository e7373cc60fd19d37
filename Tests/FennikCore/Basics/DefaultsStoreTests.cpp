#include "Basics/DefaultsStore.hpp"

#include "Basics/AtomicFile.hpp"

#include "Support/DefaultsFileTest.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <semaphore>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace fennik;
using fennik::test::TempDir;

namespace {

namespace fs = std::filesystem;
using Notice = DefaultsStore::Notice;

// Each test works on a file of its own (in a folder the store makes) and puts
// the store back afterwards.
class DefaultsStoreTest : public test::DefaultsFileTest {
protected:
    DefaultsStoreTest() : DefaultsFileTest("ombrix/defaults.json") {}

    // The file the copies lock for a change.
    fs::path lockPath() const {
        auto lock = file;
        return lock += ".lock";
    }

    // A clock for the store's waits that moves only when the test moves it.
    std::atomic<int> clockMilliseconds = 0;
    std::function<std::chrono::steady_clock::time_point()> testClock() {
        return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clockMilliseconds); };
    }

    using DefaultsFileTest::onDisk;
    // The file as it stands once `writer` has written every change it made.
    nlohmann::json onDisk(DefaultsStore& writer) const {
        written(writer);
        return onDisk();
    }
    static void written(DefaultsStore& writer) { EXPECT_TRUE(writer.waitUntilWritten(std::chrono::minutes(1))); }

    // What another copy writes under its lock: a new file renamed over the
    // settings file.
    void writeAsAnotherCopy(const std::string& text) const {
        const fs::path theirs = dir.path() / "theirs.json";
        std::ofstream(theirs) << text;
        fs::rename(theirs, file);
    }

    // The settings file's lock taken as another copy would take it; the
    // descriptor, or -1 when it could not be.
    int holdTheLock() const {
        fs::create_directories(file.parent_path());
        const int held = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (held >= 0 && ::flock(held, LOCK_EX) != 0) {
            ::close(held);
            return -1;
        }
        return held;
    }
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Runs `work` on a thread of its own whose file accesses are checked as those
// of another user (nobody) when the tests run as root, so that permissions
// bind it as they bind a user; otherwise as this user. False when the
// identity could not be dropped.
constexpr uid_t nobody = 65534;

bool asAnotherUser(const std::function<void()>& work) {
    bool dropped = true;
    std::thread worker([&] {
        if (::geteuid() == 0) {
            ::setfsuid(nobody);
            // setfsuid answers with the identity it found.
            dropped = static_cast<uid_t>(::setfsuid(nobody)) == nobody;
            if (!dropped) return;
        }
        work();
    });
    worker.join();
    return dropped;
}

// The user's settings as the file held them before anything went wrong.
constexpr const char* userSettings = R"({"appLanguage": "en", "recentFiles": ["/a.ser"]})";

// A change made from the value stored now: one more.
const DefaultsStore::Modify increment = [](const std::optional<nlohmann::json>& stored) -> nlohmann::json {
    return stored && stored->is_number() ? stored->get<int>() + 1 : 1;
};

// A file that is there but cannot be read holds settings this store cannot
// see: it is never replaced. The store works in memory for the run and says
// so once.
TEST_F(DefaultsStoreTest, AFileThatCannotBeReadIsNeverReplaced) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"no permission to read it",
         [&] {
             std::ofstream(file) << userSettings;
             fs::permissions(file, fs::perms::none);
         }},
        {"a link that leads to itself", [&] { fs::create_symlink(file.filename(), file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        // The folder is the reader's own, so it could replace the file; only
        // the file's own state stands in the way of reading it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.parent_path().c_str(), nobody, nobody), 0);
        }
        c.make();
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);

        std::optional<nlohmann::json> language, recent;
        std::optional<Notice> first, second;
        ASSERT_TRUE(asAnotherUser([&] {
            DefaultsStore mine(file);
            language = mine.value("appLanguage");
            mine.set("recentFiles", nlohmann::json::array({"/b.ser"}));
            recent = mine.value("recentFiles");
            first = mine.takeNotice();
            second = mine.takeNotice();
        }));
        EXPECT_FALSE(language);
        // The run goes on with what it set.
        EXPECT_EQ(recent, nlohmann::json::array({"/b.ser"}));
        EXPECT_EQ(first, (Notice{Notice::Kind::unreadable, Notice::Damage::none, file, {}}));
        EXPECT_FALSE(second);
        // The file is the very one it was, nothing beside it.
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(readAll(file), userSettings);
        }
        EXPECT_EQ(namesIn(file.parent_path()), std::set<std::string>{"defaults.json"});
    }
}

// A file that is no settings file is moved aside under a name of its own,
// whatever it is; reading it never waits on a writer or reads without end.
// The settings start afresh, and the store says once where the old file went.
TEST_F(DefaultsStoreTest, AFileThatIsNoSettingsFileIsMovedAsideUnderANameOfItsOwn) {
    const std::string tooLarge = R"({"k": ")" + std::string(size_t(DefaultsStore::maxFileBytes), 'x') + "\"}";
    struct Case {
        const char* what;
        std::function<void()> make;
        Notice::Damage damage;
        std::function<bool(const fs::path&)> kept;  // the moved copy is what it was
    };
    const std::vector<Case> cases = {
        {"not JSON", [&] { std::ofstream(file) << "{not json"; }, Notice::Damage::notJSON,
         [](const fs::path& aside) { return readAll(aside) == "{not json"; }},
        {"an array", [&] { std::ofstream(file) << "[1, 2]"; }, Notice::Damage::notJSON,
         [](const fs::path& aside) { return readAll(aside) == "[1, 2]"; }},
        {"too large", [&] { std::ofstream(file) << tooLarge; }, Notice::Damage::tooLarge,
         [&](const fs::path& aside) { return fs::file_size(aside) == tooLarge.size(); }},
        {"a folder",
         [&] {
             fs::create_directory(file);
             std::ofstream(file / "inside.txt") << "mine";
         },
         Notice::Damage::folder, [](const fs::path& aside) { return readAll(aside / "inside.txt") == "mine"; }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Notice::Damage::notRegular,
         [](const fs::path& aside) { return fs::is_fifo(fs::symlink_status(aside)); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, Notice::Damage::notRegular,
         [](const fs::path& aside) { return fs::is_symlink(fs::symlink_status(aside)) && fs::read_symlink(aside) == "/dev/zero"; }},
    };
    fs::create_directories(file.parent_path());
    std::set<fs::path> asides;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        DefaultsStore mine(file);
        EXPECT_FALSE(mine.value("k"));
        const auto notice = mine.takeNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->kind, Notice::Kind::reset);
        EXPECT_EQ(notice->damage, c.damage);
        EXPECT_EQ(notice->file, file);
        EXPECT_EQ(notice->movedTo.parent_path(), file.parent_path());
        EXPECT_TRUE(notice->movedTo.filename().string().starts_with("defaults.json.damaged-")) << notice->movedTo;
        EXPECT_TRUE(c.kept(notice->movedTo));
        EXPECT_TRUE(asides.insert(notice->movedTo).second) << "moved over an earlier copy";
        EXPECT_FALSE(mine.takeNotice());
        mine.set("k", 1);
        EXPECT_EQ(onDisk(mine), (nlohmann::json{{"k", 1}}));
        fs::remove(file);
    }
    // Every copy is still there.
    for (const fs::path& aside : asides) EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
}

// Two damaged files within one second keep both copies (and copies of the
// seconds around them).
TEST_F(DefaultsStoreTest, DamagedTwiceInOneSecondKeepsBothCopies) {
    fs::create_directories(file.parent_path());
    // Copies moved aside earlier in this second and the next ones.
    std::vector<fs::path> earlier;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 3; ++t) {
        std::tm local {};
        ASSERT_TRUE(localtime_r(&t, &local));
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        earlier.push_back(file.string() + ".damaged-" + stamp);
        std::ofstream(earlier.back()) << "earlier";
    }
    std::vector<fs::path> moved;
    for (const char* text : {"{first", "{second"}) {
        std::ofstream(file) << text;
        DefaultsStore mine(file);
        EXPECT_FALSE(mine.value("k"));
        const auto notice = mine.takeNotice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(readAll(notice->movedTo), text);
        moved.push_back(notice->movedTo);
    }
    EXPECT_NE(moved[0], moved[1]);
    for (const fs::path& path : earlier) EXPECT_EQ(readAll(path), "earlier");
}

// A defaults file kept in a folder of dotfiles through a link is changed
// there; the link stays.
TEST_F(DefaultsStoreTest, AFileThatIsALinkStaysALink) {
    const fs::path dotfiles = dir.path() / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(file.parent_path());
    std::ofstream(dotfiles / "ombrix.json") << userSettings;
    fs::create_symlink("../dotfiles/ombrix.json", file);
    DefaultsStore mine(file);
    EXPECT_EQ(mine.string("appLanguage"), "en");
    mine.set("k", 1);
    written(mine);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_EQ(nlohmann::json::parse(readAll(dotfiles / "ombrix.json")),
              (nlohmann::json{{"appLanguage", "en"}, {"recentFiles", {"/a.ser"}}, {"k", 1}}));
    EXPECT_EQ(namesIn(dotfiles), std::set<std::string>{"ombrix.json"});
}

// Two copies of the program changing one key from its stored value at the
// same time (each noting the files it opens) lose none of each other's
// changes, and a change whose computation fails changes nothing.
TEST_F(DefaultsStoreTest, TwoStoresUpdatingOneKeyAtOnceLoseNothing) {
    DefaultsStore first(file), second(file);
    constexpr int each = 50;
    auto note = [](DefaultsStore& store, const std::string& name) {
        for (int k = 0; k < each; ++k) {
            // By copy: a change that finds the other's lock is made again later.
            store.update("list", [name, k](const std::optional<nlohmann::json>& stored) {
                nlohmann::json list = stored && stored->is_array() ? *stored : nlohmann::json::array();
                list.push_back(name + std::to_string(k));
                return list;
            });
        }
    };
    std::thread a([&] { note(first, "a"); });
    std::thread b([&] { note(second, "b"); });
    a.join();
    b.join();
    // A change that found the other's lock is written by its store's writer.
    ASSERT_TRUE(first.waitUntilWritten(std::chrono::minutes(1)));
    ASSERT_TRUE(second.waitUntilWritten(std::chrono::minutes(1)));
    const nlohmann::json list = onDisk()["list"];
    std::vector<std::string> fromA, fromB;
    for (const auto& entry : list) (entry.get<std::string>()[0] == 'a' ? fromA : fromB).push_back(entry);
    std::vector<std::string> expectedA, expectedB;
    for (int k = 0; k < each; ++k) {
        expectedA.push_back("a" + std::to_string(k));
        expectedB.push_back("b" + std::to_string(k));
    }
    EXPECT_EQ(fromA, expectedA);
    EXPECT_EQ(fromB, expectedB);

    EXPECT_THROW(first.update("list", [](const std::optional<nlohmann::json>&) -> nlohmann::json {
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_EQ(first.value("list"), list);
    EXPECT_EQ(onDisk()["list"], list);
}

// Two copies started together on a damaged file both judge it; the one that
// moves it aside does so under the change lock, and the other, finding the
// file gone or replaced by good settings, reads what is there now. Neither
// falls back to memory, and the good file is never moved aside.
TEST_F(DefaultsStoreTest, TwoStoresOnADamagedFileNeverFallBackToMemory) {
    struct Case {
        const char* what;
        bool otherWrites;  // the other copy writes its settings after moving the file
    };
    for (const Case c : {Case{"the other moves it aside", false}, Case{"the other moves it and writes", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "{damaged";
        DefaultsStore first(file), second(file);
        bool interleaved = false;
        DefaultsStore::Seams seams;
        // Between the first copy's judgement and its move, the other does all
        // of its own.
        seams.judgedDamaged = [&] {
            if (std::exchange(interleaved, true)) return;
            EXPECT_FALSE(second.value("k"));
            if (c.otherWrites) {
                second.set("k", 1);
                written(second);
            }
        };
        first.setSeams(seams);
        const auto k = first.number("k");
        ASSERT_TRUE(interleaved);
        EXPECT_EQ(k, c.otherWrites ? std::optional<double>(1) : std::nullopt);
        // The first moved nothing and holds nothing in memory only.
        EXPECT_FALSE(first.takeNotice());
        const auto moved = second.takeNotice();
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->kind, Notice::Kind::reset);
        EXPECT_EQ(readAll(moved->movedTo), "{damaged");
        first.set("mine", 2);
        const nlohmann::json expected =
            c.otherWrites ? nlohmann::json{{"k", 1}, {"mine", 2}} : nlohmann::json{{"mine", 2}};
        EXPECT_EQ(onDisk(first), expected);
        EXPECT_EQ(second.number("mine"), 2);
        size_t copies = 0;
        for (const std::string& name : namesIn(file.parent_path())) copies += name.starts_with("defaults.json.damaged-");
        EXPECT_EQ(copies, 1u);
    }
}

// While another copy holds the lock, however long, a change is never written
// without it: it is kept in memory (reads see it, the caller does not wait),
// the store says after a long wait that it is not saved yet, and once the
// lock is free the changes are made afresh from the file as the other copy
// left it and written, and the store says they are saved after all.
TEST_F(DefaultsStoreTest, ChangesWaitingPastTheOldLimitAreNeverWrittenWithoutTheLock) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);

    DefaultsStore mine(file);
    std::counting_semaphore<> tried(0), tryAgain(0), told(0);
    mine.addNoticeObserver([&] { told.release(); });
    DefaultsStore::Seams seams;
    seams.now = testClock();
    seams.lockBusy = [&] {
        tried.release();
        tryAgain.acquire();
    };
    mine.setSeams(seams);

    EXPECT_TRUE(mine.set("mine", 1));
    EXPECT_TRUE(mine.update("count", increment));
    EXPECT_EQ(mine.number("mine"), 1);
    EXPECT_EQ(mine.number("count"), 1);
    tried.acquire();  // the writer found the lock held
    EXPECT_FALSE(mine.takeSaveNotice());
    clockMilliseconds = DefaultsStore::longWaitMilliseconds + 1000;
    tryAgain.release();
    told.acquire();  // and waits on, past the old limit
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(mine.takeSaveNotice(), (DefaultsStore::SaveNotice{DefaultsStore::SaveNotice::Kind::waiting, lockPath()}));
    EXPECT_TRUE(mine.set("later", 3));  // behind the waiting ones
    EXPECT_FALSE(fs::exists(file));

    // The other copy writes under its lock, then lets go.
    std::ofstream(file) << R"({"theirs": 2, "count": 5})";
    ::close(held);
    tryAgain.release();
    ASSERT_TRUE(mine.waitUntilWritten(std::chrono::minutes(1)));
    EXPECT_EQ(onDisk(), (nlohmann::json{{"mine", 1}, {"theirs", 2}, {"count", 6}, {"later", 3}}));
    EXPECT_EQ(mine.number("count"), 6);
    EXPECT_EQ(mine.takeSaveNotice(), (DefaultsStore::SaveNotice{DefaultsStore::SaveNotice::Kind::saved, {}}));
    EXPECT_FALSE(mine.takeSaveNotice());
}

// A lock file this user may only read (left by a run as another user) still
// locks: the change waits for the holder and is never written without it.
TEST_F(DefaultsStoreTest, ALockFileThatCannotBeWrittenStillLocks) {
    const fs::path lockFile = lockPath();
    // The writer may pass through the test's folder; the settings folder is
    // the writer's own, only the lock file is not.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(file.parent_path());
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    fs::permissions(lockFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.parent_path().c_str(), nobody, nobody), 0);
    }
    DefaultsStore mine(file);
    std::binary_semaphore tried(0), tryAgain(0);
    std::atomic<bool> waited = false;
    DefaultsStore::Seams seams;
    seams.now = [] { return std::chrono::steady_clock::time_point{}; };
    seams.lockBusy = [&] {
        if (waited.exchange(true)) return;
        tried.release();
        tryAgain.acquire();
    };
    mine.setSeams(seams);
    std::optional<double> seen;
    // The writer thread is started by the first change, as that user.
    ASSERT_TRUE(asAnotherUser([&] {
        mine.set("k", 1);
        seen = mine.number("k");
    }));
    tried.acquire();  // the writer waits for the holder
    EXPECT_FALSE(fs::exists(file)) << "written without the lock";
    ::flock(held, LOCK_UN);
    tryAgain.release();
    EXPECT_EQ(onDisk(mine)["k"], 1);
    ::close(held);
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(mine.takeSaveNotice());
}

// The lock file is the program's own: one this user cannot open at all (the
// root's 0600 of a run with umask 077, a folder, a dangling link) is
// replaced, a folder moved aside with what it holds, and the change written.
TEST_F(DefaultsStoreTest, ALockFileThatCannotBeOpenedIsReplaced) {
    const fs::path lockFile = lockPath();
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"another user's, 0600",
         [&] {
             const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
         }},
        {"a folder",
         [&] {
             fs::create_directory(lockFile);
             std::ofstream(lockFile / "inside.txt") << "mine";
         }},
        {"a dangling link", [&] { fs::create_symlink("/nonexistent/ombrix/defaults.json.lock", lockFile); }},
    };
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        c.make();
        // The settings folder is the user's own, the lock file is not.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.parent_path().c_str(), nobody, nobody), 0);
        }
        std::optional<DefaultsStore::SaveNotice> notice;
        bool written = false;
        ASSERT_TRUE(asAnotherUser([&] {
            DefaultsStore mine(file);
            mine.set("k", 1);
            written = mine.waitUntilWritten(std::chrono::minutes(1));
            notice = mine.takeSaveNotice();
        }));
        EXPECT_TRUE(written);
        EXPECT_FALSE(notice) << notice->error;
        EXPECT_EQ(onDisk()["k"], 1);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockFile)));
        size_t asides = 0;
        for (const std::string& name : namesIn(file.parent_path())) {
            if (!name.starts_with("defaults.json.lock.damaged-")) continue;
            ++asides;
            EXPECT_EQ(readAll(file.parent_path() / name / "inside.txt"), "mine");
        }
        EXPECT_EQ(asides, std::string(c.what) == "a folder" ? 1u : 0u);
    }
}

// The store never writes what it would refuse to read back: a compact file
// at the read limit stays within it after a change (written compact), and a
// change that would pass the limit is refused, leaving the file and the
// values as they were.
TEST_F(DefaultsStoreTest, AChangeThatWouldPassTheReadLimitIsRefused) {
    fs::create_directories(file.parent_path());
    // A compact object of exactly the limit: {"big":"x…x","k":1}
    const std::string frame = R"({"big":"","k":1})";
    const std::string atLimit = R"({"big":")" + std::string(size_t(DefaultsStore::maxFileBytes) - frame.size(), 'x') +
                                R"(","k":1})";
    ASSERT_EQ(atLimit.size(), size_t(DefaultsStore::maxFileBytes));
    struct Case {
        const char* what;
        std::string key;
        nlohmann::json value;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a change of the same size", "k", 2, true},
        {"a change that makes it larger", "extra", std::string(100, 'y'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::trunc) << atLimit;
        DefaultsStore mine(file);
        EXPECT_EQ(mine.number("k"), 1);
        EXPECT_EQ(mine.set(c.key, c.value), c.accepted);
        written(mine);
        EXPECT_LE(fs::file_size(file), size_t(DefaultsStore::maxFileBytes));
        if (c.accepted) {
            EXPECT_EQ(mine.value(c.key), c.value);
            EXPECT_FALSE(mine.takeSaveNotice());
        } else {
            EXPECT_EQ(readAll(file), atLimit);
            EXPECT_FALSE(mine.value(c.key));
            EXPECT_EQ(mine.takeSaveNotice(), (DefaultsStore::SaveNotice{DefaultsStore::SaveNotice::Kind::refused, {}}));
        }
        // What was written reads back, in full.
        DefaultsStore next(file);
        EXPECT_EQ(next.value(c.key), c.accepted ? std::optional<nlohmann::json>(c.value) : std::nullopt);
        EXPECT_EQ(next.string("big")->size(), size_t(DefaultsStore::maxFileBytes) - frame.size());
        EXPECT_FALSE(next.takeNotice());
    }
}

// A change that cannot be written says so once in the run (the window tells
// it); the change lasts for the run and the old file is left as it was.
TEST_F(DefaultsStoreTest, TheFirstFailedSaveOfARunLeavesOneNotice) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << userSettings;
    // Folders the writer may read but not write.
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), readOnly | fs::perms::owner_write);
    fs::permissions(file.parent_path(), readOnly);
    std::optional<DefaultsStore::SaveNotice> first, second;
    std::optional<std::string> language;
    int told = 0;
    ASSERT_TRUE(asAnotherUser([&] {
        DefaultsStore mine(file);
        mine.addNoticeObserver([&] { ++told; });
        EXPECT_EQ(mine.string("appLanguage"), "en");
        mine.set("appLanguage", "de");
        mine.set("recentFiles", nlohmann::json::array());
        written(mine);
        language = mine.string("appLanguage");
        first = mine.takeSaveNotice();
        second = mine.takeSaveNotice();
    }));
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(language, "de");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, DefaultsStore::SaveNotice::Kind::failed);
    EXPECT_FALSE(first->error.empty());
    EXPECT_FALSE(second);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(readAll(file), userSettings);
}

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
    written(store());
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
    written(first);
    written(second);
    const auto disk = onDisk();
    EXPECT_EQ(disk["recentFiles"], nlohmann::json::array({"/a.ser"}));
    EXPECT_EQ(disk["ai.provider"], "openai");
    EXPECT_EQ(disk["lastSettings.planet"]["apSize"], 64);
    EXPECT_EQ(disk["appLanguage"], "en");
    EXPECT_EQ(first.string("appLanguage"), "en");
    EXPECT_EQ(second.value("recentFiles"), nlohmann::json::array({"/a.ser"}));

    // A removal by one is not undone by the other's next write.
    second.remove("recentFiles");
    written(second);
    EXPECT_FALSE(first.value("recentFiles"));
    first.set("ai.enabled", true);
    EXPECT_FALSE(onDisk(first).contains("recentFiles"));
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
    written(first);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(second.string("appLanguage"), "en");
    EXPECT_EQ(heard, (std::vector<std::string>{"ai.enabled=true", "appLanguage=\"en\""}));
    // Nothing new: nothing told.
    EXPECT_EQ(second.boolean("ai.enabled"), true);
    EXPECT_EQ(heard.size(), 2u);

    // A change of this store tells what it finds besides its own key.
    first.remove("ai.enabled");
    written(first);
    second.set("appLanguage", "de");
    EXPECT_EQ(heard, (std::vector<std::string>{"ai.enabled=true", "appLanguage=\"en\"", "ai.enabled=null",
                                               "appLanguage=\"de\""}));
}

// While another process holds the lock (it is between reading and renaming),
// a change neither writes nor reads: what the other process writes then is
// kept when the change goes through.
TEST_F(DefaultsStoreTest, AChangeWaitsForAnotherProcessesLock) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);

    DefaultsStore mine(file);
    std::thread change([&] { mine.set("mine", 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The other process's write, made under its lock.
    std::ofstream(file) << R"({"theirs": 2})";
    ::close(held);
    change.join();
    // The change waits on the store's writer thread, not on the caller's.
    ASSERT_TRUE(mine.waitUntilWritten(std::chrono::minutes(1)));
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
    written(mine);
    EXPECT_EQ(mine.number("first"), 1);

    std::filesystem::remove(file.parent_path());
    mine.set("second", 2);
    EXPECT_EQ(onDisk(mine), (nlohmann::json{{"first", 1}, {"second", 2}}));
    EXPECT_EQ(mine.number("first"), 1);
}

TEST_F(DefaultsStoreTest, DamagedFileIsMovedAsideNotLost) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{not json";
    store().useFile(file);
    EXPECT_FALSE(store().value("anything"));
    const auto notice = store().takeNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(readAll(notice->movedTo), "{not json");
    store().set("k", "v");
    EXPECT_EQ(onDisk()["k"], "v");
}

// Values recurse once per level when read, copied or written: a file nested
// deeper than settings ever are is kept aside as damaged, before anything
// can recurse into it.
TEST_F(DefaultsStoreTest, DeeplyNestedFileIsMovedAside) {
    std::filesystem::create_directories(file.parent_path());
    for (int levels : {DefaultsStore::maxNesting, DefaultsStore::maxNesting + 1, 100'000}) {
        SCOPED_TRACE(levels);
        // The top object and levels - 1 arrays inside it.
        const std::string text = "{\"deep\":" + std::string(static_cast<size_t>(levels - 1), '[') +
                                 std::string(static_cast<size_t>(levels - 1), ']') + ",\"k\":1}";
        std::ofstream(file) << text;
        store().useFile(file);
        const bool accepted = levels <= DefaultsStore::maxNesting;
        EXPECT_EQ(store().value("deep").has_value(), accepted);
        EXPECT_EQ(store().number("k").has_value(), accepted);
        const auto notice = store().takeNotice();
        EXPECT_EQ(notice.has_value(), !accepted);
        if (notice) {
            EXPECT_EQ(notice->damage, DefaultsStore::Notice::Damage::tooDeep);
            EXPECT_EQ(readAll(notice->movedTo), text);
        }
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

// The window never waits for the disk: a change returns while the writer
// thread is still writing the one before, reads see both at once, and the
// writer writes them in their order.
TEST_F(DefaultsStoreTest, AChangeNeverWaitsForTheWriteOfTheFile) {
    DefaultsStore mine(file);
    const std::thread::id caller = std::this_thread::get_id();
    std::binary_semaphore writing(0), goOn(0);
    std::vector<nlohmann::json> texts;  // what was written, in order
    bool onTheCaller = false;
    DefaultsStore::Seams seams;
    seams.write = [&](const fs::path& path, std::string_view text) {
        texts.push_back(nlohmann::json::parse(text));
        writing.release();
        // A write on the caller's thread would hold the caller here.
        if (std::this_thread::get_id() == caller) {
            onTheCaller = true;
        } else {
            goOn.acquire();
        }
        writeFileAtomically(path, text);
    };
    mine.setSeams(seams);
    EXPECT_TRUE(mine.set("a", 1));
    ASSERT_TRUE(writing.try_acquire_for(std::chrono::minutes(1)));  // the first write is held
    EXPECT_TRUE(mine.set("b", 2));
    EXPECT_TRUE(mine.update("a", increment));
    EXPECT_EQ(mine.number("a"), 2);
    EXPECT_EQ(mine.number("b"), 2);
    EXPECT_FALSE(fs::exists(file));
    goOn.release();
    // The second, with the changes made meanwhile.
    EXPECT_TRUE(writing.try_acquire_for(std::chrono::minutes(1)));
    goOn.release();
    EXPECT_EQ(onDisk(mine), (nlohmann::json{{"a", 2}, {"b", 2}}));
    EXPECT_FALSE(onTheCaller);
    EXPECT_EQ(texts, (std::vector<nlohmann::json>{{{"a", 1}}, {{"a", 2}, {"b", 2}}}));
}

// A change made again from what another copy wrote while it waited: reads
// see what the change made until the writer has written what it makes of
// the other copy's value, never the other copy's value, and the observers
// hear of the value written.
TEST_F(DefaultsStoreTest, AWaitingChangeMadeAgainIsSeenAndTold) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);
    DefaultsStore mine(file);
    std::binary_semaphore writing(0), goOn(0);
    DefaultsStore::Seams seams;
    seams.write = [&](const fs::path& path, std::string_view text) {
        writing.release();
        goOn.acquire();
        writeFileAtomically(path, text);
    };
    mine.setSeams(seams);
    std::mutex heardMutex;
    std::vector<std::string> heard;
    mine.addObserver([&](const std::string& key) {
        const std::string value = mine.value(key).value_or(nullptr).dump();
        std::lock_guard lock(heardMutex);
        heard.push_back(key + "=" + value);
    });
    EXPECT_TRUE(mine.update("count", increment));
    // The other copy's count, written under its lock.
    std::ofstream(file) << R"({"count": 5})";
    ::close(held);
    writing.acquire();  // made again from 5, being written
    EXPECT_EQ(mine.number("count"), 1);
    goOn.release();
    EXPECT_EQ(onDisk(mine), (nlohmann::json{{"count", 6}}));
    EXPECT_EQ(mine.number("count"), 6);
    std::lock_guard lock(heardMutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"count=1", "count=6"}));
}

// A change that waited and, made again from the file another copy left,
// would pass the read limit is refused alone: the changes that waited with
// it are written, and its key reads as the file holds it.
TEST_F(DefaultsStoreTest, AWaitingChangeThatWouldPassTheReadLimitIsRefusedAlone) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);
    DefaultsStore mine(file);
    EXPECT_TRUE(mine.set("appLanguage", "en"));
    EXPECT_TRUE(mine.set("big", std::string(100, 'y')));
    EXPECT_TRUE(mine.set("ai.enabled", true));
    // Another copy's file, 40 bytes short of the limit written compact.
    const std::string frame = R"({"theirs":""})";
    const std::string theirs(size_t(DefaultsStore::maxFileBytes) - 40 - frame.size(), 'x');
    std::ofstream(file) << nlohmann::json{{"theirs", theirs}}.dump();
    ::close(held);
    const nlohmann::json disk = onDisk(mine);
    EXPECT_EQ(disk, (nlohmann::json{{"theirs", theirs}, {"appLanguage", "en"}, {"ai.enabled", true}}));
    EXPECT_EQ(mine.string("appLanguage"), "en");
    EXPECT_EQ(mine.boolean("ai.enabled"), true);
    EXPECT_FALSE(mine.value("big"));
    EXPECT_EQ(mine.takeSaveNotice(), (DefaultsStore::SaveNotice{DefaultsStore::SaveNotice::Kind::refused, {}}));
}

// A settings file that cannot be read any more by the time the lock is free
// ends the wait: the changes stay in memory for the run, the writer has
// nothing left to do, and the end says nothing of another process.
TEST_F(DefaultsStoreTest, AFileThatBecomesUnreadableWhileChangesWaitEndsTheWait) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);
    auto mine = std::make_unique<DefaultsStore>(file);
    EXPECT_TRUE(mine->set("k", 1));
    fs::create_symlink(file.filename(), file);  // a link that leads to itself
    ::close(held);
    if (!mine->waitUntilWritten(std::chrono::seconds(30))) {
        (void)mine.release();  // its writer would keep its end waiting
        FAIL() << "the changes still wait";
    }
    EXPECT_EQ(mine->number("k"), 1);
    EXPECT_EQ(mine->takeNotice(), (Notice{Notice::Kind::unreadable, Notice::Damage::none, file, {}}));
    EXPECT_TRUE(mine->finish());
    EXPECT_FALSE(mine->takeSaveNotice());
    EXPECT_EQ(namesIn(file.parent_path()), (std::set<std::string>{"defaults.json", "defaults.json.lock"}));
}

// The end of the program waits for its changes as long as the copy holding
// the lock makes progress, however long that is, and they reach the file.
TEST_F(DefaultsStoreTest, AQuittingCopyWaitsWhileTheHolderMakesProgress) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);
    auto mine = std::make_unique<DefaultsStore>(file);
    std::binary_semaphore waiting(0), goOn(0);
    std::atomic<bool> free = false;
    DefaultsStore::Seams seams;
    seams.now = testClock();
    seams.ending = [&] {
        if (free) return;
        waiting.release();
        goOn.acquire();
    };
    mine->setSeams(seams);
    EXPECT_TRUE(mine->set("recentFiles", nlohmann::json::array({"/a.ser"})));
    std::thread quit([&] { mine.reset(); });
    // The holder writes now and then, each time just before the end's
    // patience would run out.
    bool waited = true;
    for (int k = 1; k <= 4 && waited; ++k) {
        waited = waiting.try_acquire_for(std::chrono::minutes(1));
        clockMilliseconds += DefaultsStore::exitWaitMilliseconds - 1;
        if (k < 4) writeAsAnotherCopy(nlohmann::json{{"theirs", k}}.dump());
        if (k < 4) goOn.release();
    }
    free = true;
    ::close(held);
    goOn.release();
    quit.join();
    EXPECT_TRUE(waited) << "the end gave up";
    EXPECT_EQ(onDisk(), (nlohmann::json{{"theirs", 3}, {"recentFiles", {"/a.ser"}}}));
    EXPECT_EQ(namesIn(file.parent_path()), (std::set<std::string>{"defaults.json", "defaults.json.lock"}));
}

// What the end cannot write (the copy holding the lock is stopped) is kept
// beside the file and told; the next start sees it at once and writes it.
TEST_F(DefaultsStoreTest, ChangesAStoppedCopyHoldsUpAreKeptForTheNextStart) {
    const int held = holdTheLock();
    ASSERT_GE(held, 0);
    auto mine = std::make_unique<DefaultsStore>(file);
    DefaultsStore::Seams seams;
    seams.now = testClock();
    seams.ending = [&] { clockMilliseconds += 500; };  // time passes, the holder never moves
    mine->setSeams(seams);
    int told = 0;
    mine->addNoticeObserver([&] { ++told; });
    EXPECT_TRUE(mine->set("recentFiles", nlohmann::json::array({"/a.ser"})));
    EXPECT_TRUE(mine->update("count", increment));
    EXPECT_TRUE(mine->remove("gone"));
    EXPECT_FALSE(mine->finish());
    const auto notice = mine->takeSaveNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, DefaultsStore::SaveNotice::Kind::kept);
    EXPECT_GE(told, 1);
    const fs::path pending = notice->error;
    EXPECT_EQ(pending.parent_path(), file.parent_path());
    EXPECT_TRUE(pending.filename().string().starts_with("defaults.json.pending-")) << pending;
    EXPECT_EQ(nlohmann::json::parse(readAll(pending)),
              (nlohmann::json{{"recentFiles", {"/a.ser"}}, {"count", 1}, {"gone", nullptr}}));
    EXPECT_FALSE(fs::exists(file)) << "written without the lock";
    mine.reset();
    ::close(held);

    writeAsAnotherCopy(R"({"gone": true, "theirs": 2})");
    DefaultsStore next(file);
    EXPECT_EQ(next.value("recentFiles"), nlohmann::json::array({"/a.ser"}));
    EXPECT_FALSE(next.value("gone"));
    EXPECT_EQ(onDisk(next), (nlohmann::json{{"recentFiles", {"/a.ser"}}, {"count", 1}, {"theirs", 2}}));
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(next.takeSaveNotice());
}

// Whether a copy waits, blocked, for the lock on `lockFile`: the kernel
// lists the waiters of a flock in /proc/locks.
bool someoneWaitsFor(const fs::path& lockFile) {
    struct stat st {};
    if (::stat(lockFile.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// A copy that keeps taking the lock cannot starve one that waits for it:
// once it lets the lock go, the copy that waited is next, however soon the
// first wants it again.
TEST_F(DefaultsStoreTest, ACopyThatKeepsTakingTheLockCannotStarveAnother) {
    DefaultsStore busy(file), waiting(file);
    std::atomic<bool> stop = false, hold = true;
    std::atomic<int> busyWrites = 0, busyWritesAt = -1;
    std::binary_semaphore holding(0), letGo(0);
    DefaultsStore::Seams busySeams;
    busySeams.write = [&](const fs::path& path, std::string_view text) {
        writeFileAtomically(path, text);
        ++busyWrites;
        // The first write holds the lock a while.
        if (hold.exchange(false)) {
            holding.release();
            letGo.acquire();
        }
        // Another change at once: the next turn is wanted as soon as this
        // one ends.
        if (!stop) busy.update("busy", increment);
    };
    busy.setSeams(busySeams);
    DefaultsStore::Seams waitingSeams;
    waitingSeams.write = [&](const fs::path& path, std::string_view text) {
        busyWritesAt = busyWrites.load();
        stop = true;
        writeFileAtomically(path, text);
    };
    waiting.setSeams(waitingSeams);
    busy.update("busy", increment);
    ASSERT_TRUE(holding.try_acquire_for(std::chrono::minutes(1)));  // it holds the lock
    EXPECT_TRUE(waiting.set("mine", 1));
    while (!someoneWaitsFor(lockPath())) std::this_thread::yield();  // the other waits in line
    letGo.release();
    ASSERT_TRUE(waiting.waitUntilWritten(std::chrono::minutes(1)));
    ASSERT_TRUE(busy.waitUntilWritten(std::chrono::minutes(1)));
    EXPECT_EQ(busyWritesAt, 1) << "the busy copy took the lock again first";
    EXPECT_EQ(onDisk(busy)["mine"], 1);
}

// A damaged file that is replaced by good settings after it was judged
// under the lock, before it is moved aside, is not moved: the settings put
// in its place are read.
TEST_F(DefaultsStoreTest, ADamagedFileReplacedBeforeItsMoveIsNotMoved) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{damaged";
    DefaultsStore mine(file);
    bool replaced = false;
    DefaultsStore::Seams seams;
    seams.movingAside = [&] {
        if (std::exchange(replaced, true)) return;
        writeAsAnotherCopy(userSettings);  // the user's settings put back meanwhile
    };
    mine.setSeams(seams);
    EXPECT_EQ(mine.string("appLanguage"), "en");
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(mine.takeNotice());
    EXPECT_EQ(readAll(file), userSettings);
    EXPECT_EQ(namesIn(file.parent_path()), (std::set<std::string>{"defaults.json", "defaults.json.lock"}));
}

// The settings go to the user's own folders only: XDG_CONFIG_HOME, else
// HOME, else the home folder of the password database, never a shared one.
TEST(DefaultsStoreLocation, ConfigHomeElseHomeElseThePasswordDatabase) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    ASSERT_EQ(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
    ASSERT_TRUE(found);
    const std::filesystem::path databaseHome = found->pw_dir;
    ASSERT_TRUE(databaseHome.is_absolute());

    struct Case {
        const char* xdg;   // nullptr: unset
        const char* home;  // nullptr: unset
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"/some/where", "/home/x", "/some/where/ombrix/defaults.json"},
        {nullptr, "/home/x", "/home/x/.config/ombrix/defaults.json"},
        {"relative", "/home/x", "/home/x/.config/ombrix/defaults.json"},
        {nullptr, nullptr, databaseHome / ".config/ombrix/defaults.json"},
        {"", "", databaseHome / ".config/ombrix/defaults.json"},
        {nullptr, "relative", databaseHome / ".config/ombrix/defaults.json"},
    };
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const std::optional<std::string> savedXDG = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    const std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
    auto put = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
        put("XDG_CONFIG_HOME", c.xdg);
        put("HOME", c.home);
        EXPECT_EQ(DefaultsStore::defaultFile(), std::optional<std::filesystem::path>(c.expected));
    }
    put("XDG_CONFIG_HOME", savedXDG ? savedXDG->c_str() : nullptr);
    put("HOME", savedHome ? savedHome->c_str() : nullptr);
}

// Without any folder of the user's own the settings last for the run, and
// the store says so once.
TEST(DefaultsStoreLocation, WithoutAFolderTheSettingsStayInMemory) {
    DefaultsStore memory{std::filesystem::path()};
    EXPECT_FALSE(memory.value("k"));
    memory.set("k", 1);
    memory.update("k", [](const std::optional<nlohmann::json>& stored) { return stored.value_or(0).get<int>() + 1; });
    EXPECT_EQ(memory.number("k"), 2);
    const auto notice = memory.takeNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, DefaultsStore::Notice::Kind::noFolder);
    EXPECT_FALSE(memory.takeNotice());
}

} // namespace
