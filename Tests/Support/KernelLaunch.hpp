#pragma once
// One kernel launch of the engine's compute context in a test: bind buffers
// and a record, launch, commit and wait.
//
//   KernelLaunch k;
//   k.buffer(0, frame).buffer(1, out).record(2, params);
//   k.grid("accumulateGlobal", w, h);   // or k.groups("apSearch", shifts, points)
//   EXPECT_FALSE(k.run());             // the command buffer's error, if any

#include "Compute/Buffer.hpp"
#include "Compute/ComputeContext.hpp"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennik::test {

// A buffer holding a copy of the values.
template <class T>
BufferRef bufferOf(const std::vector<T>& values) {
    return Buffer::make(std::span<const T>(values));
}

// The buffer's contents as values of T.
template <class T>
std::vector<T> valuesOf(const BufferRef& buffer) {
    std::vector<T> v(buffer->count<T>());
    if (!v.empty()) std::memcpy(v.data(), buffer->contents(), v.size() * sizeof(T));
    return v;
}

class KernelLaunch {
public:
    KernelLaunch() : ctx_(ComputeContext::shared()), cb_(ctx_->makeCommandBuffer()), enc_(cb_->makeComputeEncoder()) {}

    KernelLaunch& buffer(int slot, BufferRef b) {
        enc_.setBuffer(std::move(b), slot);
        return *this;
    }
    template <class P>
    KernelLaunch& record(int slot, const P& p) {
        enc_.setBytes(p, slot);
        return *this;
    }
    // Encodes a launch with the bindings so far (several launches may follow
    // one another); errors of encoding are thrown.
    KernelLaunch& grid(std::string_view name, int64_t w, int64_t h, int64_t d = 1) {
        ctx_->dispatchGrid(enc_, name, w, h, d);
        return *this;
    }
    KernelLaunch& groups(std::string_view name, int64_t x, int64_t y, int64_t threads = 256) {
        ctx_->dispatchGroups(enc_, name, x, y, threads);
        return *this;
    }
    // Commits, waits and returns the command buffer's error (nothing normally).
    std::optional<std::string> run() {
        enc_.endEncoding();
        cb_->commit();
        cb_->waitUntilCompleted();
        return cb_->error();
    }

private:
    std::shared_ptr<ComputeContext> ctx_;
    CommandBufferRef cb_;
    ComputeEncoder enc_;
};

} // namespace fennik::test
