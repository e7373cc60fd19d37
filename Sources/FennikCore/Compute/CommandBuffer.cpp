/*
 * Records buffer copies and other steps into a command buffer, then runs them in order, either on
 * the committing thread or on its queue's worker. Encoders check slots, offsets and copy ranges
 * before anything is stored, and once commit moves the status past notEnqueued every further
 * change throws. Running stops at the first failing step; complete then releases the steps, stores
 * the times and the failure, runs each completion handler, and only after that marks the buffer
 * completed and wakes its waiters.
 */
#include "Compute/CommandBuffer.hpp"

#include "Compute/ComputeContext.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace fennik {

// MARK: Bindings

void Bindings::setBuffer(BufferRef buffer, size_t offset, int slot) {
    if (slot < 0 || slot >= maxSlots) throw std::out_of_range("binding slot " + std::to_string(slot));
    // An offset equal to the length is accepted, as an empty view at the buffer's end; a null
    // buffer skips the check.
    if (buffer && offset > buffer->length()) throw std::out_of_range("binding offset beyond the buffer's end");
    // A slot holds either a buffer or a byte record, never both, so each setter clears the other
    // kind.
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.buffer = std::move(buffer);
    s.offset = offset;
    s.record.reset();
    s.recordLength = 0;
}

void Bindings::setBytes(const void* bytes, size_t length, int slot) {
    if (slot < 0 || slot >= maxSlots) throw std::out_of_range("binding slot " + std::to_string(slot));
    // The record is rounded up to whole max_align_t elements so its bytes are aligned for any
    // scalar; where that type is 16 bytes, 20 bytes take 2 elements (32 bytes), and length 0 gives
    // an empty record.
    auto record = std::make_shared<std::vector<std::max_align_t>>((length + sizeof(std::max_align_t) - 1) /
                                                                  sizeof(std::max_align_t));
    if (length > 0) std::memcpy(record->data(), bytes, length);
    Slot& s = slots_[static_cast<size_t>(slot)];
    s.buffer.reset();
    s.offset = 0;
    s.record = std::move(record);
    s.recordLength = length;
}

// MARK: Encoders

void ComputeEncoder::setBuffer(BufferRef buffer, size_t offset, int slot) {
    if (ended_) throw std::logic_error("compute encoder used after endEncoding");
    bindings_.setBuffer(std::move(buffer), offset, slot);
}

void ComputeEncoder::setBytes(const void* bytes, size_t length, int slot) {
    if (ended_) throw std::logic_error("compute encoder used after endEncoding");
    bindings_.setBytes(bytes, length, slot);
}

void ComputeEncoder::endEncoding() {
    ended_ = true;
    // Replacing the bindings drops the buffers this encoder held.
    bindings_ = Bindings();
}

void BlitEncoder::copy(const BufferRef& source, size_t sourceOffset, const BufferRef& destination,
                       size_t destinationOffset, size_t size) {
    if (ended_) throw std::logic_error("blit encoder used after endEncoding");
    if (!source || !destination) throw std::invalid_argument("copy without a buffer");
    // Comparing size with length − offset only after offset ≤ length avoids the overflow of offset
    // + size: offset 8 with size SIZE_MAX would wrap past a 16-byte buffer.
    auto fits = [](size_t offset, size_t size, size_t length) { return offset <= length && size <= length - offset; };
    if (!fits(sourceOffset, size, source->length()) || !fits(destinationOffset, size, destination->length()))
        throw std::out_of_range("copy range outside its buffer");
    // record checks the status again, so a copy encoded after commit throws here.
    owner_->record(CommandBuffer::Copy{source, sourceOffset, destination, destinationOffset, size});
}

void BlitEncoder::endEncoding() { ended_ = true; }

// MARK: CommandBuffer

CommandBuffer::CommandBuffer(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}

CommandBuffer::~CommandBuffer() = default;

void CommandBuffer::requireEncoding() const {
    std::lock_guard lock(mutex_);
    if (status_ != Status::notEnqueued) throw std::logic_error("command buffer changed after commit");
}

ComputeEncoder CommandBuffer::makeComputeEncoder() {
    requireEncoding();
    return ComputeEncoder(this);
}

BlitEncoder CommandBuffer::makeBlitEncoder() {
    requireEncoding();
    return BlitEncoder(this);
}

void CommandBuffer::record(Step step) {
    requireEncoding();
    steps_.push_back(std::move(step));
}

void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
    requireEncoding();
    // An empty handler is dropped instead of failing when called.
    if (handler) handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
    {
        std::lock_guard lock(mutex_);
        // The status changes under the lock before enqueueing, so a second commit throws even when
        // it comes from another thread.
        if (status_ != Status::notEnqueued) throw std::logic_error("command buffer committed twice");
        status_ = Status::committed;
    }
    // The queue's worker runs execute later; commit returns without waiting.
    if (queue_) {
        queue_->enqueue(shared_from_this());
        return;
    }
    // The committing thread's lane: the steps and handlers keep their own
    // failures, as on the queue's worker; whatever else goes wrong completes
    // the buffer with it.
    try {
        execute();
    } catch (const std::exception&) {
        abandon(std::current_exception());
    } catch (...) {
        abandon(std::make_exception_ptr(std::runtime_error("unknown failure in a command buffer")));
    }
}

void CommandBuffer::waitUntilCompleted() {
    std::unique_lock lock(mutex_);
    if (status_ == Status::notEnqueued) throw std::logic_error("waiting for a command buffer that was not committed");
    // Waiting on a buffer that was never committed throws, since it would otherwise block forever.
    completed_.wait(lock, [&] { return status_ == Status::completed; });
}

CommandBuffer::Status CommandBuffer::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

double CommandBuffer::startTime() const {
    std::lock_guard lock(mutex_);
    return startTime_;
}

double CommandBuffer::endTime() const {
    std::lock_guard lock(mutex_);
    return endTime_;
}

std::optional<std::string> CommandBuffer::error() const {
    const std::exception_ptr thrown = failure();
    if (!thrown) return std::nullopt;
    // Every failure kept is a standard exception (see execute).
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::exception_ptr CommandBuffer::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void CommandBuffer::execute() {
    const double start = ComputeContext::hostTime();
    std::exception_ptr failure;
    for (Step& step : steps_) {
        try {
            if (auto* launch = std::get_if<Launch>(&step)) {
                launch->function->run(launch->bindings, launch->grid);
            } else {
                auto& c = std::get<Copy>(step);
                // memmove rather than memcpy, because source and destination may be the same
                // buffer with overlapping ranges.
                if (c.size > 0)
                    std::memmove(static_cast<std::byte*>(c.destination->contents()) + c.destinationOffset,
                                 static_cast<const std::byte*>(c.source->contents()) + c.sourceOffset, c.size);
            }
        } catch (const std::exception&) {
            failure = std::current_exception();
            // Later steps are skipped after a failure, but complete still runs so waiters and
            // handlers are not left hanging.
            break;
        } catch (...) {
            failure = std::make_exception_ptr(std::runtime_error("unknown failure in a command buffer step"));
            break;
        }
    }
    complete(start, ComputeContext::hostTime(), std::move(failure));
}

void CommandBuffer::abandon(std::exception_ptr failure) {
    // A buffer that has already completed keeps its times and failure.
    if (status() == Status::completed) return;
    const double now = ComputeContext::hostTime();
    complete(now, now, std::move(failure));
}

void CommandBuffer::complete(double start, double end, std::exception_ptr failure) {
    // The buffers bound to the steps are no longer needed.
    steps_.clear();
    // Freeing the storage releases the bound buffers before the handlers run.
    steps_.shrink_to_fit();
    {
        std::lock_guard lock(mutex_);
        startTime_ = start;
        endTime_ = end;
        failure_ = std::move(failure);
    }
    for (auto& handler : handlers_) {
        try {
            handler(*this);
        } catch (const std::exception&) {
            std::lock_guard lock(mutex_);
            // The first failure wins: a step's failure is kept over a handler's.
            if (!failure_) failure_ = std::current_exception();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::make_exception_ptr(std::runtime_error("unknown failure in a completion handler"));
        }
    }
    // Clearing releases whatever the handlers captured.
    handlers_.clear();
    {
        std::lock_guard lock(mutex_);
        // The status becomes completed only after every handler has run, so waitUntilCompleted
        // returns after their effects.
        status_ = Status::completed;
    }
    completed_.notify_all();
}

} // namespace fennik
