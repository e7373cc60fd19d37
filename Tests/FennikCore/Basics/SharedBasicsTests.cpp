/*
 * Tests the shared basic helpers against expected results built in memory or in a TempDir. The
 * atomic file writer gets the most checks: replacing a file, failing without leaving anything
 * behind, following symbolic links, keeping mode and owner, handling names at the file system's
 * length limit and sweeping away stale temporaries. POSIX calls inspect inodes, modes, owners and
 * locks for these checks. The rest covers locale-independent number text, overflow-checked
 * arithmetic, UTF-8 header text and excerpts, JSON nesting depth, rank selection, ASCII
 * lowercasing and error descriptions.
 */
#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/RankedValues.hpp"
#include "Basics/Text.hpp"
#include "Basics/Version.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <locale>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fennik;
using fennik::test::TempDir;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// nothing is inserted from its buffer.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFileTest, WritesReplacesAndCleansUp) {
    TempDir dir;
    auto path = dir / "result.fits";
    writeFileAtomically(path, std::string_view("first"));
    EXPECT_EQ(readAll(path), "first");
    writeFileAtomically(path, std::string_view("second, longer"));
    EXPECT_EQ(readAll(path), "second, longer");
    // Only the target may remain in the folder, so neither write left a temporary beside it.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicFileTest, FailureKeepsTheOldFileAndNamesThePath) {
    TempDir dir;
    // The parent folder does not exist, so the write cannot even start; the error text must still
    // carry the file's name.
    auto missing = dir / "no-such-folder" / "x.png";
    try {
        writeFileAtomically(missing, std::string_view("x"));
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("x.png"), std::string::npos);
    }
    // A folder in the way of the target: the rename fails, nothing is left.
    auto blocked = dir / "blocked";
    // A non-empty folder stands at the target path, so renaming the finished temporary onto it
    // fails; one entry afterwards means the temporary was removed and only the folder is left.
    std::filesystem::create_directories(blocked / "inside");
    EXPECT_THROW(writeFileAtomically(blocked, std::string_view("x")), std::system_error);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// A target that is a symbolic link is written through to the link's final
// target, beside which the temporary file lives; every link stays a link.
TEST(AtomicFileTest, ALinkIsWrittenThroughToItsFinalTarget) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        // A target beginning with '@' is absolute: it is resolved against the test folder when the
        // link is made.
        std::vector<std::pair<std::string, std::string>> links;  // name in "work" → what it points to
        fs::path target;                                         // relative to the folder
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"absolute link into another folder", {{"defaults.json", "@/dotfiles/ombrix.json"}}, "dotfiles/ombrix.json", true},
        {"relative links in a chain",
         {{"session.qvsession", "next.qvsession"}, {"next.qvsession", "../dotfiles/kept.qvsession"}},
         "dotfiles/kept.qvsession", true},
        {"a link to a file not there yet", {{"new.qvpreset", "../dotfiles/new.qvpreset"}}, "dotfiles/new.qvpreset",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "dotfiles");
        if (c.targetExists) std::ofstream(dir.path() / c.target) << "old";
        for (const auto& [name, to] : c.links) {
            // For '@' targets the two leading characters "@/" are dropped and the rest is joined
            // to the test folder; any other target is stored as written, relative to work.
            fs::create_symlink(to[0] == '@' ? (dir.path() / to.substr(2)).string() : to, dir / "work" / name);
        }
        // The write goes through the first link of the list, which is where any chain starts.
        const fs::path written = dir / "work" / c.links.front().first;
        writeFileAtomically(written, std::string_view("new"));
        for (const auto& [name, to] : c.links) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "work" / name)));
        EXPECT_EQ(readAll(written), "new");
        EXPECT_EQ(readAll(dir.path() / c.target), "new");
        // Only the final target remains in dotfiles, so the temporary lived beside it and was
        // renamed there. A temporary in work would have replaced the link with a plain file.
        EXPECT_EQ(namesIn(dir / "dotfiles"), std::set<std::string>{c.target.filename()});
        // The count in work equals the number of links: every link survived and nothing was added.
        EXPECT_EQ(namesIn(dir / "work").size(), c.links.size());
    }
    // A link that leads to itself is an error, and stays.
    TempDir dir;
    // A link pointing at itself cannot be resolved; the write must throw and leave the link as it
    // was.
    fs::create_symlink("loop", dir / "loop");
    EXPECT_THROW(writeFileAtomically(dir / "loop", std::string_view("x")), std::system_error);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "loop")));
}

// A file that is replaced keeps its permissions and its owner (the suite runs
// as root, which may give any owner); a new file gets the ordinary ones.
TEST(AtomicFileTest, AReplacedFileKeepsItsModeAndOwner) {
    namespace fs = std::filesystem;
    TempDir dir;
    // Changing the owner needs root, so the owner half of each case only runs as root; otherwise
    // the file keeps the test user's ids and must still keep them.
    const bool root = ::geteuid() == 0;
    constexpr uid_t nobody = 65534;
    // Read-only 0444 is among the modes; it is still replaced, because the new inode shows the
    // file was swapped in rather than opened for writing.
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0444), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        const fs::path path = dir / ("kept" + std::to_string(mode));
        std::ofstream(path) << "old";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        writeFileAtomically(path, std::string_view("new"));
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(readAll(path), "new");
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
    }
    const fs::path fresh = dir / "fresh";
    writeFileAtomically(fresh, std::string_view("new"));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // umask can only be read by setting it, so 022 is set briefly and the previous mask restored
    // at once. A new file must get 0666 without the mask's bits, e.g. 0644 under 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// Names up to the file system's limit are written under exactly that name:
// the temporary's name is the one cut short, never within a character.
TEST(AtomicFileTest, NamesUpToTheFileSystemsLimitAreWritten) {
    namespace fs = std::filesystem;
    TempDir dir;
    // The longest single name the test folder's file system allows; the name shapes below need at
    // least 20 bytes.
    const size_t limit = static_cast<size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
    ASSERT_GE(limit, 20u);
    std::string twoByte;
    while (twoByte.size() + 2 <= limit) twoByte += "\xC3\xA9";  // é
    // For a limit of 255: 241 'a's, the four-byte character at bytes 241 to 244, then 10 'b's,
    // exactly 255 bytes.
    std::string fourByte(limit - 14, 'a');
    fourByte += "\xF0\x9F\x8C\x95";  // a moon, across the point where the stem is cut
    fourByte += std::string(limit - fourByte.size(), 'b');
    // Names 11 and 8 bytes short of the limit, one exactly at it with an extension, and the two
    // multibyte names, each at most the limit.
    for (const std::string& name : {std::string(limit - 11, 'r'), std::string(limit - 12, 'r') + ".fit",
                                    std::string(limit - 5, 'j') + ".fits", twoByte + "x", fourByte}) {
        SCOPED_TRACE(name.size());
        ASSERT_LE(name.size(), limit);
        // The stem plus six more characters must fit within the limit. Decoding must leave the
        // stem unchanged, which shows it is valid UTF-8 and no multibyte character was split by
        // the cut.
        const std::string stem = atomicTemporaryStem(name, limit);
        EXPECT_LE(stem.size() + 6, limit);
        EXPECT_EQ(decodeUTF8Lossy(stem), stem);
        writeFileAtomically(dir / name, std::string_view("result"));
        EXPECT_EQ(readAll(dir / name), "result");
        // The target is the only entry left, so the temporary was renamed or removed.
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{name});
        fs::remove(dir / name);
    }
    // A name that is itself too long fails with its own error.
    try {
        // One byte over the limit: the error must be filename_too_long, and the check afterwards
        // shows nothing was created.
        writeFileAtomically(dir / std::string(limit + 1, 'x'), std::string_view("x"));
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::filename_too_long);
    }
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A write removes the temporaries interrupted writes of the same file left:
// only its own name pattern (the program's tag, then six letters), only in
// its folder, only regular files with one name, of the writing user, older
// than a minute, that no writer holds and no record lock guards. A user's
// file of a like shape stays.
TEST(AtomicFileTest, StaleTemporariesOfTheSameFileAreRemoved) {
    namespace fs = std::filesystem;
    TempDir dir;
    fs::create_directories(dir / "sub");
    // The prefix every temporary of defaults.json starts with at a limit of 255; a temporary is
    // this stem plus six letters or digits.
    const std::string stem = atomicTemporaryStem("defaults.json", 255);
    // 249 + 6 = 255 bytes, a name at the limit, so its stem is cut shorter than the full name.
    const std::string longName = std::string(249, 'c') + ".qvcal";  // 255 bytes
    const std::string longStem = atomicTemporaryStem(longName, 255);
    enum class Kind { file, folder, link, held, recordLocked, twoNames, anotherUsers };
    struct Case {
        fs::path name;  // in the folder
        Kind kind;
        bool old;
        bool removed;
    };
    // Only the first three cases are removed: each has its file's stem and exactly six letters or
    // digits, is an old regular file and is free. Every other case differs from them in one
    // respect. It is too new, flock-held, record-locked, hard-linked twice or owned by another
    // user. Or it has another file's stem, five or seven characters, a hyphen, a stem missing its
    // first character, or is a folder, a link or inside sub.
    const std::vector<Case> cases = {
        {stem + "AbC123", Kind::file, true, true},
        {stem + "zz9900", Kind::file, true, true},
        {longStem + "Xy12Z9", Kind::file, true, true},
        {stem + "Fresh1", Kind::file, false, false},
        {stem + "Held12", Kind::held, true, false},
        {stem + "Lockf1", Kind::recordLocked, true, false},
        {stem + "Twice1", Kind::twoNames, true, false},
        {stem + "Other1", Kind::anotherUsers, true, false},
        {atomicTemporaryStem("other.json", 255) + "AbC123", Kind::file, true, false},
        {stem + "AbC12", Kind::file, true, false},
        {stem + "AbC1234", Kind::file, true, false},
        {stem + "AbC-12", Kind::file, true, false},
        {stem.substr(1) + "AbC123", Kind::file, true, false},
        {stem + "Dir123", Kind::folder, true, false},
        {stem + "Lnk123", Kind::link, true, false},
        {"sub/" + stem + "AbC123", Kind::file, true, false},
        // The user's own files of the shape temporaries once had.
        {".defaults.json.tmp-backup", Kind::file, true, false},
        {".defaults.json.tmp-AbC123", Kind::file, true, false},
    };
    // Older than the sweep's age limit by a full minute, so the age test cannot be decided by a
    // few seconds either way.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::seconds(staleTemporarySeconds + 60);
    std::vector<int> held;
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        // Only root can hand a file to another user, so this case is skipped otherwise, both here
        // and in the check below.
        if (c.kind == Kind::anotherUsers && ::geteuid() != 0) continue;  // only root can make one
        switch (c.kind) {
        case Kind::folder: fs::create_directory(path); break;
        case Kind::link: fs::create_symlink(dir / "sub", path); break;
        default: std::ofstream(path) << "left over"; break;
        }
        // Links are not backdated, since last_write_time would follow the link and change the sub
        // folder instead.
        if (c.old && c.kind != Kind::link) fs::last_write_time(path, longAgo);
        if (c.kind == Kind::held) {
            // The descriptor stays open with an exclusive flock until the end of the test, like a
            // writer still busy with the file.
            held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        }
        if (c.kind == Kind::recordLocked) {
            // lockf needs a writable descriptor; F_TLOCK takes the lock without waiting, and
            // length 0 from offset 0 covers the whole file.
            held.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(::lockf(held.back(), F_TLOCK, 0), 0);
        }
        // A second name in sub raises the file's link count to two.
        if (c.kind == Kind::twoNames) fs::create_hard_link(path, dir / "sub" / "kept-by-the-user");
        if (c.kind == Kind::anotherUsers) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
    }
    // Each write sweeps only its own file's temporaries in its own folder, so the long name's
    // write is the one that must remove the longStem case.
    writeFileAtomically(dir / "defaults.json", std::string_view("{}"));
    writeFileAtomically(dir / longName, std::string_view("cal"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == Kind::anotherUsers && ::geteuid() != 0) continue;
        // symlink_status makes a leftover link count by itself, not by the folder it points to.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
    }
    EXPECT_EQ(readAll(dir / "defaults.json"), "{}");
    // A write's own temporary is gone after it, whatever the sweep keeps.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(stem)) continue;
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; })) << name;
    }
    // Closing the descriptors releases the flock and lockf locks.
    for (int fd : held) ::close(fd);
}

TEST(NumberTextTest, FullStopWhateverTheLocale) {
    // A locale with a decimal comma, where one is installed.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The returned text may be overwritten by the next setlocale call, so it is copied before
    // switching.
    std::string saved = previous ? previous : "C";
    // Under this locale the C library writes a decimal comma, so full stops below show the
    // functions ignore the C locale; if it is missing, the checks run under the current locale.
    bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(fixedText(3.14159, 2), "3.14");
    // -0.001 rounds to zero at two places and comes out without a minus sign.
    EXPECT_EQ(fixedText(-0.001, 2), "0.00");
    // 2.5 at no places gives 2, what rounding halves to even gives; 1234567.25 at one place
    // likewise gives .2, since .25 is exact in binary.
    EXPECT_EQ(fixedText(2.5, 0), "2");
    EXPECT_EQ(fixedText(1234567.25, 1), "1234567.2");
    // A float gets the shortest text that reads back as that float, not the longer digits of its
    // value as a double.
    EXPECT_EQ(shortestText(0.12f), "0.12");
    EXPECT_EQ(shortestText(0.1), "0.1");
    EXPECT_EQ(shortestText(1e39), "1e+39");
    EXPECT_EQ(intText(-42), "-42");
    EXPECT_EQ(fixedText(std::nan(""), 1), "nan");
    EXPECT_EQ(fixedText(-INFINITY, 1), "-inf");
    EXPECT_EQ(parseDouble("2.75"), 2.75);
    EXPECT_EQ(parseDouble("+1e3"), 1000.0);
    // Only a full-stop decimal parses, with no leading space, and an empty text gives no value.
    EXPECT_FALSE(parseDouble("2,75"));
    EXPECT_FALSE(parseDouble(" 2"));
    EXPECT_FALSE(parseDouble(""));
    EXPECT_EQ(parseInt("-17"), -17);
    EXPECT_FALSE(parseInt("3.5"));
    // Twenty nines exceed the int64 range, so no value is given.
    EXPECT_FALSE(parseInt("99999999999999999999"));
    std::setlocale(LC_ALL, saved.c_str());
    if (!german) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; checked under the current locale";
}

TEST(CheckedSizeTest, Overflow) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    // checkedMul refuses a negative factor as well as an overflow.
    EXPECT_EQ(checkedMul(6, 7), 42);
    EXPECT_FALSE(checkedMul(big, 2));
    EXPECT_FALSE(checkedMul(-1, 2));
    // 2 × (2^31 − 1)² lies just below 2^63 and fits; with 3 in place of 2 the product overflows.
    EXPECT_EQ(checkedProduct({2, 0x7fffffff, 0x7fffffff}), int64_t{2} * 0x7fffffff * 0x7fffffff);
    EXPECT_FALSE(checkedProduct({3, 0x7fffffff, 0x7fffffff}));
    EXPECT_FALSE(checkedAdd(big, 1));
    // The first two arguments summed must not pass the third: 10 + 5 = 15 fits, 10 + 6 = 16 does
    // not. An overflowing sum or a negative first argument fails.
    EXPECT_TRUE(rangeFits(10, 5, 15));
    EXPECT_FALSE(rangeFits(10, 6, 15));
    EXPECT_FALSE(rangeFits(big, big, big));
    EXPECT_FALSE(rangeFits(-1, 1, 15));
}

TEST(TextTest, HeaderFields) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // Header text is cut at the first NUL and trimmed of spaces and tabs at both ends, but a
    // trailing newline stays. Each invalid byte becomes one U+FFFD replacement character, so the
    // two-byte overlong form gives two and the three-byte surrogate gives three.
    const Case cases[] = {
        {std::string("  LUCAM \0garbage", 16), "LUCAM"},
        {"\tZWO ASI\t", "ZWO ASI"},
        {"line\n", "line\n"},
        {"K\xC3\xB6nig", "K\xC3\xB6nig"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xC3", "cut \xEF\xBF\xBD"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(headerText(c.bytes), c.expected) << c.bytes;
}

TEST(TextTest, ExcerptsAreShortWholeCharactersAndMarkedWhereCut) {
    const std::string ae = "\xC3\xA4"; // ä, two bytes
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    // The limit counts characters, not bytes: nine 'a's and the two-byte ä fill ten, three ä's cut
    // at two keep whole characters, and a limit of 0 leaves only the ellipsis. An invalid byte is
    // replaced without causing a cut.
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven cha" + ellipsis},
        {std::string(9, 'a') + ae + "b", 10, std::string(9, 'a') + ae + ellipsis},
        {ae + ae + ae, 2, ae + ae + ellipsis},
        {"bad \xFF", 10, "bad \xEF\xBF\xBD"},
        {"", 5, ""},
        {"abc", 0, ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.expected) << c.text;

    // A huge text: only its start is decoded, and the cut is marked.
    const std::string huge(16u << 20, 'x');
    const std::string cut = excerpt(huge);
    EXPECT_EQ(cut, std::string(kExcerptCharacters, 'x') + ellipsis);
}

TEST(JSONDepthTest, CountsOpenContainersOutsideStrings) {
    // The depth counts brackets and braces outside JSON strings, honouring backslash escapes: the
    // escaped quote keeps the third string open to its end. An unterminated string hides
    // everything after it. The three stray closers in "]]]{" do not lower the depth its brace
    // reaches.
    const std::pair<std::string, size_t> cases[] = {
        {"1", 0},
        {"{}", 1},
        {"[[], {}]", 2},
        {R"({"a": [{"b": [1]}]})", 4},
        {R"(["[[[", "\\", "\"[[["])", 1},
        {R"({"unterminated: [[[[)", 1},
        {"]]]{", 1},
        {std::string(100, '[') + std::string(100, ']'), 100},
    };
    for (const auto& [text, depth] : cases) EXPECT_EQ(jsonNestingDepth(text), depth) << text;

}

// The two ranks give what a full sort puts there, in the order asked for,
// with repeated values and ranks at the ends or equal.
TEST(RankedValuesTest, TheValuesAFullSortPutsAtTheRanks) {
    std::vector<float> values;
    // (k · 7919) mod 211 takes only 211 values, so each repeats about five times over the 1001
    // entries, in a scrambled order; halving keeps them exact floats.
    for (int k = 0; k < 1001; ++k) values.push_back(static_cast<float>((k * 7919) % 211) * 0.5f);
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // Rank pairs in both orders, equal pairs, and pairs at the two ends, 0 and 1000.
    const std::pair<size_t, size_t> ranks[] = {{0, 1000}, {1000, 0}, {500, 500}, {2, 999}, {998, 3}, {0, 0}, {1000, 1000}};
    for (const auto& [a, b] : ranks) {
        // Each call gets a fresh copy, so any reordering by one call cannot affect the next.
        std::vector<float> shuffled = values;
        const auto [first, second] = valuesAtRanks(shuffled, a, b);
        EXPECT_EQ(first, sorted[a]) << a << ", " << b;
        EXPECT_EQ(second, sorted[b]) << a << ", " << b;
    }
}

TEST(TextTest, ASCIILowercasingLeavesEveryOtherByte) {
    EXPECT_EQ(asciiLowercased("Saturn_2026.SER"), "saturn_2026.ser");
    // Only A to Z change. The bytes of a multibyte character are kept, and so are '@', '[', '`'
    // and '{', which sit just outside the letter ranges.
    EXPECT_EQ(asciiLowercased("\xC3\x84RGER @[]`{}"), "\xC3\x84rger @[]`{}");
}

TEST(ErrorDescriptionTest, AnAllocationFailureReadsAsOutOfMemory) {
    const std::vector<std::pair<std::string, std::string>> texts{{"de", "Zu wenig Arbeitsspeicher"},
                                                                 {"en", "Not enough memory"}};
    for (const auto& [language, text] : texts) {
        // The description of an allocation failure follows the appLanguage setting in the shared
        // DefaultsStore; the setting is removed after the loop so later tests see none.
        DefaultsStore::shared().set("appLanguage", language);
        EXPECT_EQ(errorDescription(std::make_exception_ptr(std::bad_alloc())), text);
        EXPECT_EQ(errorDescription(std::make_exception_ptr(std::bad_array_new_length())), text);
    }
    DefaultsStore::shared().remove("appLanguage");
    // Every other failure keeps its own text.
    EXPECT_EQ(errorDescription(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    // A thrown value that is not an exception gives "?".
    EXPECT_EQ(errorDescription(std::make_exception_ptr(42)), "?");
}

TEST(VersionTest, Text) {
    EXPECT_STREQ(ombrixVersion, "0.2.0");
}

} // namespace
