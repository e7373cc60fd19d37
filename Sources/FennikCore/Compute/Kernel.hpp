#pragma once
// Compute kernels as the CPU carries them, and what a kernel sees of one launch.
//
// Two launch shapes:
//  - Per-element (grid) kernels: one call per element of a width × height ×
//    depth grid. Every element checks nothing but its own bounds and depends
//    on no other element, so the calls run in row blocks on the thread pool in
//    any order. A kernel may also give a row function that computes a run of
//    elements of one row at once (a fast path for the interior of an image);
//    it must give exactly the values the element function gives.
//  - Group kernels: one call per work item (an alignment point, or one shift
//    of one); the call forms the group's sums itself, there are no emulated
//    threads or barriers. Groups run concurrently in any order.
//
// Every launch reads its buffers and its parameter record through Bindings:
// buffer slots and byte records share one slot index space, as set on the
// compute encoder; the record is a copy taken when the launch was encoded.

#include "Compute/Buffer.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace fennik {

// A grid of elements (per-element launches) or of groups (depth 1).
struct GridSize {
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
};

// The buffers and byte records bound to one launch.
class Bindings {
public:
    static constexpr int maxSlots = 16;

    // The buffer in `slot`, from its binding offset on, as an array of T;
    // nullptr when the slot holds no buffer.
    template <class T>
    T* buffer(int slot) const {
        const Slot& s = at(slot);
        if (!s.buffer) return nullptr;
        return static_cast<T*>(static_cast<void*>(static_cast<std::byte*>(s.buffer->contents()) + s.offset));
    }

    // Bytes of the buffer in `slot` from its binding offset on; 0 without one.
    size_t length(int slot) const {
        const Slot& s = at(slot);
        return s.buffer ? s.buffer->length() - s.offset : 0;
    }

    // Whole values of T in the buffer in `slot` from its binding offset on.
    template <class T>
    size_t count(int slot) const {
        return length(slot) / sizeof(T);
    }

    bool hasBuffer(int slot) const { return at(slot).buffer != nullptr; }

    // The byte record in `slot`, read as a P. Throws std::logic_error when the
    // slot holds no record of exactly sizeof(P) bytes (the context checks the
    // kernel's own record when the launch is encoded).
    template <class P>
        requires std::is_trivially_copyable_v<P>
    const P& bytes(int slot) const {
        static_assert(alignof(P) <= alignof(std::max_align_t));
        const Slot& s = at(slot);
        if (!s.record || s.recordLength != sizeof(P))
            throw std::logic_error("parameter record of the wrong size in slot " + std::to_string(slot));
        return *static_cast<const P*>(static_cast<const void*>(s.record->data()));
    }

    // Bytes of the record in `slot`; 0 when the slot holds none.
    size_t bytesLength(int slot) const {
        const Slot& s = at(slot);
        return s.record ? s.recordLength : 0;
    }

    // Threads per group of a group launch (the asked number, at most the
    // pipeline's maximum); 0 in a per-element launch. Group functions form
    // their sums themselves and need not look at it.
    uint32_t threadsPerGroup() const { return threadsPerGroup_; }

    void setBuffer(BufferRef buffer, size_t offset, int slot);
    void setBytes(const void* bytes, size_t length, int slot);

private:
    friend class ComputeContext;

    struct Slot {
        BufferRef buffer;
        size_t offset = 0;
        std::shared_ptr<const std::vector<std::max_align_t>> record;
        size_t recordLength = 0;
    };

    const Slot& at(int slot) const {
        if (slot < 0 || slot >= maxSlots) throw std::out_of_range("binding slot " + std::to_string(slot));
        return slots_[static_cast<size_t>(slot)];
    }

    std::array<Slot, maxSlots> slots_{};
    uint32_t threadsPerGroup_ = 0;
};

enum class KernelShape { grid, groups };

// One kernel as the context holds it.
struct KernelFunction {
    std::string name;
    KernelShape shape = KernelShape::grid;
    // The slot of the kernel's parameter record and the record's size; the
    // context refuses to encode a launch whose record has another size.
    int paramSlot = -1;
    size_t paramSize = 0;
    // Runs one whole launch over `grid` (elements, or groups), on the thread
    // pool of the context's kernel arena.
    std::function<void(const Bindings&, GridSize grid)> run;
    // Optional check when a launch is encoded: throws std::invalid_argument
    // when a bound buffer is too small for the grid and the record, so that no
    // launch can reach outside its buffers.
    std::function<void(const Bindings&, GridSize grid)> validate;
};

// The kernels a context is made with.
using KernelLibrary = std::vector<KernelFunction>;

// Which code a kernel family registers: its fast row paths (the engine's), or
// its element functions alone (to check the fast paths against).
enum class KernelPath { fast, elementOnly };

namespace detail {

// Rows of at least this many elements make one task of a per-element launch;
// longer rows are split into pieces of about this size.
inline constexpr uint32_t elementsPerTask = 16384;

template <class RowFn>
void forEachRowPiece(GridSize grid, const RowFn& row) {
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    const uint32_t pieces = grid.width >= 2 * elementsPerTask ? grid.width / elementsPerTask : 1;
    const uint32_t pieceWidth = (grid.width + pieces - 1) / pieces;
    const size_t rows = static_cast<size_t>(grid.height) * grid.depth;
    const size_t items = rows * pieces;
    const size_t grain = std::max<size_t>(1, elementsPerTask / pieceWidth);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, items, grain), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t item = r.begin(); item != r.end(); ++item) {
            const size_t rowIndex = item / pieces;
            const uint32_t piece = static_cast<uint32_t>(item % pieces);
            const uint32_t y = static_cast<uint32_t>(rowIndex % grid.height);
            const uint32_t z = static_cast<uint32_t>(rowIndex / grid.height);
            const uint32_t x0 = piece * pieceWidth;
            const uint32_t x1 = std::min(grid.width, x0 + pieceWidth);
            if (x0 < x1) row(x0, x1, y, z);
        }
    });
}

} // namespace detail

// A per-element kernel reading a parameter record P from `paramSlot`.
// element(x, y, z, const P&, const Bindings&) computes one element.
template <class P, class Element>
KernelFunction gridKernel(std::string name, int paramSlot, Element element) {
    KernelFunction k;
    k.name = std::move(name);
    k.shape = KernelShape::grid;
    k.paramSlot = paramSlot;
    k.paramSize = sizeof(P);
    k.run = [paramSlot, element](const Bindings& b, GridSize grid) {
        const P p = b.bytes<P>(paramSlot);
        detail::forEachRowPiece(grid, [&](uint32_t x0, uint32_t x1, uint32_t y, uint32_t z) {
            for (uint32_t x = x0; x < x1; ++x) element(x, y, z, p, b);
        });
    };
    return k;
}

// The same with a row function rows(x0, x1, y, z, const P&, const Bindings&)
// that computes the elements x0 ..< x1 of row y, layer z, with exactly the
// values of `element`; the element function serves for checks and tests.
template <class P, class Element, class Rows>
KernelFunction gridKernel(std::string name, int paramSlot, Element element, Rows rows) {
    KernelFunction k = gridKernel<P>(std::move(name), paramSlot, element);
    k.run = [paramSlot, rows](const Bindings& b, GridSize grid) {
        const P p = b.bytes<P>(paramSlot);
        detail::forEachRowPiece(grid, [&](uint32_t x0, uint32_t x1, uint32_t y, uint32_t z) { rows(x0, x1, y, z, p, b); });
    };
    return k;
}

// A group kernel reading a parameter record P from `paramSlot`.
// group(gx, gy, const P&, const Bindings&) does the whole work of one group,
// sums included.
template <class P, class Group>
KernelFunction groupKernel(std::string name, int paramSlot, Group group) {
    KernelFunction k;
    k.name = std::move(name);
    k.shape = KernelShape::groups;
    k.paramSlot = paramSlot;
    k.paramSize = sizeof(P);
    k.run = [paramSlot, group](const Bindings& b, GridSize groups) {
        const P p = b.bytes<P>(paramSlot);
        const size_t total = static_cast<size_t>(groups.width) * groups.height;
        tbb::parallel_for(tbb::blocked_range<size_t>(0, total), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t g = r.begin(); g != r.end(); ++g)
                group(static_cast<uint32_t>(g % groups.width), static_cast<uint32_t>(g / groups.width), p, b);
        });
    };
    return k;
}

// A kernel that carries its whole launch itself (its own tiling, or work
// shared between the elements or groups of one launch).
template <class P>
KernelFunction launchKernel(std::string name, KernelShape shape, int paramSlot,
                            std::function<void(const Bindings&, GridSize)> run) {
    KernelFunction k;
    k.name = std::move(name);
    k.shape = shape;
    k.paramSlot = paramSlot;
    k.paramSize = sizeof(P);
    k.run = std::move(run);
    return k;
}

} // namespace fennik
