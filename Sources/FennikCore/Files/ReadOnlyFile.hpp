#pragma once
// A file opened for positioned reads by one reader call, closed on every way
// out. Each call opens its own, so readers share no descriptor between
// threads.

#include "Basics/PositionalRead.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fennik {

class ReadOnlyFile {
public:
    // Non-blocking, so that a FIFO put in place of a file cannot hang the
    // open; size() and readAt() then fail on it.
    explicit ReadOnlyFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // The length of a regular file; nothing for anything else.
    std::optional<int64_t> size() const {
        struct stat st{};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<int64_t>(st.st_size);
    }

    // Reads exactly `length` bytes at `offset`; false on an error or an early
    // end of file.
    bool readAt(int64_t offset, void* buffer, int64_t length) const {
        if (fd_ < 0 || offset < 0 || length < 0) return false;
        return preadAll(fd_, buffer, length, offset);
    }

private:
    int fd_;
};

} // namespace fennik
