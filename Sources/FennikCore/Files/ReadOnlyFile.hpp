#pragma once
// Opening files for the readers. openForReading and regularFileSize
// (Basics/RegularFile.hpp) are the one guard against FIFOs and devices; the
// readers that keep a descriptor open (SER, AVI) use them directly.
// ReadOnlyFile is a file opened for positioned reads by one reader call,
// closed on every way out; each call opens its own, so readers share no
// descriptor between threads. FileStamp tells a reader that a file changed
// after it read the file's header.

#include "Basics/PositionalRead.hpp"
#include "Basics/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fennik {

// What tells one state of a file from another without reading it: which file
// it is (device and inode) and its length and last changes of data and of
// status, to the nanosecond. A file rewritten in place, replaced by another or
// grown gets another stamp; the status change cannot be set back by a tool
// that keeps the data's time. Only a rewrite of the same length within one
// step of the file system's clock (a few milliseconds) after the last change
// keeps the stamp.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // nanoseconds

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file open at `fd`; nothing for anything else, or
// when its status cannot be had.
inline std::optional<FileStamp> regularFileStamp(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto nanoseconds = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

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
        return preadAll(fd_, buffer, length, offset);
    }

private:
    int fd_;
};

} // namespace fennik
