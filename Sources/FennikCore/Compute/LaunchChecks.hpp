#pragma once
// Checks the kernels make when a launch is encoded, so that no launch can read
// or write outside its buffers: every size is computed with checked
// arithmetic, and a buffer too small for the grid and the record is refused
// with std::invalid_argument.

#include "Basics/CheckedSize.hpp"
#include "Compute/Kernel.hpp"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fennik::launch {

// The product of the factors; std::invalid_argument when it does not fit.
inline int64_t count(std::string_view kernel, std::initializer_list<int64_t> factors) {
    auto n = checkedProduct(factors);
    if (!n) throw std::invalid_argument(std::string(kernel) + ": launch size out of range");
    return *n;
}

// The buffer in `slot` holds at least `elements` values of `elementSize` bytes.
inline void requireBuffer(const Bindings& b, std::string_view kernel, int slot, int64_t elements,
                          int64_t elementSize) {
    const int64_t bytes = count(kernel, {elements, elementSize});
    if (bytes == 0) return;
    if (!b.hasBuffer(slot) || b.length(slot) < static_cast<uint64_t>(bytes))
        throw std::invalid_argument(std::string(kernel) + ": buffer in slot " + std::to_string(slot) +
                                    " too small for the launch");
}

template <class T>
void requireBuffer(const Bindings& b, std::string_view kernel, int slot, int64_t elements) {
    requireBuffer(b, kernel, slot, elements, static_cast<int64_t>(sizeof(T)));
}

inline bool empty(GridSize grid) { return grid.width == 0 || grid.height == 0 || grid.depth == 0; }

} // namespace fennik::launch
