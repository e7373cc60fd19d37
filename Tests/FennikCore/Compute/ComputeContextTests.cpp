/*
 * Exercises the compute context with a private library of small test kernels. Each test makes a
 * command buffer and records steps into it through compute encoders and blit encoders. A compute
 * step binds buffers and a parameter record to slots, then dispatches a kernel by name as a grid
 * or as groups. The test then commits the buffer, waits for it, and reads the result buffers back
 * on the host. The fixture sets the app language to German for every test, and the expected error
 * text depends on it.
 */
#include "Compute/ComputeContext.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace fennik;

namespace {

// Parameter record of the "append", "store", "threads" and "fail" kernels; its 4-byte size is what
// a dispatch compares a bound record against.
struct IdParams {
    uint32_t id;
};

// Extent of the "count" kernel, so that it can skip positions outside the grid and can form a flat
// index.
struct GridParams {
    uint32_t width, height, depth;
};

// Test kernels:
//  "append" (1 group): log[count++] = id (slot 0 log, slot 1 counter, slot 2 record)
//  "count" (grid): hits[(z·h + y)·w + x] += 1 atomically, slot 0 hits, slot 1 record
//  "store" (grid): out[x] = id (slot 0 out, slot 1 record)
//  "threads" (groups): seen[g] = threadsPerGroup; ids[g] = this thread (slot 0, slot 1, slot 2 record)
//  "fail" (grid): throws
KernelLibrary testKernels() {
    KernelLibrary lib;
    // The number after the name matches the record slot given for each kernel in the list above: 2
    // here, 1 for "count" and "store", 0 for "fail".
    lib.push_back(groupKernel<IdParams>("append", 2, [](uint32_t, uint32_t, const IdParams& p, const Bindings& b) {
        uint32_t* log = b.buffer<uint32_t>(0);
        uint32_t* n = b.buffer<uint32_t>(1);
        // The increment is not atomic, so the count stays exact only while no two launches of this
        // kernel overlap. The commit-order test checks exactly that.
        log[(*n)++] = p.id;
    }));
    lib.push_back(gridKernel<GridParams>(
        "count", 1, [](uint32_t x, uint32_t y, uint32_t z, const GridParams& p, const Bindings& b) {
            // Positions beyond the asked extent leave the hit buffer untouched, so each cell can
            // end at exactly 1.
            if (x >= p.width || y >= p.height || z >= p.depth) return;
            // The index widens z before multiplying. For w=7, h=3 and (x,y,z)=(2,1,0) it gives
            // (0·3+1)·7+2 = 9. The atomic add makes an element visited twice show up as 2 instead
            // of being lost to a race.
            std::atomic_ref<uint32_t>(b.buffer<uint32_t>(0)[(static_cast<size_t>(z) * p.height + y) * p.width + x])
                .fetch_add(1);
        }));
    lib.push_back(gridKernel<IdParams>("store", 1, [](uint32_t x, uint32_t, uint32_t, const IdParams& p,
                                                      const Bindings& b) { b.buffer<uint32_t>(0)[x] = p.id; }));
    // Each group writes the thread count it was launched with and the identity of the thread that
    // ran it. The clamp test and both thread tests read these back.
    lib.push_back(groupKernel<IdParams>("threads", 2, [](uint32_t gx, uint32_t, const IdParams&, const Bindings& b) {
        b.buffer<uint32_t>(0)[gx] = b.threadsPerGroup();
        b.buffer<std::thread::id>(1)[gx] = std::this_thread::get_id();
    }));
    // Always throws, so a test can see how a failing step affects the rest of its buffer.
    lib.push_back(gridKernel<IdParams>("fail", 0, [](uint32_t, uint32_t, uint32_t, const IdParams&, const Bindings&) {
        throw std::runtime_error("kernel failed");
    }));
    return lib;
}

class ComputeContextTest : public ::testing::Test {
protected:
    // The language setting makes the missing-kernel message in the misuse test come out in German.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    // Removing the setting keeps the German language from leaking into tests outside this fixture.
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // Each test gets a fresh context built from the test kernels, so kernels launched here run
    // only through this instance.
    ComputeContext ctx{testKernels()};
};

TEST_F(ComputeContextTest, BuffersStartZeroedOrAsCopies) {
    {
        // A megabyte is filled with 0xAB and then released before the loop. Any new buffer that
        // got this memory back without clearing it would fail the zero check below.
        auto dirty = Buffer::make(1 << 20);
        std::memset(dirty->contents(), 0xAB, dirty->length());
    }
    // Small buffers come from the heap, large ones are mapped zero pages.
    for (size_t length : {size_t(0), size_t(1), size_t(100), (size_t(1) << 20) - 1, size_t(1) << 20,
                          (size_t(3) << 20) + 5}) {
        auto b = Buffer::make(length);
        // Even a length of zero must give a non-null, aligned pointer.
        ASSERT_NE(b->contents(), nullptr);
        EXPECT_EQ(b->length(), length);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->contents()) % Buffer::alignment, 0u);
        const auto* bytes = b->contents<uint8_t>();
        EXPECT_TRUE(std::all_of(bytes, bytes + length, [](uint8_t v) { return v == 0; })) << length;
    }
    std::vector<float> values = {1.5f, -2.0f, 3.25f};
    auto copy = Buffer::make(std::span<const float>(values));
    // Changing the source after the span was copied shows that the buffer holds its own copy. The
    // count is 12 bytes / 4 = 3 floats.
    values[0] = 99;
    ASSERT_EQ(copy->count<float>(), 3u);
    EXPECT_EQ(copy->contents<float>()[0], 1.5f);
    EXPECT_EQ(copy->contents<float>()[2], 3.25f);
}

TEST_F(ComputeContextTest, GridLaunchRunsEveryElementOnce) {
    struct Case {
        int64_t w, h, d;
    };
    // The cases include flat extents of 40000 and 5000 and zero-width or zero-height grids, which
    // must launch nothing.
    for (Case c : std::vector<Case>{{1, 1, 1}, {7, 3, 1}, {33, 17, 2}, {65, 1, 5}, {40000, 2, 1}, {1, 5000, 1},
                                   {0, 4, 1}, {3, 0, 1}}) {
        const size_t n = static_cast<size_t>(c.w * c.h * c.d);
        // A buffer of at least one element lets an empty grid be checked: its only cell must still
        // be 0.
        auto hits = Buffer::make(std::max<size_t>(n, 1) * sizeof(uint32_t));
        auto cb = ctx.makeCommandBuffer();
        auto enc = cb->makeComputeEncoder();
        enc.setBuffer(hits, 0);
        enc.setBytes(GridParams{uint32_t(c.w), uint32_t(c.h), uint32_t(c.d)}, 1);
        ctx.dispatchGrid(enc, "count", c.w, c.h, c.d);
        enc.endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        const uint32_t* h = hits->contents<uint32_t>();
        size_t wrong = 0;
        // Counts the cells not hit exactly once, so both missed and repeated elements fail.
        for (size_t i = 0; i < n; ++i) wrong += h[i] != 1;
        EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h << "x" << c.d;
        if (n == 0) {
            EXPECT_EQ(h[0], 0u);
        }
    }
}

TEST_F(ComputeContextTest, GroupLaunchClampsThreadsAndCoversGroups) {
    struct Case {
        int64_t asked;
        uint32_t expected;
    };
    // The asked threads per group are clamped into 1...1024. 5000 becomes 1024, and 0 becomes 1.
    for (Case c : std::vector<Case>{{256, 256}, {1024, 1024}, {5000, 1024}, {0, 1}}) {
        auto seen = Buffer::make(40 * sizeof(uint32_t));
        auto ids = Buffer::make(40 * sizeof(std::thread::id));
        auto cb = ctx.makeCommandBuffer();
        auto enc = cb->makeComputeEncoder();
        enc.setBuffer(seen, 0);
        enc.setBuffer(ids, 1);
        enc.setBytes(IdParams{0}, 2);
        // Forty groups, each recording the thread count it actually got. The buffer is committed
        // without calling endEncoding.
        ctx.dispatchGroups(enc, "threads", 40, 1, c.asked);
        cb->commit();
        cb->waitUntilCompleted();
        for (int g = 0; g < 40; ++g) EXPECT_EQ(seen->contents<uint32_t>()[g], c.expected) << c.asked;
    }
    // The pipeline's limit is the same 1024 the clamp uses.
    EXPECT_EQ(ctx.pipeline("threads").maxTotalThreadsPerThreadgroup, 1024u);
}

TEST_F(ComputeContextTest, CommandBuffersRunInCommitOrderFromManyThreads) {
    constexpr int threads = 6;
    constexpr int perThread = 40;
    // 6 threads × 40 = 240 launches, each appending its id to this log.
    auto log = Buffer::make(threads * perThread * sizeof(uint32_t));
    auto counter = Buffer::make(sizeof(uint32_t));
    std::mutex commitLock;
    std::vector<uint32_t> commitOrder;
    std::vector<CommandBufferRef> all(threads * perThread);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const uint32_t id = uint32_t(t * perThread + i);
                auto cb = ctx.makeCommandBuffer();
                auto enc = cb->makeComputeEncoder();
                enc.setBuffer(log, 0);
                enc.setBuffer(counter, 1);
                enc.setBytes(IdParams{id}, 2);
                ctx.dispatchGroups(enc, "append", 1, 1, 1);
                enc.endEncoding();
                // Holding the lock across commit and push_back makes commitOrder the exact order
                // in which commits reached the context.
                std::lock_guard lock(commitLock);
                cb->commit();
                commitOrder.push_back(id);
                // References are kept so every buffer can be waited on after the workers join.
                all[id] = cb;
            }
        });
    }
    for (auto& w : workers) w.join();
    for (auto& cb : all) cb->waitUntilCompleted();
    // A total of 240 shows that no two appends overlapped; the log must then equal the commit
    // order.
    ASSERT_EQ(counter->contents<uint32_t>()[0], uint32_t(threads * perThread));
    std::vector<uint32_t> executed(log->contents<uint32_t>(), log->contents<uint32_t>() + threads * perThread);
    EXPECT_EQ(executed, commitOrder);
}

TEST_F(ComputeContextTest, StepsRunInOrderWithRecordsCopiedAtEncoding) {
    auto a = Buffer::make(4 * sizeof(uint32_t));
    auto b = Buffer::make(4 * sizeof(uint32_t));
    auto c = Buffer::make(4 * sizeof(uint32_t));
    auto cb = ctx.makeCommandBuffer();
    {
        auto enc = cb->makeComputeEncoder();
        IdParams p{7};
        enc.setBuffer(a, 0);
        enc.setBytes(p, 1);
        // Writes 7 into all four words of a.
        ctx.dispatchGrid(enc, "store", 4, 1);
        p.id = 9;  // does not reach the launch above
        enc.endEncoding();
    }
    {
        auto blit = cb->makeBlitEncoder();
        blit.copy(a, 0, b, 0, a->length());
        // Offset 4 plus length 16 reaches byte 20 of a 16-byte buffer, so the copy is refused at
        // encoding and nothing is added.
        EXPECT_THROW(blit.copy(a, 4, b, 0, a->length()), std::out_of_range);
        blit.endEncoding();
    }
    {
        auto enc = cb->makeComputeEncoder();
        enc.setBuffer(a, 0);
        enc.setBytes(IdParams{5}, 1);
        ctx.dispatchGrid(enc, "store", 2, 1);  // overwrites a[0..1] after the copy
        enc.endEncoding();
    }
    {
        auto blit = cb->makeBlitEncoder();
        // This last blit is left without endEncoding, yet the commit below still runs it.
        blit.copy(a, 0, c, 0, a->length());
    }
    std::vector<int> handlerOrder;
    // Handlers run in the order they were added, after every step.
    cb->addCompletedHandler([&](CommandBuffer&) { handlerOrder.push_back(1); });
    cb->addCompletedHandler([&](CommandBuffer& done) {
        handlerOrder.push_back(2);
        EXPECT_EQ(c->contents<uint32_t>()[0], 5u);  // after the last step
        EXPECT_GT(done.endTime(), 0.0);
    });
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBuffer::Status::completed);
    EXPECT_EQ(handlerOrder, (std::vector<int>{1, 2}));
    EXPECT_EQ(std::vector<uint32_t>(b->contents<uint32_t>(), b->contents<uint32_t>() + 4),
              (std::vector<uint32_t>{7, 7, 7, 7}));
    EXPECT_EQ(std::vector<uint32_t>(c->contents<uint32_t>(), c->contents<uint32_t>() + 4),
              (std::vector<uint32_t>{5, 5, 7, 7}));
    // Start and end times are host times, positive and no later than the current host time.
    EXPECT_LE(cb->startTime(), cb->endTime());
    EXPECT_GT(cb->startTime(), 0.0);
    EXPECT_LE(cb->endTime(), ComputeContext::hostTime());
    EXPECT_FALSE(cb->error());
}

TEST_F(ComputeContextTest, CommandBufferHoldsItsBuffersUntilCompleted) {
    auto out = Buffer::make(16);
    std::weak_ptr<Buffer> weak = out;
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    // After the move, the command buffer holds the only reference to the buffer.
    enc.setBuffer(std::move(out), 0);
    enc.setBytes(IdParams{3}, 1);
    ctx.dispatchGrid(enc, "store", 4, 1);
    enc.endEncoding();
    // Encoding keeps the buffer alive even though the test dropped its reference.
    EXPECT_FALSE(weak.expired());
    bool aliveInHandler = false;
    cb->addCompletedHandler([&](CommandBuffer&) { aliveInHandler = !weak.expired(); });
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_FALSE(aliveInHandler);  // released after the last step
    EXPECT_TRUE(weak.expired());
}

TEST_F(ComputeContextTest, MisuseIsRefusedWhenEncoding) {
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    auto out = Buffer::make(16);
    enc.setBuffer(out, 0);
    try {
        // An unknown kernel name throws FennikError with a localized description rather than a
        // standard exception.
        ctx.dispatchGrid(enc, "noSuchKernel", 1, 1);
        FAIL();
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Kernel noSuchKernel fehlt");
    }
    // Slot 1 still has no record, so the dispatch is refused.
    EXPECT_THROW(ctx.dispatchGrid(enc, "store", 1, 1), std::logic_error);  // no record yet
    enc.setBytes(uint64_t{1}, 1);
    // An 8-byte record does not match the 4-byte IdParams.
    EXPECT_THROW(ctx.dispatchGrid(enc, "store", 1, 1), std::logic_error);  // record of the wrong size
    enc.setBytes(IdParams{1}, 1);
    // "store" is a grid kernel, so a group dispatch is refused.
    EXPECT_THROW(ctx.dispatchGroups(enc, "store", 1, 1, 1), std::logic_error);  // wrong shape
    EXPECT_THROW(ctx.dispatchGrid(enc, "store", -1, 1), std::invalid_argument);
    // 2^33 does not fit the 32-bit coordinates a kernel receives.
    EXPECT_THROW(ctx.dispatchGrid(enc, "store", int64_t(1) << 33, 1), std::invalid_argument);
    // An offset of 17 lies past the end of the 16-byte buffer.
    EXPECT_THROW(enc.setBuffer(out, 17, 0), std::out_of_range);
    EXPECT_THROW(enc.setBuffer(out, Bindings::maxSlots), std::out_of_range);
    // Waiting before commit is an error, not a hang.
    EXPECT_THROW(cb->waitUntilCompleted(), std::logic_error);
    // Every refused call above left the buffer usable, so it can still be committed.
    cb->commit();
    EXPECT_THROW(cb->commit(), std::logic_error);
    EXPECT_THROW(cb->makeComputeEncoder(), std::logic_error);
    EXPECT_THROW(ctx.dispatchGrid(enc, "store", 1, 1), std::logic_error);
    EXPECT_THROW(cb->addCompletedHandler([](CommandBuffer&) {}), std::logic_error);
    // The committed buffer is still waited for, so its work ends before the fixture's context is
    // destroyed.
    cb->waitUntilCompleted();
}

TEST_F(ComputeContextTest, FailingStepEndsItsBufferOnly) {
    auto out = Buffer::make(16);
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBytes(IdParams{1}, 0);
    // The failing step comes first, so the store after it must never run.
    ctx.dispatchGrid(enc, "fail", 1, 1);
    enc.setBuffer(out, 0);
    enc.setBytes(IdParams{4}, 1);
    ctx.dispatchGrid(enc, "store", 4, 1);
    bool handled = false;
    cb->addCompletedHandler([&](CommandBuffer&) { handled = true; });
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_TRUE(handled);
    EXPECT_EQ(cb->error(), std::optional<std::string>("kernel failed"));
    // The store after the failure was skipped, so out keeps its zeros.
    EXPECT_EQ(out->contents<uint32_t>()[0], 0u);
    // The queue goes on.
    auto next = ctx.makeCommandBuffer();
    auto e2 = next->makeComputeEncoder();
    e2.setBuffer(out, 0);
    e2.setBytes(IdParams{4}, 1);
    // A later buffer on the same queue runs normally and fills all four words with 4.
    ctx.dispatchGrid(e2, "store", 4, 1);
    next->commit();
    next->waitUntilCompleted();
    EXPECT_EQ(out->contents<uint32_t>()[3], 4u);
}

// A pool thread blocked on the queue never runs the kernel work it waits for,
// and waiting from every pool thread at once does not stall the queue.
TEST_F(ComputeContextTest, WaitingThreadsNeverRunKernels) {
    constexpr int rounds = 32;
    constexpr int groups = 64;
    std::vector<std::thread::id> waiter(rounds);
    std::vector<BufferRef> idBuffers(rounds);
    // Thirty-two rounds on pool threads each commit and then block in waitUntilCompleted, possibly
    // all at once.
    tbb::parallel_for(0, rounds, [&](int r) {
        waiter[r] = std::this_thread::get_id();
        auto seen = Buffer::make(groups * sizeof(uint32_t));
        idBuffers[r] = Buffer::make(groups * sizeof(std::thread::id));
        auto cb = ctx.makeCommandBuffer();
        auto enc = cb->makeComputeEncoder();
        enc.setBuffer(seen, 0);
        enc.setBuffer(idBuffers[r], 1);
        enc.setBytes(IdParams{0}, 2);
        ctx.dispatchGroups(enc, "threads", groups, 1, 256);
        cb->commit();
        cb->waitUntilCompleted();
    });
    // No group of a round may have run on the thread that waited for that round.
    for (int r = 0; r < rounds; ++r)
        for (int g = 0; g < groups; ++g) EXPECT_NE(idBuffers[r]->contents<std::thread::id>()[g], waiter[r]);
}

// A command buffer of the committing thread's lane runs its steps and its
// handlers at commit, on that thread, and its loops in that thread's arena.
TEST_F(ComputeContextTest, TheCommittingThreadsLaneRunsAtCommitOnThatThread) {
    constexpr int groups = 64;
    auto out = Buffer::make(100 * sizeof(uint32_t));
    auto seen = Buffer::make(groups * sizeof(uint32_t));
    auto ids = Buffer::make(groups * sizeof(std::thread::id));
    // A buffer on this lane runs when commit is called, not on the queue; the next line shows that
    // the default lane is the queue.
    auto cb = ctx.makeCommandBuffer(Lane::committingThread);
    EXPECT_EQ(cb->lane(), Lane::committingThread);
    EXPECT_EQ(ctx.makeCommandBuffer()->lane(), Lane::queue);
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(out, 0);
    enc.setBytes(IdParams{7}, 1);
    ctx.dispatchGrid(enc, "store", 100, 1);
    enc.setBuffer(seen, 0);
    enc.setBuffer(ids, 1);
    enc.setBytes(IdParams{0}, 2);
    ctx.dispatchGroups(enc, "threads", groups, 1, 256);
    enc.endEncoding();
    std::thread::id handledOn;
    bool stepsDoneFirst = false;
    cb->addCompletedHandler([&](CommandBuffer&) {
        handledOn = std::this_thread::get_id();
        stepsDoneFirst = out->contents<uint32_t>()[99] == 7;
    });
    // A one-thread arena leaves the kernel loops only the calling thread, so every group id below
    // must equal it.
    tbb::task_arena oneThread(1);
    oneThread.execute([&] { cb->commit(); });
    // The buffer is already complete when commit returns, without any wait.
    EXPECT_EQ(cb->status(), CommandBuffer::Status::completed);
    EXPECT_EQ(handledOn, std::this_thread::get_id());
    EXPECT_TRUE(stepsDoneFirst);
    EXPECT_GT(cb->endTime(), 0.0);
    for (int g = 0; g < groups; ++g) EXPECT_EQ(ids->contents<std::thread::id>()[g], std::this_thread::get_id());
    // Waiting on a completed buffer returns at once, and a second commit is still refused.
    cb->waitUntilCompleted();
    EXPECT_THROW(cb->commit(), std::logic_error);

    // A failing step ends the buffer and is kept, as on the queue.
    auto failing = ctx.makeCommandBuffer(Lane::committingThread);
    auto e2 = failing->makeComputeEncoder();
    e2.setBytes(IdParams{1}, 0);
    ctx.dispatchGrid(e2, "fail", 1, 1);
    e2.setBuffer(out, 0);
    e2.setBytes(IdParams{9}, 1);
    ctx.dispatchGrid(e2, "store", 100, 1);
    failing->commit();
    EXPECT_EQ(failing->error(), std::optional<std::string>("kernel failed"));
    // The store of 9 came after the failure and was skipped, so out keeps the 7 written above.
    EXPECT_EQ(out->contents<uint32_t>()[0], 7u);
}

TEST_F(ComputeContextTest, ContextDrainsItsQueueWhenDestroyed) {
    auto out = Buffer::make(1000 * sizeof(uint32_t));
    {
        // The local context is destroyed with 20 committed buffers that nobody waited for.
        ComputeContext local(testKernels());
        for (uint32_t i = 1; i <= 20; ++i) {
            auto cb = local.makeCommandBuffer();
            auto enc = cb->makeComputeEncoder();
            enc.setBuffer(out, 0);
            enc.setBytes(IdParams{i}, 1);
            local.dispatchGrid(enc, "store", 1000, 1);
            cb->commit();
        }
    }
    // Its destruction ran all 20 buffers in commit order, so the last id, 20, is the one left.
    EXPECT_EQ(out->contents<uint32_t>()[999], 20u);
}

TEST(SharedComputeContextTest, DescribesTheProcessorAndKnowsOnlyEngineKernels) {
    const auto& ctx = ComputeContext::shared();
    ASSERT_TRUE(ctx);
    // shared() returns the same instance on every call.
    EXPECT_EQ(ctx.get(), ComputeContext::shared().get());
    EXPECT_NE(ctx->deviceName().find(" Threads)"), std::string::npos) << ctx->deviceName();
    EXPECT_GE(ctx->threadCount(), 1);
    std::set<std::string_view> names(kernelNames.begin(), kernelNames.end());
    // The kernel table holds 11 distinct names.
    EXPECT_EQ(names.size(), 11u);
    // Each pipeline must belong to the table and carry a function of the same name.
    for (const auto& [name, pipeline] : ctx->pipelines()) {
        EXPECT_EQ(names.count(name), 1u) << name;
        EXPECT_EQ(pipeline.function->name, name);
    }
    // Every kernel of the table is there.
    EXPECT_EQ(ctx->pipelines().size(), kernelNames.size());
    for (std::string_view name : kernelNames) EXPECT_NO_THROW((void)ctx->pipeline(name)) << name;
}

} // namespace
