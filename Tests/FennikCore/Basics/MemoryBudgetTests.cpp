/*
 * Checks how much memory the program may use, from a MemoryLimits of physical memory, an optional
 * process limit and an optional address-space limit. memoryBudget and memoryCeiling turn such
 * limits into byte counts, threadPoolWidth into a number of threads, and gigabytesText into
 * figures for a message. cgroupMemoryLimit reads a fake /proc/self and cgroup tree written under a
 * temporary root. Most cases build the limits by hand; only a few bounds are checked against this
 * machine.
 */
#include "Basics/MemoryBudget.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace fennik;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed and flushed at the end of the statement, before
    // the code under test reads the file.
    std::ofstream(path) << text;
}

TEST(MemoryBudgetTest, HalfOfTheSmallerOfPhysicalMemoryAndTheProcessLimit) {
    constexpr uint64_t GB = 1'000'000'000;
    EXPECT_EQ(memoryBudget({24 * GB, std::nullopt, std::nullopt}), 12 * GB);
    EXPECT_EQ(memoryBudget({24 * GB, 3 * GB, std::nullopt}), 3 * GB / 2);
    EXPECT_EQ(memoryBudget({24 * GB, 100 * GB, std::nullopt}), 12 * GB);
    // A physical size of 0 counts as unknown: 3 GB alone gives 1.5 GB, and with nothing known the
    // budget is half of the largest uint64_t.
    EXPECT_EQ(memoryBudget({0, 3 * GB, std::nullopt}), 3 * GB / 2);  // physical memory unknown
    EXPECT_EQ(memoryBudget({0, std::nullopt, std::nullopt}), std::numeric_limits<uint64_t>::max() / 2);
    // This machine's: some memory, never more than half of it.
    const MemoryLimits here = memoryLimits();
    // The real machine's figures vary, so only their bounds are checked.
    EXPECT_GT(here.physical, 0u);
    EXPECT_GT(memoryBudget(), 0u);
    EXPECT_LE(memoryBudget(), here.physical / 2);
}

TEST(MemoryBudgetTest, UnderAnAddressSpaceLimitHalfOfWhatIsLeftOfIt) {
    constexpr uint64_t MB = 1'000'000, GB = 1000 * MB;
    struct Case {
        const char* name;
        MemoryLimits limits;
        uint64_t budget;
        int poolWidth;  // of 16 cores, 4 MB a stack
    };
    // Under an address-space limit, the budget is half of the limit less what is mapped and the
    // stacks still to start: (1500 − 1000 − 100) / 2 = 200 MB. It is never more than half the
    // process limit (300 MB gives 150) or half of physical memory (the wide limit gives 12 GB).
    // Mapping past the limit gives 0, not a wrapped value. The expected pool widths fall with what
    // is left: 500 MB gives 15, 400 MB 12, and 50 MB or less 1.
    const std::vector<Case> cases{
        {"no address-space limit", {24 * GB, 2 * GB, std::nullopt}, 1 * GB, 16},
        // 1.5 GB with a 1 GB capture mapped: half of the 0.5 GB left.
        {"a capture mapped", {24 * GB, 1500 * MB, AddressSpace{1500 * MB, 1000 * MB, 0}}, 250 * MB, 15},
        {"threads still to start", {24 * GB, 1500 * MB, AddressSpace{1500 * MB, 1000 * MB, 100 * MB}}, 200 * MB, 12},
        {"a lower cgroup limit", {24 * GB, 300 * MB, AddressSpace{1500 * MB, 1000 * MB, 0}}, 150 * MB, 15},
        {"little left", {24 * GB, 1100 * MB, AddressSpace{1100 * MB, 1050 * MB, 0}}, 25 * MB, 1},
        {"mapped beyond the limit", {24 * GB, 1 * GB, AddressSpace{1 * GB, 1200 * MB, 50 * MB}}, 0, 1},
        {"a wide limit", {24 * GB, 200 * GB, AddressSpace{200 * GB, 2 * GB, 0}}, 12 * GB, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memoryBudget(c.limits), c.budget);
        EXPECT_EQ(threadPoolWidth(c.limits, 16, 4 * MB), c.poolWidth);
    }
    // Zero cores still yields one thread.
    EXPECT_EQ(threadPoolWidth({24 * GB, std::nullopt, std::nullopt}, 0, 4 * MB), 1);
}

TEST(MemoryBudgetTest, UnderAnAddressSpaceLimitAPassMayHoldSevenEighthsOfWhatIsLeft) {
    constexpr uint64_t MB = 1'000'000, GB = 1000 * MB;
    // Without one the ceiling is the budget.
    EXPECT_EQ(memoryCeiling({24 * GB, 2 * GB, std::nullopt}), 1 * GB);
    // 1.3 GB with 1.06 GB mapped and 16 MB of stacks to come: 224 MB left.
    EXPECT_EQ(memoryCeiling({24 * GB, 1300 * MB, AddressSpace{1300 * MB, 1060 * MB, 16 * MB}}), 196 * MB);
    // Within half of a lower cgroup limit, and nothing when nothing is left.
    EXPECT_EQ(memoryCeiling({24 * GB, 300 * MB, AddressSpace{1500 * MB, 1000 * MB, 0}}), 150 * MB);
    EXPECT_EQ(memoryCeiling({24 * GB, 1 * GB, AddressSpace{1 * GB, 1200 * MB, 50 * MB}}), 0u);
    // The figures of a refusal: two decimals below a gigabyte.
    EXPECT_EQ(gigabytesText(186 * MB, true), "0.19");
    EXPECT_EQ(gigabytesText(164 * MB, false), "0.16");
    EXPECT_EQ(gigabytesText(4150 * MB, true), "4.2");
    EXPECT_EQ(gigabytesText(3000 * MB, false), "3.0");
}

TEST(MemoryBudgetTest, TheLowestCgroupLimitFromTheProcessesGroupUp) {
    // The mounts of a unified hierarchy, of a v1 memory hierarchy beside
    // other v1 controllers, and of both.
    const std::string v2 = "22 1 0:21 / /proc rw - proc proc rw\n"
                           "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1 = "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                           "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                           "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    const std::string hybrid = v1 + "40 31 0:37 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
    // Lines are hierarchy id, controllers and group path. The memory hierarchy puts the process at
    // /app/run, while "0::" is its unified-hierarchy group.
    const std::string v1Groups = "5:cpu,cpuacct:/app\n4:memory:/app/run\n0::/app\n";
    struct Case {
        const char* name;
        std::string cgroup;                         // /proc/self/cgroup
        std::string mountinfo;                      // /proc/self/mountinfo
        std::map<std::string, std::string> files;  // below the root: contents
        std::optional<uint64_t> limit;
    };
    // The expected limit is the lowest memory.max or memory.high of the process's group and each
    // parent up to the mount. "max", a missing file or text that is no number sets nothing, so
    // with no number left there is no limit.
    const std::vector<Case> cases{
        // The unified hierarchy: memory.max and memory.high of each level.
        {"no limit anywhere", "0::/user.slice/app.scope\n", v2,
         {{"sys/fs/cgroup/user.slice/memory.max", "max\n"}, {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.high", "max\n"}},
         std::nullopt},
        {"its own", "0::/user.slice/app.scope\n", v2,
         {{"sys/fs/cgroup/user.slice/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.max", "3000000000\n"}},
         3'000'000'000},
        {"a parent's, lower", "0::/user.slice/app.scope\n", v2,
         {{"sys/fs/cgroup/user.slice/memory.max", "2000000000\n"},
          {"sys/fs/cgroup/user.slice/app.scope/memory.max", "3000000000\n"}},
         2'000'000'000},
        {"a parent's below max", "0::/a/b/c\n", v2,
         {{"sys/fs/cgroup/a/memory.max", "5000000000\n"}, {"sys/fs/cgroup/a/b/c/memory.max", "max\n"}},
         5'000'000'000},
        {"memory.high below memory.max", "0::/app\n", v2,
         {{"sys/fs/cgroup/app/memory.max", "3000000000\n"}, {"sys/fs/cgroup/app/memory.high", "2500000000\n"}},
         2'500'000'000},
        {"a parent's memory.high", "0::/a/b\n", v2,
         {{"sys/fs/cgroup/a/memory.high", "1500000000\n"}, {"sys/fs/cgroup/a/b/memory.max", "3000000000\n"}},
         1'500'000'000},
        {"the namespace's root", "0::/\n", v2, {{"sys/fs/cgroup/memory.max", "4000000000\n"}}, 4'000'000'000},
        {"no files at all", "0::/app\n", v2, {}, std::nullopt},
        {"a file that is no number", "0::/app\n", v2, {{"sys/fs/cgroup/app/memory.max", "lots\n"}}, std::nullopt},
        {"no cgroup2 mounted", "0::/app\n", "22 1 0:21 / /proc rw - proc proc rw\n",
         {{"sys/fs/cgroup/app/memory.max", "3000000000\n"}}, std::nullopt},
        {"a mount point with a blank", "0::/app\n", "30 22 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/my cgroup/app/memory.max", "3000000000\n"}}, 3'000'000'000},
        // The v1 memory hierarchy: memory.limit_in_bytes of each level, the
        // other controllers' groups and files aside.
        {"v1: its own", v1Groups, v1,
         {{"sys/fs/cgroup/memory/app/run/memory.limit_in_bytes", "3221225472\n"},
          {"sys/fs/cgroup/memory/app/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/cpu,cpuacct/app/memory.limit_in_bytes", "1000\n"}},
         3'221'225'472},
        {"v1: a parent's, lower", v1Groups, v1,
         {{"sys/fs/cgroup/memory/app/run/memory.limit_in_bytes", "3221225472\n"},
          {"sys/fs/cgroup/memory/app/memory.limit_in_bytes", "2147483648\n"}},
         2'147'483'648},
        {"v1: the hierarchy's root", "4:memory:/\n", v1,
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "8000000000\n"}}, 8'000'000'000},
        {"v1: no memory line", "5:cpu,cpuacct:/app\n", v1,
         {{"sys/fs/cgroup/memory/app/memory.limit_in_bytes", "3000000000\n"}}, std::nullopt},
        {"v1: memory not mounted", v1Groups, "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"sys/fs/cgroup/cpu/app/run/memory.limit_in_bytes", "3000000000\n"}}, std::nullopt},
        // A container's view: the mount shows the container's own group at
        // its root.
        {"v1: a mount of the group itself", "4:memory:/docker/abc\n",
         "35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "2000000000\n"}}, 2'000'000'000},
        {"v1: a group outside the mount", "4:memory:/other\n",
         "35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "2000000000\n"}}, std::nullopt},
        // Both mounted: the smallest limit of either.
        {"hybrid: v1 lower", v1Groups, hybrid,
         {{"sys/fs/cgroup/memory/app/run/memory.limit_in_bytes", "2000000000\n"},
          {"sys/fs/cgroup/unified/app/memory.max", "3000000000\n"}},
         2'000'000'000},
        {"hybrid: v2 lower", v1Groups, hybrid,
         {{"sys/fs/cgroup/memory/app/run/memory.limit_in_bytes", "2000000000\n"},
          {"sys/fs/cgroup/unified/app/memory.high", "1000000000\n"}},
         1'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary root per case keeps one case's files from being read in the next.
        TempDir root;
        writeText(root / "proc/self/cgroup", c.cgroup);
        writeText(root / "proc/self/mountinfo", c.mountinfo);
        for (const auto& [file, text] : c.files) writeText(root / file, text);
        // Absolute paths from the fake mountinfo, such as /sys/fs/cgroup, are resolved below this
        // root, matching the relative paths the cases write.
        EXPECT_EQ(cgroupMemoryLimit(root.path()), c.limit);
    }
}

} // namespace
