#include "Compute/ComputeContext.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MemoryBudget.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/APKernels.hpp"
#include "Compute/AccumulationKernels.hpp"
#include "Compute/DerotateKernel.hpp"
#include "Compute/FrameKernels.hpp"

#include <malloc.h>
#include <unistd.h>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fennik {

// MARK: CommandQueue

namespace {

// Under an address-space limit every thread takes its stack of it, and every
// thread's own heap arena 64 MB more: the threads share the main heap, and
// the pool keeps as many threads as what is left of the limit allows now
// (see threadPoolWidth), so that a thread it starts later finds room. What
// is left shrinks when a capture is mapped, so the width is taken anew
// before each command buffer runs; threads already running stay.
void fitThreadsToAddressSpace() {
    const std::optional<AddressSpace> space = addressSpaceNow();
    if (!space) return;
    static std::mutex mutex;
    // Never destroyed: the pool may still be at work while the process ends.
    static tbb::global_control* control = nullptr;
    static int width = 0;
    std::lock_guard lock(mutex);
    if (!control) ::mallopt(M_ARENA_MAX, 1);
    MemoryLimits limits;
    limits.addressSpace = space;
    const int fits = threadPoolWidth(limits, tbb::info::default_concurrency(),
                                     tbb::global_control::active_value(tbb::global_control::thread_stack_size) +
                                         static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE)));
    if (control && fits == width) return;
    // The new width holds before the old one is given up.
    auto* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(fits));
    delete std::exchange(control, next);
    width = fits;
}

} // namespace

CommandQueue::CommandQueue() : arena_(std::make_unique<tbb::task_arena>()) {}

std::shared_ptr<CommandQueue> CommandQueue::make() {
    std::shared_ptr<CommandQueue> queue(new CommandQueue());
    queue->arena_->initialize();
    queue->worker_ = std::thread([q = queue.get()] { q->work(); });
    return queue;
}

CommandQueue::~CommandQueue() { shutdown(); }

CommandBufferRef CommandQueue::makeCommandBuffer() {
    return CommandBufferRef(new CommandBuffer(shared_from_this()));
}

void CommandQueue::enqueue(CommandBufferRef buffer) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) throw std::logic_error("commit to a queue that has shut down");
        pending_.push_back(std::move(buffer));
    }
    wake_.notify_one();
}

void CommandQueue::work() {
    for (;;) {
        CommandBufferRef next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        // Whatever goes wrong around a command buffer's run (its steps and
        // handlers keep their own failures) completes it with the failure:
        // its waiters are never left waiting, and the worker goes on with
        // the next one.
        try {
            fitThreadsToAddressSpace();
            arena_->execute([&] { next->execute(); });
        } catch (const std::exception&) {
            next->abandon(std::current_exception());
        } catch (...) {
            next->abandon(std::make_exception_ptr(std::runtime_error("unknown failure in the compute queue")));
        }
    }
}

void CommandQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();  // shut down from a completion handler: the worker ends on its own
    else
        worker_.join();
}

// MARK: ComputeContext

namespace {

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto begin = line.find_first_not_of(" \t", colon + 1);
        if (begin == std::string::npos) continue;
        auto end = line.find_last_not_of(" \t\r");
        return line.substr(begin, end - begin + 1);
    }
    return "CPU";
}

} // namespace

ComputeContext::ComputeContext(KernelLibrary library) : library_(std::move(library)) {
    // The device: the processors the kernel arena may use.
    threadCount_ = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(std::max(tbb::info::default_concurrency(), 0)),
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
    if (threadCount_ < 1) throw FennikError(L("Kein Rechengerät gefunden"));
    deviceName_ = processorName() + " (" + intText(threadCount_) + " Threads)";

    try {
        queue_ = CommandQueue::make();
    } catch (const std::system_error&) {
        throw FennikError(L("Keine Command-Queue"));
    }

    std::set<std::string, std::less<>> seen;
    for (const KernelFunction& k : library_) {
        if (k.name.empty() || !k.run) throw std::invalid_argument("kernel without name or body");
        if (!seen.insert(k.name).second) throw std::invalid_argument("kernel " + k.name + " given twice");
    }
    for (const KernelFunction& k : library_) pipelines_.emplace(k.name, Pipeline{&k});
}

ComputeContext::~ComputeContext() {
    if (queue_) queue_->shutdown();
}

const std::shared_ptr<ComputeContext>& ComputeContext::shared() {
    // Made once and never destroyed: command buffers may still be completing
    // while the process ends.
    static const std::shared_ptr<ComputeContext>* context = [] {
        try {
            fitThreadsToAddressSpace();
            KernelLibrary library = builtinKernels();
            for (const KernelFunction& k : library) {
                bool known = false;
                for (std::string_view name : kernelNames) known = known || name == k.name;
                if (!known) throw std::invalid_argument("kernel " + k.name + " is not one of the engine's kernels");
            }
            auto made = std::make_shared<ComputeContext>(std::move(library));
            // Every kernel of the table must be there, in table order.
            for (std::string_view name : kernelNames) (void)made->pipeline(name);
            return new std::shared_ptr<ComputeContext>(std::move(made));
        } catch (const FennikError& e) {
            std::fprintf(stderr, "Compute init failed: %s\n", e.description().c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Compute init failed: %s\n", e.what());
        }
        std::fflush(stderr);
        std::exit(EXIT_FAILURE);
    }();
    return *context;
}

CommandBufferRef ComputeContext::makeCommandBuffer(Lane lane) const {
    if (lane == Lane::queue) return queue_->makeCommandBuffer();
    return CommandBufferRef(new CommandBuffer(nullptr));
}

const Pipeline& ComputeContext::pipeline(std::string_view name) const {
    auto it = pipelines_.find(name);
    if (it == pipelines_.end()) throw FennikError(L("Kernel %@ fehlt", std::string(name)));
    return it->second;
}

namespace {

uint32_t launchSize(int64_t v) {
    if (v < 0 || v > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("launch size " + intText(v) + " out of range");
    return static_cast<uint32_t>(v);
}

} // namespace

void ComputeContext::encode(ComputeEncoder& encoder, std::string_view name, KernelShape shape, GridSize grid,
                            uint32_t threadsPerGroup) const {
    const Pipeline& p = pipeline(name);
    const KernelFunction& k = *p.function;
    if (encoder.ended_) throw std::logic_error("compute encoder used after endEncoding");
    if (k.shape != shape)
        throw std::logic_error("kernel " + k.name + " launched in the wrong shape");
    if (k.paramSlot >= 0 && encoder.bindings_.bytesLength(k.paramSlot) != k.paramSize)
        throw std::logic_error("kernel " + k.name + ": parameter record missing or of the wrong size");
    CommandBuffer::Launch launch{&k, grid, encoder.bindings_};
    launch.bindings.threadsPerGroup_ = threadsPerGroup;
    if (k.validate) k.validate(launch.bindings, grid);
    encoder.owner_->record(std::move(launch));
}

void ComputeContext::dispatchGrid(ComputeEncoder& encoder, std::string_view name, int64_t width, int64_t height,
                                  int64_t depth) const {
    encode(encoder, name, KernelShape::grid, GridSize{launchSize(width), launchSize(height), launchSize(depth)}, 0);
}

void ComputeContext::dispatchGroups(ComputeEncoder& encoder, std::string_view name, int64_t groupsX,
                                    int64_t groupsY, int64_t threads) const {
    const Pipeline& p = pipeline(name);
    const int64_t perGroup = std::clamp<int64_t>(threads, 1, p.maxTotalThreadsPerThreadgroup);
    encode(encoder, name, KernelShape::groups, GridSize{launchSize(groupsX), launchSize(groupsY), 1},
           static_cast<uint32_t>(perGroup));
}

double ComputeContext::hostTime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

KernelLibrary ComputeContext::builtinKernels() {
    KernelLibrary library;
    // Each kernel family adds its kernels here.
    addFrameKernels(library);
    addAPKernels(library);
    addAccumulationKernels(library);
    addDerotateKernel(library);
    return library;
}

} // namespace fennik
