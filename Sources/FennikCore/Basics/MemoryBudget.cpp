#include "Basics/MemoryBudget.hpp"

#include "Basics/NumberText.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace fennik {

namespace {

void lower(std::optional<uint64_t>& limit, std::optional<uint64_t> other) {
    if (other) limit = limit ? std::min(*limit, *other) : *other;
}

std::optional<uint64_t> resourceLimit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// A path field of /proc/self/mounts: blanks, tabs, line breaks and
// backslashes in it are written as \ and three octal digits.
std::string unescapedMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The limit a memory.max file sets: a number of bytes, or "max" for none.
std::optional<uint64_t> memoryMaxIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string value;
    if (!(in >> value) || value == "max") return std::nullopt;
    const std::optional<int64_t> bytes = parseDecimalInteger(value);
    if (!bytes || *bytes < 0) return std::nullopt;
    return static_cast<uint64_t>(*bytes);
}

} // namespace

std::optional<uint64_t> cgroupMemoryMax(const std::filesystem::path& root) {
    // The process's place in the unified hierarchy: the line "0::/path".
    std::string group;
    {
        std::ifstream in(root / "proc/self/cgroup");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("0::", 0) == 0) {
                group = line.substr(3);
                break;
            }
    }
    if (group.empty() || group.front() != '/') return std::nullopt;

    // Where that hierarchy is mounted.
    std::optional<std::string> mountPoint;
    {
        std::ifstream in(root / "proc/self/mounts");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string device, point, type;
            if (fields >> device >> point >> type && type == "cgroup2") {
                mountPoint = unescapedMountField(point);
                break;
            }
        }
    }
    if (!mountPoint) return std::nullopt;

    // Every level up to the hierarchy's root limits the process.
    const std::filesystem::path top = root / std::filesystem::path(*mountPoint).relative_path();
    std::filesystem::path below = std::filesystem::path(group).relative_path();
    std::optional<uint64_t> limit;
    for (;;) {
        lower(limit, memoryMaxIn(top / below / "memory.max"));
        if (below.empty()) break;
        below = below.parent_path();
    }
    return limit;
}

MemoryLimits memoryLimits() {
    MemoryLimits limits;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) limits.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    lower(limits.process, cgroupMemoryMax());
    lower(limits.process, resourceLimit(RLIMIT_AS));
    lower(limits.process, resourceLimit(RLIMIT_DATA));
    return limits;
}

uint64_t memoryBudget(const MemoryLimits& limits) {
    uint64_t bytes = limits.physical > 0 ? limits.physical : std::numeric_limits<uint64_t>::max();
    if (limits.process) bytes = std::min(bytes, *limits.process);
    return bytes / 2;
}

} // namespace fennik
