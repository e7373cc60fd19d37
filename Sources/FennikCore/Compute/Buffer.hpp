#pragma once
// A compute buffer: flat host memory that the host and the kernels share.
// A buffer made with a length starts with every byte zero; one made from
// bytes starts as a copy of them. Buffers are shared (std::shared_ptr): a
// command buffer keeps every buffer it binds alive until it has completed.
//
// The host reads results only after the command buffer that wrote them has
// completed, and writes inputs only while no uncompleted command buffer uses
// them.

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

namespace fennik {

class Buffer;
using BufferRef = std::shared_ptr<Buffer>;

class Buffer {
public:
    // Alignment of every buffer's contents, enough for any vector load.
    static constexpr size_t alignment = 64;

    // `length` zero bytes. Throws std::bad_alloc when memory runs out.
    static BufferRef make(size_t length);
    // A copy of `length` bytes at `bytes`.
    static BufferRef make(const void* bytes, size_t length);
    // The size of a huge page (x86-64, and arm64 with 4 KB pages).
    static constexpr size_t hugePageBytes = size_t(2) << 20;
    // Asks for the huge pages that lie wholly inside [data, data + bytes) to
    // be backed as such where they can: their first writes then fault in
    // 2 MB at a time instead of every 4 KB page on its own, which on some
    // machines (virtual ones above all) costs more than the work that writes
    // them. The rest keeps small pages, so memory next to the range is never
    // filled by a write into it. Only advice: nothing changes where the
    // system does not take it.
    static void adviseHugePages(void* data, size_t bytes);
    // A copy of the values.
    template <class T>
        requires std::is_trivially_copyable_v<T>
    static BufferRef make(std::span<const T> values) {
        return make(values.data(), values.size_bytes());
    }

    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    size_t length() const noexcept { return length_; }

    void* contents() noexcept { return data_; }
    const void* contents() const noexcept { return data_; }

    // The contents as an array of T.
    template <class T>
    T* contents() noexcept {
        return static_cast<T*>(static_cast<void*>(data_));
    }
    template <class T>
    const T* contents() const noexcept {
        return static_cast<const T*>(static_cast<const void*>(data_));
    }

    // Whole values of T that fit in the buffer.
    template <class T>
    size_t count() const noexcept {
        return length_ / sizeof(T);
    }

    template <class T>
    std::span<T> span() noexcept {
        return {contents<T>(), count<T>()};
    }
    template <class T>
    std::span<const T> span() const noexcept {
        return {contents<T>(), count<T>()};
    }

private:
    // `zeroPages`: the contents must start zero (a large buffer is then
    // mapped from the system, whose pages are zero).
    Buffer(size_t length, bool zeroPages);

    std::byte* data_ = nullptr;
    size_t length_ = 0;
    bool mapped_ = false;
};

} // namespace fennik
