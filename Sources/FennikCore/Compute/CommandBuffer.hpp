#pragma once
// Command buffers: recorded kernel launches and buffer copies, committed to the
// context's one queue and run by its worker strictly in commit order, or run
// at commit on the committing thread (Lane::committingThread).
//
//   auto cb = ctx.makeCommandBuffer();
//   auto enc = cb->makeComputeEncoder();
//   enc.setBuffer(raw, 0);
//   enc.setBytes(params, 5);
//   ctx.dispatchGrid(enc, "calibrateRaw", width, height);
//   enc.endEncoding();
//   cb->addCompletedHandler([](CommandBuffer&) { ... });
//   cb->commit();
//   cb->waitUntilCompleted();
//
// Inside a command buffer the steps run in the order encoded, and every launch
// sees all writes of the steps before it. A command buffer holds every buffer
// it binds until it has completed, then lets them go.

#include "Compute/Buffer.hpp"
#include "Compute/Kernel.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fennik {

class CommandBuffer;
class CommandQueue;
class ComputeContext;

// Where a command buffer runs.
enum class Lane {
    // On the context's queue: its worker runs the committed command buffers
    // one after another in commit order, each launch spread over the thread
    // pool. The committing thread goes on at once.
    queue,
    // At commit, on the committing thread: commit() returns when the buffer
    // has completed (its handlers ran on that thread), and
    // waitUntilCompleted() then returns at once. The launches' loops run in
    // the task arena of the committing thread: a thread inside an arena of
    // one thread of its own (a frame in flight, see FramesInFlight) runs
    // them all itself. Such buffers are ordered by their commits on that
    // thread only, not with the queue's: a buffer that reads what a queued
    // one writes waits for it first.
    committingThread,
};

// Records kernel launches into a command buffer. Bindings persist from launch
// to launch; each launch takes a copy of them (records included) when it is
// dispatched through ComputeContext::dispatchGrid or dispatchGroups.
class ComputeEncoder {
public:
    ComputeEncoder(ComputeEncoder&&) noexcept = default;
    ComputeEncoder& operator=(ComputeEncoder&&) noexcept = default;

    // Binds `buffer` (from byte `offset` on) to `slot`; replaces a record there.
    void setBuffer(BufferRef buffer, size_t offset, int slot);
    void setBuffer(BufferRef buffer, int slot) { setBuffer(std::move(buffer), 0, slot); }

    // Copies `length` bytes into `slot` as a parameter record; changing the
    // host's record afterwards does not affect launches already dispatched.
    void setBytes(const void* bytes, size_t length, int slot);
    template <class T>
        requires std::is_trivially_copyable_v<T>
    void setBytes(const T& record, int slot) {
        setBytes(&record, sizeof(T), slot);
    }

    // Ends this encoder; further use throws std::logic_error. Optional.
    void endEncoding();

private:
    friend class CommandBuffer;
    friend class ComputeContext;
    explicit ComputeEncoder(CommandBuffer* owner) : owner_(owner) {}

    CommandBuffer* owner_;
    Bindings bindings_;
    bool ended_ = false;
};

// Records byte-range copies between buffers into a command buffer.
class BlitEncoder {
public:
    BlitEncoder(BlitEncoder&&) noexcept = default;
    BlitEncoder& operator=(BlitEncoder&&) noexcept = default;

    // Copies `size` bytes from `source` at `sourceOffset` to `destination` at
    // `destinationOffset` when the command buffer runs. Both ranges must lie
    // inside their buffers (else std::out_of_range, nothing recorded).
    void copy(const BufferRef& source, size_t sourceOffset, const BufferRef& destination, size_t destinationOffset,
              size_t size);

    void endEncoding();

private:
    friend class CommandBuffer;
    explicit BlitEncoder(CommandBuffer* owner) : owner_(owner) {}

    CommandBuffer* owner_;
    bool ended_ = false;
};

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    enum class Status { notEnqueued, committed, completed };

    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    // Encoders may be made until the buffer is committed.
    ComputeEncoder makeComputeEncoder();
    BlitEncoder makeBlitEncoder();

    // Runs `handler` on the queue's worker thread (the committing thread for
    // a buffer of that lane) after the last step of this buffer, handlers in
    // the order added, before waiters are released. A handler must not wait
    // for another command buffer. Only before commit.
    void addCompletedHandler(std::function<void(CommandBuffer&)> handler);

    // Hands the buffer to its queue; command buffers run in the order of their
    // commits, from whatever threads they come. A buffer of the committing
    // thread's lane runs here and has completed on return. Once only.
    void commit();

    Lane lane() const { return queue_ ? Lane::queue : Lane::committingThread; }

    // Blocks until the buffer has completed (its handlers included). Throws
    // std::logic_error when the buffer has not been committed.
    void waitUntilCompleted();

    Status status() const;

    // Start and end of the buffer's execution on the queue, in seconds of the
    // steady clock (see ComputeContext::hostTime); 0 until then.
    double startTime() const;
    double endTime() const;

    // What went wrong inside a step or handler (a step that throws ends the
    // buffer's remaining steps), as thrown, so that a waiter can pass it on
    // as it is (an allocation failure stays std::bad_alloc); null normally.
    std::exception_ptr failure() const;
    // Its text (what()); nothing normally.
    std::optional<std::string> error() const;

private:
    friend class CommandQueue;
    friend class ComputeEncoder;
    friend class BlitEncoder;
    friend class ComputeContext;

    struct Launch {
        const KernelFunction* function;
        GridSize grid;
        Bindings bindings;
    };
    struct Copy {
        BufferRef source;
        size_t sourceOffset;
        BufferRef destination;
        size_t destinationOffset;
        size_t size;
    };
    using Step = std::variant<Launch, Copy>;

    // Without a queue, the buffer runs on the committing thread.
    explicit CommandBuffer(std::shared_ptr<CommandQueue> queue);

    void record(Step step);
    void requireEncoding() const;
    // Called by the queue's worker, or by commit on the committing thread.
    void execute();
    // Completes the buffer without running its steps, with `failure` (its
    // handlers run as after a run). Called by the queue's worker when the
    // run could not be carried out.
    void abandon(std::exception_ptr failure);
    // Runs the handlers and releases the waiters.
    void complete(double start, double end, std::exception_ptr failure);

    std::shared_ptr<CommandQueue> queue_;
    std::vector<Step> steps_;
    std::vector<std::function<void(CommandBuffer&)>> handlers_;

    mutable std::mutex mutex_;
    std::condition_variable completed_;
    Status status_ = Status::notEnqueued;
    double startTime_ = 0;
    double endTime_ = 0;
    std::exception_ptr failure_;
};

using CommandBufferRef = std::shared_ptr<CommandBuffer>;

} // namespace fennik
