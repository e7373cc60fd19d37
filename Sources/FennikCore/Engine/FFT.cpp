#include "Engine/FFT.hpp"

#include "Basics/CheckedSize.hpp"

#include <fftw3.h>

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace fennik {

template <class T>
AlignedBuffer<T>::AlignedBuffer(int64_t count) {
    if (count == 0) return;
    auto bytes = checkedMul(count, static_cast<int64_t>(sizeof(T)));
    if (!bytes) throw std::bad_alloc();
    void* p = ::operator new(static_cast<std::size_t>(*bytes), std::align_val_t{alignment});
    std::memset(p, 0, static_cast<std::size_t>(*bytes));
    data_ = static_cast<T*>(p);
    size_ = count;
}

template class AlignedBuffer<float>;
template class AlignedBuffer<ComplexF>;

namespace {

// The FFTW planner is not thread-safe: every plan of the process is made
// under this one lock. Executing a finished plan needs no lock.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// FFTW ends the process when an allocation of its own fails (it asserts on
// the pointer): it takes memory when it plans, and when it runs a complex
// transform of 256 or more a side (buffers for the columns). Before either
// there must be room for `bytes` more: a trial reservation of that much
// address space that fails throws std::bad_alloc, a clear error, instead.
void requireRoomForFFTW(std::size_t bytes) {
    void* trial = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (trial == MAP_FAILED) throw std::bad_alloc();
    ::munmap(trial, bytes);
}

// What FFTW's planner takes beside the arrays it plans with (its tables of
// plans and twiddle factors): a few megabytes.
constexpr std::size_t plannerRoom = std::size_t{16} << 20;

// Uninitialised aligned scratch for planning: FFTW_ESTIMATE never touches the
// arrays it plans with, so the pages are never even faulted in.
struct PlanningArray {
    explicit PlanningArray(std::size_t bytes) : p(::operator new(bytes, std::align_val_t{64})) {}
    ~PlanningArray() { ::operator delete(p, std::align_val_t{64}); }
    PlanningArray(const PlanningArray&) = delete;
    PlanningArray& operator=(const PlanningArray&) = delete;
    void* p;
};

} // namespace

// The plans of one side, made on first use and kept for the life of the
// process (their addresses never change, so handles may keep pointers).
struct FFT2D::Plans {
    std::atomic<fftwf_plan> forward{nullptr};
    std::atomic<fftwf_plan> inverse{nullptr};
    std::atomic<fftwf_plan> forwardReal{nullptr};
    std::atomic<fftwf_plan> inverseReal{nullptr};
};

namespace {

// The plan in `slot`, made by `make` on first use; `arrays` bytes of
// planning arrays are taken beside the planner's own room.
template <class Make>
fftwf_plan planIn(std::atomic<fftwf_plan>& slot, std::size_t arrays, Make make) {
    fftwf_plan plan = slot.load(std::memory_order_acquire);
    if (plan) return plan;
    std::lock_guard lock(plannerMutex());
    plan = slot.load(std::memory_order_relaxed);
    if (!plan) {
        requireRoomForFFTW(arrays + plannerRoom);
        plan = make();
        if (!plan) throw std::runtime_error("FFTW could not plan a transform");
        slot.store(plan, std::memory_order_release);
    }
    return plan;
}

void requireSize(int64_t have, int64_t need) {
    if (have < need) throw std::invalid_argument("FFT buffer smaller than the transform");
}

fftwf_complex* asFFTW(ComplexF* p) { return reinterpret_cast<fftwf_complex*>(p); }

} // namespace

FFT2D::Plans* FFT2D::plansFor(int64_t n) {
    // Never destroyed: plans may still be executing on other threads while
    // the process exits.
    static auto* table = new std::map<int64_t, std::unique_ptr<Plans>>();
    std::lock_guard lock(plannerMutex());
    auto& entry = (*table)[n];
    if (!entry) entry = std::make_unique<Plans>();
    return entry.get();
}

FFT2D::FFT2D(int64_t n) : n_(n), plans_(nullptr) {
    if (!isPowerOfTwo(n) || n > maxSide) throw std::invalid_argument("FFT side must be a power of two up to 16384");
    plans_ = plansFor(n);
}

void FFT2D::forward(AlignedBuffer<ComplexF>& data) const {
    const int64_t count = n_ * n_;
    requireSize(data.size(), count);
    const int side = static_cast<int>(n_);
    fftwf_plan plan = planIn(plans_->forward, static_cast<std::size_t>(count) * sizeof(ComplexF), [&] {
        PlanningArray a(static_cast<std::size_t>(count) * sizeof(ComplexF));
        auto* p = static_cast<fftwf_complex*>(a.p);
        return fftwf_plan_dft_2d(side, side, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
    });
    requireRoomForFFTW(static_cast<std::size_t>(count) * sizeof(ComplexF));
    fftwf_execute_dft(plan, asFFTW(data.data()), asFFTW(data.data()));
}

void FFT2D::inverse(AlignedBuffer<ComplexF>& data) const {
    const int64_t count = n_ * n_;
    requireSize(data.size(), count);
    const int side = static_cast<int>(n_);
    fftwf_plan plan = planIn(plans_->inverse, static_cast<std::size_t>(count) * sizeof(ComplexF), [&] {
        PlanningArray a(static_cast<std::size_t>(count) * sizeof(ComplexF));
        auto* p = static_cast<fftwf_complex*>(a.p);
        return fftwf_plan_dft_2d(side, side, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
    });
    requireRoomForFFTW(static_cast<std::size_t>(count) * sizeof(ComplexF));
    fftwf_execute_dft(plan, asFFTW(data.data()), asFFTW(data.data()));
}

namespace {

// The planning arrays of a real transform of side n: n² floats and the half
// spectrum.
std::size_t realPlanningBytes(int64_t n) {
    return static_cast<std::size_t>(n * n) * sizeof(float) + static_cast<std::size_t>(n * (n / 2 + 1)) * sizeof(ComplexF);
}

} // namespace

std::size_t FFT2D::roomToPlanReal(int64_t n) { return realPlanningBytes(n) + plannerRoom; }

void FFT2D::forwardReal(const AlignedBuffer<float>& in, AlignedBuffer<ComplexF>& out) const {
    const int64_t count = n_ * n_;
    const int64_t half = n_ * halfWidth();
    requireSize(in.size(), count);
    requireSize(out.size(), half);
    const int side = static_cast<int>(n_);
    fftwf_plan plan = planIn(plans_->forwardReal, realPlanningBytes(n_), [&] {
        PlanningArray a(static_cast<std::size_t>(count) * sizeof(float));
        PlanningArray b(static_cast<std::size_t>(half) * sizeof(ComplexF));
        return fftwf_plan_dft_r2c_2d(side, side, static_cast<float*>(a.p), static_cast<fftwf_complex*>(b.p),
                                     FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    });
    // The plan preserves its input, so the const view is honoured.
    fftwf_execute_dft_r2c(plan, const_cast<float*>(in.data()), asFFTW(out.data()));
}

void FFT2D::inverseReal(AlignedBuffer<ComplexF>& in, AlignedBuffer<float>& out) const {
    const int64_t count = n_ * n_;
    const int64_t half = n_ * halfWidth();
    requireSize(in.size(), half);
    requireSize(out.size(), count);
    const int side = static_cast<int>(n_);
    fftwf_plan plan = planIn(plans_->inverseReal, realPlanningBytes(n_), [&] {
        PlanningArray a(static_cast<std::size_t>(half) * sizeof(ComplexF));
        PlanningArray b(static_cast<std::size_t>(count) * sizeof(float));
        return fftwf_plan_dft_c2r_2d(side, side, static_cast<fftwf_complex*>(a.p), static_cast<float*>(b.p),
                                     FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    });
    fftwf_execute_dft_c2r(plan, asFFTW(in.data()), out.data());
}

std::vector<float> normalisedHann(int64_t length) {
    std::vector<float> w(static_cast<std::size_t>(length > 0 ? length : 0));
    const double step = 2.0 * M_PI / static_cast<double>(length);
    for (int64_t k = 0; k < length; ++k)
        w[static_cast<std::size_t>(k)] = 0.8165f * static_cast<float>(1.0 - std::cos(step * static_cast<double>(k)));
    return w;
}

} // namespace fennik
