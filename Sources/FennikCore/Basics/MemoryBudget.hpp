#pragma once
// How much memory a large computation of this process may plan to hold: half
// of the memory it can have, that is of the machine's physical memory or of
// the lowest limit the process runs under (the memory limits of its cgroup
// or of one above it, RLIMIT_AS, RLIMIT_DATA). Under an address-space limit
// (RLIMIT_AS) everything the process maps counts against it, the mapped
// capture and the stacks of its threads included: there the budget is half
// of what is left of the limit. Read from the system at each call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace fennik {

// An address-space limit and what of it is taken, bytes.
struct AddressSpace {
    // RLIMIT_AS.
    uint64_t limit = 0;
    // The address space the process maps now: its files (a capture's
    // mapping), libraries, heaps and the stacks of its running threads.
    uint64_t mapped = 0;
    // The stacks of the threads still to start: the thread pool's and the
    // engine's own threads that are not running yet.
    uint64_t threadsToCome = 0;

    // What is left of the limit (0 when nothing is).
    uint64_t room() const;
};

struct MemoryLimits {
    // Bytes of physical memory; 0 when the system does not tell.
    uint64_t physical = 0;
    // The lowest limit set on the process, bytes; nothing when none is.
    std::optional<uint64_t> process;
    // The address-space limit with what is taken of it; nothing when the
    // process has none.
    std::optional<AddressSpace> addressSpace;
};

// The machine's physical memory and this process's limits, as they are now.
MemoryLimits memoryLimits();

// The address-space limit and what is taken of it now; nothing when the
// process has none. (The part of memoryLimits that changes as the process
// maps files and starts threads, cheap to read again.)
std::optional<AddressSpace> addressSpaceNow();

// Half of the smaller of the physical memory and the process limit (the
// other one alone when one is unknown; the largest value when both are),
// and under an address-space limit at most half of what is left of it.
uint64_t memoryBudget(const MemoryLimits& limits);
inline uint64_t memoryBudget() { return memoryBudget(memoryLimits()); }

// The most a computation may hold in all before it is refused: the budget,
// except under an address-space limit, where an allocation fails exactly
// when what is left of the limit runs out: there seven eighths of what is
// left (the eighth for what no estimate counts, such as the heap's own
// bookkeeping), within half of the other limits.
uint64_t memoryCeiling(const MemoryLimits& limits);
inline uint64_t memoryCeiling() { return memoryCeiling(memoryLimits()); }

// Bytes as gigabytes with one decimal (two below one gigabyte), rounded up
// for a need and down for what is available, so that a need above what is
// available never reads as the same figure.
std::string gigabytesText(uint64_t bytes, bool roundUp);

// The most address space one thread's stack takes: the larger of the thread
// pool's stack size and the default for other threads, with a guard page.
uint64_t threadStackBytes();

// The threads the engine runs at most beside the workers of its pool: the
// thread that runs a pass, the compute queue's worker, the read-ahead
// threads of a pass's frame loaders and the analysis stash's filler.
inline constexpr int engineThreadsBesidePool = 6;

// How many threads a pool of `cores` threads may have under `limits`: all
// of them without an address-space limit; under one, as many stacks of
// `perThread` bytes as fit an eighth of what is left of it (at least one),
// so that the work keeps the rest.
int threadPoolWidth(const MemoryLimits& limits, int cores, uint64_t perThread);

// The lowest memory limit on the way from the process's cgroup up to the
// root of the mounted hierarchy: memory.max and memory.high in the unified
// (v2) hierarchy, memory.limit_in_bytes in the v1 memory hierarchy, both
// when both are mounted. Nothing when no level sets one ("max") or the
// process is in neither. The files are read below `root`:
// root/proc/self/cgroup, root/proc/self/mountinfo and the mount points
// listed there.
std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& root = "/");

} // namespace fennik
