#pragma once
// The engine's one compute context, carried by the CPU: buffers in host memory,
// one queue whose worker runs committed command buffers strictly in commit
// order, and the kernels by name. Kernel launches of the queue run on the
// oneTBB thread pool inside a task arena of their own, so a thread that waits
// for the queue never picks up kernel work. Command buffers of the committing
// thread's lane (Lane::committingThread) run at commit on that thread instead:
// a frame in flight runs its whole work on its own thread that way.
//
// The process-wide instance (shared()) holds the engine's kernels; tests may
// make contexts of their own with other kernels.

#include "Compute/Buffer.hpp"
#include "Compute/CommandBuffer.hpp"
#include "Compute/Kernel.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <tbb/task_arena.h>

namespace fennik {

// The engine's kernels, in the order their pipelines are made.
inline constexpr std::array<std::string_view, 11> kernelNames = {
    "calibrateRaw", "unpackFrame", "binImage",  "laplacianSq",      "loadFrame",    "apQuality",
    "apSearch",     "apRefine",    "derotate",  "accumulateGlobal", "accumulateAP",
};

// A kernel ready to launch, with the launch limits of the device.
struct Pipeline {
    const KernelFunction* function = nullptr;
    // Group launches ask for up to this many threads per group.
    uint32_t maxTotalThreadsPerThreadgroup = 1024;
    uint32_t threadExecutionWidth = 32;
};

// The one queue of a context: a worker thread that runs committed command
// buffers one after another in the order of their commits.
class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    // Throws std::system_error when the worker thread cannot be started.
    static std::shared_ptr<CommandQueue> make();
    ~CommandQueue();

    CommandBufferRef makeCommandBuffer();

    // Runs what has been committed, then ends the worker; later commits throw
    // std::logic_error. The context does this when it goes away.
    void shutdown();

private:
    friend class CommandBuffer;
    CommandQueue();
    void enqueue(CommandBufferRef buffer);
    void work();

    std::unique_ptr<tbb::task_arena> arena_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CommandBufferRef> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

class ComputeContext {
public:
    // The process-wide context with the engine's kernels, made at the first
    // call from any thread (once). When it cannot be made, the program writes
    // "Compute init failed: " and the error's description to the standard error
    // stream and ends with a non-zero status.
    static const std::shared_ptr<ComputeContext>& shared();

    // The engine's kernels (every family registers itself here).
    static KernelLibrary builtinKernels();

    // A context holding `library`. Throws FennikError "Kein Rechengerät
    // gefunden" without processors, "Keine Command-Queue" when the queue's
    // worker cannot start, std::invalid_argument for a library with an empty
    // or repeated name.
    explicit ComputeContext(KernelLibrary library);
    ~ComputeContext();

    ComputeContext(const ComputeContext&) = delete;
    ComputeContext& operator=(const ComputeContext&) = delete;

    // The processor's model name and its thread count, e.g. "AMD EPYC (8 Threads)".
    const std::string& deviceName() const { return deviceName_; }
    // Threads the kernel arena uses.
    int threadCount() const { return threadCount_; }

    CommandQueue& queue() const { return *queue_; }
    // A new command buffer on `lane`: the queue, or the thread that commits it.
    CommandBufferRef makeCommandBuffer(Lane lane = Lane::queue) const;

    // The kernels by name.
    const std::map<std::string, Pipeline, std::less<>>& pipelines() const { return pipelines_; }
    // The named kernel; throws FennikError "Kernel %@ fehlt" when it has none.
    const Pipeline& pipeline(std::string_view name) const;

    // Encodes one launch of the named per-element kernel over a width × height
    // × depth grid with the encoder's current bindings. Throws FennikError
    // "Kernel %@ fehlt" for a name without kernel; std::logic_error for a group
    // kernel, a missing or wrongly sized parameter record, or an encoder that
    // has ended; std::invalid_argument for a size outside 0 … 2³² − 1 or
    // buffers too small for the launch.
    void dispatchGrid(ComputeEncoder& encoder, std::string_view name, int64_t width, int64_t height,
                      int64_t depth = 1) const;

    // Encodes one launch of the named group kernel over groupsX × groupsY
    // groups of min(threads, the maximum per group) threads (at least one).
    // Errors as for dispatchGrid.
    void dispatchGroups(ComputeEncoder& encoder, std::string_view name, int64_t groupsX, int64_t groupsY,
                        int64_t threads) const;

    // Seconds of the steady clock, the clock of the command buffers' times.
    static double hostTime();

private:
    void encode(ComputeEncoder& encoder, std::string_view name, KernelShape shape, GridSize grid,
                uint32_t threadsPerGroup) const;

    KernelLibrary library_;
    std::map<std::string, Pipeline, std::less<>> pipelines_;
    std::shared_ptr<CommandQueue> queue_;
    std::string deviceName_;
    int threadCount_ = 0;
};

} // namespace fennik
