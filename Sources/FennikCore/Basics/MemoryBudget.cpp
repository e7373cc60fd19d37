#include "Basics/MemoryBudget.hpp"

#include "Basics/NumberText.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// A path field of /proc/self/mountinfo: blanks, tabs, line breaks and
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

bool listHas(std::string_view commaList, std::string_view item) {
    while (!commaList.empty()) {
        const size_t comma = commaList.find(',');
        if (commaList.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) break;
        commaList.remove_prefix(comma + 1);
    }
    return false;
}

// The limit a cgroup file sets: a number of bytes, or "max" (or no file) for
// none.
std::optional<uint64_t> limitIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string value;
    if (!(in >> value) || value == "max") return std::nullopt;
    const std::optional<int64_t> bytes = parseDecimalInteger(value);
    if (!bytes || *bytes < 0) return std::nullopt;
    return static_cast<uint64_t>(*bytes);
}

// The two hierarchies that can limit memory.
enum class Hierarchy { unified, memory };

// One mount of a cgroup hierarchy: the group at its root and where it is.
struct CgroupMount {
    std::string root, point;
};

// The mounts of `hierarchy` in /proc/self/mountinfo, in their order. A line
// reads "id parent major:minor root point options [optional fields] - type
// source super-options".
std::vector<CgroupMount> cgroupMounts(const std::filesystem::path& mountInfo, Hierarchy hierarchy) {
    std::vector<CgroupMount> mounts;
    std::ifstream in(mountInfo);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(std::move(word));
        const auto dash = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const std::string& options = dash[3];
        if (hierarchy == Hierarchy::unified ? type == "cgroup2" : type == "cgroup" && listHas(options, "memory"))
            mounts.push_back({unescapedMountField(fields[3]), unescapedMountField(fields[4])});
    }
    return mounts;
}

// The process's group in `hierarchy`, from /proc/self/cgroup: the path of
// the line "0::path" (unified), or of the line whose controllers include
// memory (v1); lines read "id:controllers:path".
std::optional<std::string> cgroupOf(const std::filesystem::path& cgroupFile, Hierarchy hierarchy) {
    std::ifstream in(cgroupFile);
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view id(line.data(), first);
        const std::string_view controllers(line.data() + first + 1, second - first - 1);
        const bool match = hierarchy == Hierarchy::unified ? id == "0" && controllers.empty()
                                                           : listHas(controllers, "memory");
        if (match && second + 1 < line.size() && line[second + 1] == '/') return line.substr(second + 1);
    }
    return std::nullopt;
}

// The lowest of `files` in the process's group of `hierarchy` and in every
// group above it that is mounted: the first mount whose root holds the group.
std::optional<uint64_t> hierarchyLimit(const std::filesystem::path& root, Hierarchy hierarchy,
                                       std::initializer_list<const char*> files) {
    const std::optional<std::string> group = cgroupOf(root / "proc/self/cgroup", hierarchy);
    if (!group) return std::nullopt;
    for (const CgroupMount& mount : cgroupMounts(root / "proc/self/mountinfo", hierarchy)) {
        // The group's path below the mount's root group.
        const std::filesystem::path inside = std::filesystem::path(*group).lexically_relative(mount.root);
        if (inside.empty() || *inside.begin() == "..") continue;
        const std::filesystem::path top = root / std::filesystem::path(mount.point).relative_path();
        std::filesystem::path below = inside == "." ? std::filesystem::path() : inside;
        std::optional<uint64_t> limit;
        for (;;) {
            for (const char* file : files) lower(limit, limitIn(top / below / file));
            if (below.empty()) break;
            below = below.parent_path();
        }
        return limit;
    }
    return std::nullopt;
}

// The address space the process maps now: the first figure of
// /proc/self/statm, in pages. 0 when it cannot be read.
uint64_t mappedBytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t pages = 0;
    if (!(in >> pages)) return 0;
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    return pageSize > 0 ? pages * static_cast<uint64_t>(pageSize) : 0;
}

// The threads of the process that are running now.
int64_t runningThreads() {
    std::error_code error;
    int64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

uint64_t saturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

} // namespace

uint64_t AddressSpace::room() const { return saturatingSub(saturatingSub(limit, mapped), threadsToCome); }

uint64_t threadStackBytes() {
    uint64_t bytes = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        size_t size = 0;
        if (::pthread_attr_getstacksize(&attributes, &size) == 0) bytes = std::max<uint64_t>(bytes, size);
        ::pthread_attr_destroy(&attributes);
    }
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    return bytes + static_cast<uint64_t>(std::max(pageSize, 4096L));
}

int threadPoolWidth(const MemoryLimits& limits, int cores, uint64_t perThread) {
    cores = std::max(cores, 1);
    if (!limits.addressSpace || perThread == 0) return cores;
    const uint64_t fit = limits.addressSpace->room() / 8 / perThread;
    return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(cores)));
}

std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& root) {
    std::optional<uint64_t> limit = hierarchyLimit(root, Hierarchy::unified, {"memory.max", "memory.high"});
    lower(limit, hierarchyLimit(root, Hierarchy::memory, {"memory.limit_in_bytes"}));
    return limit;
}

MemoryLimits memoryLimits() {
    MemoryLimits limits;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) limits.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    lower(limits.process, cgroupMemoryLimit());
    lower(limits.process, resourceLimit(RLIMIT_AS));
    lower(limits.process, resourceLimit(RLIMIT_DATA));
    limits.addressSpace = addressSpaceNow();
    return limits;
}

std::optional<AddressSpace> addressSpaceNow() {
    const std::optional<uint64_t> limit = resourceLimit(RLIMIT_AS);
    if (!limit) return std::nullopt;
    // Every thread the pool and the engine may have that is not running yet
    // will map a stack.
    const auto poolWidth =
        static_cast<int64_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    const int64_t toStart = std::max<int64_t>(poolWidth + engineThreadsBesidePool - runningThreads(), 0);
    return AddressSpace{*limit, mappedBytes(), static_cast<uint64_t>(toStart) * threadStackBytes()};
}

namespace {

// The smaller of the physical memory and the process limit (the other one
// alone when one is unknown; the largest value when both are).
uint64_t memoryHeld(const MemoryLimits& limits) {
    uint64_t bytes = limits.physical > 0 ? limits.physical : std::numeric_limits<uint64_t>::max();
    if (limits.process) bytes = std::min(bytes, *limits.process);
    return bytes;
}

} // namespace

uint64_t memoryBudget(const MemoryLimits& limits) {
    uint64_t bytes = memoryHeld(limits);
    if (limits.addressSpace) bytes = std::min(bytes, limits.addressSpace->room());
    return bytes / 2;
}

uint64_t memoryCeiling(const MemoryLimits& limits) {
    if (!limits.addressSpace) return memoryBudget(limits);
    const uint64_t room = limits.addressSpace->room();
    return std::min(memoryHeld(limits) / 2, room - room / 8);
}

std::string gigabytesText(uint64_t bytes, bool roundUp) {
    const int decimals = bytes < 1'000'000'000 ? 2 : 1;
    const double unit = decimals == 2 ? 1e7 : 1e8;
    const double units = static_cast<double>(bytes) / unit;
    return fixedText((roundUp ? std::ceil(units) : std::floor(units)) * unit / 1e9, decimals);
}

} // namespace fennik
