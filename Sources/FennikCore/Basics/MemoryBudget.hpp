#pragma once
// How much memory a large computation of this process may plan to hold: half
// of the memory it can have, that is of the machine's physical memory or of
// the lowest limit the process runs under (the memory limits of its cgroup
// or of one above it, RLIMIT_AS, RLIMIT_DATA). Read from the system at each
// call.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace fennik {

struct MemoryLimits {
    // Bytes of physical memory; 0 when the system does not tell.
    uint64_t physical = 0;
    // The lowest limit set on the process, bytes; nothing when none is.
    std::optional<uint64_t> process;
};

// The machine's physical memory and this process's limits, as they are now.
MemoryLimits memoryLimits();

// Half of the smaller of the physical memory and the process limit (the
// other one alone when one is unknown; the largest value when both are).
uint64_t memoryBudget(const MemoryLimits& limits);
inline uint64_t memoryBudget() { return memoryBudget(memoryLimits()); }

// The lowest memory limit on the way from the process's cgroup up to the
// root of the mounted hierarchy: memory.max and memory.high in the unified
// (v2) hierarchy, memory.limit_in_bytes in the v1 memory hierarchy, both
// when both are mounted. Nothing when no level sets one ("max") or the
// process is in neither. The files are read below `root`:
// root/proc/self/cgroup, root/proc/self/mountinfo and the mount points
// listed there.
std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& root = "/");

} // namespace fennik
