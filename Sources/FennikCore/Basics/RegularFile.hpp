#pragma once
// The one guard against a FIFO or a device put where a file is expected:
// openForReading does not block (a FIFO would wait for a writer for ever;
// the flag changes nothing for regular files), and only a regular file has a
// size (and stamp) to read by. The readers that keep a descriptor open use the two
// directly; readRegularFile reads a small file whole through them.

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace fennik {

// -1 (with errno) when the file cannot be opened.
inline int openForReading(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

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

// The stamp of a file's status.
inline FileStamp fileStamp(const struct stat& st) {
    const auto nanoseconds = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The stamp of the regular file open at `fd`; nothing for anything else, or
// when its status cannot be had. FileStamp tells a reader that a file
// changed after it read the file's header.
inline std::optional<FileStamp> regularFileStamp(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fileStamp(st);
}

// The length of the regular file open at `fd`; nothing for anything else, or
// when its status cannot be had.
inline std::optional<int64_t> regularFileSize(int fd) {
    if (const std::optional<FileStamp> stamp = regularFileStamp(fd)) return stamp->size;
    return std::nullopt;
}

// A small file read whole, or why it was not.
struct RegularFileRead {
    enum class Failure {
        none,
        cannotOpen,  // `error` says why (ENOENT: there is no such file)
        notRegular,  // a folder, a FIFO, a device
        tooLarge,    // more than the caller's limit
        readFailed,  // `error` says why
    };
    Failure failure = Failure::none;
    int error = 0;
    std::string bytes;  // the content when failure is none
    // Which file was read (whatever its kind) when it could be opened: a
    // caller that acts on the file by name later can tell whether the name
    // still leads to it.
    FileStamp stamp;
};

// Reads the regular file at `path` whole when it holds at most `maxBytes`
// bytes. Never blocks on a FIFO and never reads more than `maxBytes`, even
// from a file that grows meanwhile.
RegularFileRead readRegularFile(const std::filesystem::path& path, int64_t maxBytes);

} // namespace fennik
