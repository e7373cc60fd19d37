#include "Compute/Buffer.hpp"

#include <cstring>
#include <new>

namespace fennik {

Buffer::Buffer(size_t length) : length_(length) {
    // Even an empty buffer has valid contents.
    size_t bytes = length == 0 ? alignment : (length + alignment - 1) / alignment * alignment;
    if (bytes < length) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(::operator new(bytes, std::align_val_t(alignment)));
}

Buffer::~Buffer() { ::operator delete(data_, std::align_val_t(alignment)); }

BufferRef Buffer::make(size_t length) {
    BufferRef buffer(new Buffer(length));
    std::memset(buffer->data_, 0, length);
    return buffer;
}

BufferRef Buffer::make(const void* bytes, size_t length) {
    BufferRef buffer(new Buffer(length));
    if (length > 0) std::memcpy(buffer->data_, bytes, length);
    return buffer;
}

} // namespace fennik
