#pragma once
// The one guard against a FIFO or a device put where a file is expected:
// openForReading does not block (a FIFO would wait for a writer for ever;
// the flag changes nothing for regular files), and only a regular file has a
// size to read by. The readers that keep a descriptor open use the two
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

// The length of the regular file open at `fd`; nothing for anything else, or
// when its status cannot be had.
inline std::optional<int64_t> regularFileSize(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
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
};

// Reads the regular file at `path` whole when it holds at most `maxBytes`
// bytes. Never blocks on a FIFO and never reads more than `maxBytes`, even
// from a file that grows meanwhile.
RegularFileRead readRegularFile(const std::filesystem::path& path, int64_t maxBytes);

} // namespace fennik
