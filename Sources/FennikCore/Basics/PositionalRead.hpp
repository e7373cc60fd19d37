#pragma once
// Positional reads of a whole range: short transfers continue and EINTR is
// retried, so callers see either every byte or where the file ended or failed.

#include <cerrno>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

namespace fennik {

struct PositionalReadResult {
    int64_t bytesRead = 0;
    int error = 0;  // errno of a failed read; 0 when the range was read or the file ended
};

inline PositionalReadResult preadRange(int fd, void* buffer, int64_t length, int64_t offset) {
    auto* p = static_cast<char*>(buffer);
    PositionalReadResult r;
    while (r.bytesRead < length) {
        // At most 1 GiB a call: larger counts may be cut short by the kernel anyway.
        int64_t want = length - r.bytesRead;
        if (want > (int64_t(1) << 30)) want = int64_t(1) << 30;
        ssize_t n = ::pread(fd, p + r.bytesRead, static_cast<size_t>(want), static_cast<off_t>(offset + r.bytesRead));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.bytesRead += n;
    }
    return r;
}

// True when all `length` bytes at `offset` were read.
inline bool preadAll(int fd, void* buffer, int64_t length, int64_t offset) {
    return preadRange(fd, buffer, length, offset).bytesRead == length;
}

} // namespace fennik
