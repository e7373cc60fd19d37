#pragma once
// Opening files for the readers. openForReading and regularFileStamp
// (Basics/RegularFile.hpp) are the one guard against FIFOs and devices; the
// readers that keep a descriptor open (SER, AVI) use them directly.
// ReadOnlyFile is a file opened for positioned reads by one reader call,
// closed on every way out; each call opens its own, so readers share no
// descriptor between threads.

#include "Basics/PositionalRead.hpp"
#include "Basics/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fennik {

class ReadOnlyFile {
public:
    // Opened through openForReading: a FIFO does not hang the open, and
    // size() then gives nothing for it.
    explicit ReadOnlyFile(const std::filesystem::path& path) : fd_(openForReading(path)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // The length of a regular file; nothing for anything else.
    std::optional<int64_t> size() const { return regularFileSize(fd_); }
    // The stamp of a regular file; nothing for anything else.
    std::optional<FileStamp> stamp() const { return regularFileStamp(fd_); }

    // Reads exactly `length` bytes at `offset`; false on an error or an early
    // end of file.
    bool readAt(int64_t offset, void* buffer, int64_t length) const {
        if (fd_ < 0 || offset < 0 || length < 0) return false;
        if (beforeRead) beforeRead();
        return preadAll(fd_, buffer, length, offset);
    }

    // Called before every positioned read; empty in the program. Tests change
    // a file here, between the stamp a reader took and the bytes it reads.
    // Set only while no read is running.
    static inline std::function<void()> beforeRead;

private:
    int fd_;
};

} // namespace fennik
