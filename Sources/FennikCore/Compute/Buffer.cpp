#include "Compute/Buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace fennik {

namespace {

// Zero buffers of at least this many bytes are mapped from the system: its
// pages are zero already and become memory only where they are written, so
// a large buffer that a load leaves unwritten costs no memory and no time.
// They are asked for in huge pages.
constexpr size_t mappedBytes = size_t(1) << 20;

size_t roundedBytes(size_t length) {
    // Even an empty buffer has valid contents.
    const size_t bytes = length == 0 ? Buffer::alignment : (length + Buffer::alignment - 1) / Buffer::alignment * Buffer::alignment;
    if (bytes < length) throw std::bad_alloc();
    return bytes;
}

} // namespace

Buffer::Buffer(size_t length, bool zeroPages) : length_(length) {
    const size_t bytes = roundedBytes(length);
    if (zeroPages && bytes >= mappedBytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        adviseHugePages(p, bytes);
        data_ = static_cast<std::byte*>(p);
        mapped_ = true;
        return;
    }
    data_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t(alignment)));
}

Buffer::~Buffer() {
    if (mapped_)
        ::munmap(data_, roundedBytes(length_));
    else
        ::operator delete(data_, std::align_val_t(alignment));
}

void Buffer::adviseHugePages(void* data, size_t bytes) {
    // Only the huge pages that lie wholly inside: the system would fill a
    // huge page that reaches into a neighbouring mapping (another buffer,
    // which may never be written) whole at the first write to either.
    const auto begin = (reinterpret_cast<uintptr_t>(data) + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) / hugePageBytes * hugePageBytes;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

BufferRef Buffer::make(size_t length) {
    BufferRef buffer(new Buffer(length, true));
    if (!buffer->mapped_) std::memset(buffer->data_, 0, length);
    return buffer;
}

BufferRef Buffer::make(const void* bytes, size_t length) {
    BufferRef buffer(new Buffer(length, false));
    if (length > 0) std::memcpy(buffer->data_, bytes, length);
    return buffer;
}

} // namespace fennik
