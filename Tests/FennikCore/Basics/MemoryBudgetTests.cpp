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
    std::ofstream(path) << text;
}

TEST(MemoryBudgetTest, HalfOfTheSmallerOfPhysicalMemoryAndTheProcessLimit) {
    constexpr uint64_t GB = 1'000'000'000;
    EXPECT_EQ(memoryBudget({24 * GB, std::nullopt}), 12 * GB);
    EXPECT_EQ(memoryBudget({24 * GB, 3 * GB}), 3 * GB / 2);
    EXPECT_EQ(memoryBudget({24 * GB, 100 * GB}), 12 * GB);
    EXPECT_EQ(memoryBudget({0, 3 * GB}), 3 * GB / 2);  // physical memory unknown
    EXPECT_EQ(memoryBudget({0, std::nullopt}), std::numeric_limits<uint64_t>::max() / 2);
    // This machine's: some memory, never more than half of it.
    const MemoryLimits here = memoryLimits();
    EXPECT_GT(here.physical, 0u);
    EXPECT_GT(memoryBudget(), 0u);
    EXPECT_LE(memoryBudget(), here.physical / 2);
}

TEST(MemoryBudgetTest, TheLowestMemoryMaxFromTheProcessesCgroupUp) {
    const std::string mounts = "proc /proc proc rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\n";
    struct Case {
        const char* name;
        std::string cgroup;                          // /proc/self/cgroup
        std::string mounts;                          // /proc/self/mounts
        std::map<std::string, std::string> maxima;  // cgroup folder → memory.max
        std::optional<uint64_t> limit;
    };
    const std::vector<Case> cases{
        {"no limit anywhere", "0::/user.slice/app.scope\n", mounts,
         {{"user.slice", "max\n"}, {"user.slice/app.scope", "max\n"}}, std::nullopt},
        {"its own", "0::/user.slice/app.scope\n", mounts,
         {{"user.slice", "max\n"}, {"user.slice/app.scope", "3000000000\n"}}, 3'000'000'000},
        {"a parent's, lower", "0::/user.slice/app.scope\n", mounts,
         {{"user.slice", "2000000000\n"}, {"user.slice/app.scope", "3000000000\n"}}, 2'000'000'000},
        {"a parent's below max", "0::/a/b/c\n", mounts, {{"a", "5000000000\n"}, {"a/b/c", "max\n"}}, 5'000'000'000},
        {"the namespace's root", "0::/\n", mounts, {{"", "4000000000\n"}}, 4'000'000'000},
        {"a v1 hierarchy only", "4:memory:/app\n",
         "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n", {{"app", "3000000000\n"}}, std::nullopt},
        {"no cgroup2 mounted", "0::/app\n", "proc /proc proc rw 0 0\n", {{"app", "3000000000\n"}}, std::nullopt},
        {"a mount point with a blank", "0::/app\n", "cgroup2 /sys/fs/my\\040cgroup cgroup2 rw 0 0\n",
         {{"app", "3000000000\n"}}, 3'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        writeText(root / "proc/self/cgroup", c.cgroup);
        writeText(root / "proc/self/mounts", c.mounts);
        const fs::path hierarchy =
            root.path() / (c.mounts.find("my\\040cgroup") != std::string::npos ? "sys/fs/my cgroup" : "sys/fs/cgroup");
        for (const auto& [folder, value] : c.maxima) writeText(hierarchy / folder / "memory.max", value);
        EXPECT_EQ(cgroupMemoryMax(root.path()), c.limit);
    }
}

} // namespace
