#pragma once
// Parameter records of the compute kernels, as the kernels read them: each is a
// sequence of 32-bit fields (unsigned, signed or float) in the order below, a
// pair or triple of floats being one vector field. The host fills a record and
// binds it with ComputeEncoder::setBytes in the kernel's record slot; the
// launch keeps a copy.
//
// One section per kernel family.

#include <cstdint>
#include <type_traits>

namespace fennik {

// Every record is a plain block of 32-bit fields.
template <class P>
inline constexpr bool isKernelRecord = std::is_trivially_copyable_v<P> && std::is_standard_layout_v<P> &&
                                       sizeof(P) % 4 == 0 && alignof(P) == 4;

// MARK: Frame kernels (calibrateRaw, unpackFrame, binImage, laplacianSq)

// MARK: Alignment-point and accumulation kernels

// MARK: Derotation kernel

} // namespace fennik
