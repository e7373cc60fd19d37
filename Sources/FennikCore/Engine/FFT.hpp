#pragma once
// Two-dimensional FFTs of square power-of-two sides on the processor (FFTW,
// single precision), and the normalised Hann window that goes with them.
//
// Conventions, in every direction and for every user of this file:
//   forward  X(k) = Σ x(p) · e^(−2πi k·p / n)
//   inverse  x(p) = Σ X(k) · e^(+2πi k·p / n)
// over the n × n samples in row order; neither direction is scaled, so an
// inverse after a forward gives the input times n².
//
// Plans are made once per side and kind for the whole process, under one lock
// (the FFTW planner is not thread-safe), and then executed from any thread on
// the caller's buffers. `FFT2D` objects are cheap handles: any number of them,
// of the same or different sides, may run transforms concurrently, each on its
// own buffers.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace fennik {

using ComplexF = std::complex<float>;

// A zero-filled array of floats or complex floats aligned for the transforms
// (64 bytes). Move-only.
template <class T>
class AlignedBuffer {
public:
    static constexpr std::size_t alignment = 64;

    AlignedBuffer() = default;
    // Throws std::bad_alloc when `count` is negative or too large to allocate.
    explicit AlignedBuffer(int64_t count);
    ~AlignedBuffer() { release(); }

    AlignedBuffer(AlignedBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    int64_t size() const { return size_; }
    std::span<T> span() { return {data_, static_cast<std::size_t>(size_)}; }
    std::span<const T> span() const { return {data_, static_cast<std::size_t>(size_)}; }
    T& operator[](int64_t i) { return data_[i]; }
    const T& operator[](int64_t i) const { return data_[i]; }

private:
    void release() {
        if (data_) ::operator delete(static_cast<void*>(data_), std::align_val_t{alignment});
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    int64_t size_ = 0;
};

extern template class AlignedBuffer<float>;
extern template class AlignedBuffer<ComplexF>;

// Unscaled 2-D transforms of n × n samples (conventions above).
class FFT2D {
public:
    static constexpr int64_t maxSide = 16384;

    // n must be a power of two, 1 … maxSide; otherwise std::invalid_argument.
    explicit FFT2D(int64_t n);

    int64_t side() const { return n_; }
    // Columns of a half spectrum (the real transforms): n / 2 + 1.
    int64_t halfWidth() const { return n_ / 2 + 1; }

    // Complex transforms in place over the first n² elements of `data`.
    void forward(AlignedBuffer<ComplexF>& data) const;
    void inverse(AlignedBuffer<ComplexF>& data) const;

    // Real n × n samples to the half spectrum: n rows of halfWidth() columns,
    // the columns k = 0 … n / 2 of the full forward transform (the others are
    // the complex conjugates of these). `in` is left as it was.
    void forwardReal(const AlignedBuffer<float>& in, AlignedBuffer<ComplexF>& out) const;
    // The inverse of a Hermitian spectrum given by its half (layout as above)
    // to n × n real samples. `in` is overwritten (used as scratch).
    void inverseReal(AlignedBuffer<ComplexF>& in, AlignedBuffer<float>& out) const;

    // The room the first real transform of side n asks to be left before
    // FFTW plans it: the planning arrays and the planner's own tables, bytes.
    static std::size_t roomToPlanReal(int64_t n);

private:
    struct Plans;
    static Plans* plansFor(int64_t n);
    int64_t n_;
    Plans* plans_;
};

// True when n is a power of two (1, 2, 4, …).
constexpr bool isPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The normalised Hann window w(k) = 0.8165 × (1 − cos(2πk / length)),
// k = 0 … length − 1 (periodic, root mean square 1). Empty for length ≤ 0.
std::vector<float> normalisedHann(int64_t length);

} // namespace fennik
