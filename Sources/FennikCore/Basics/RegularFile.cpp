/*
 * Reads a small regular file whole: opens it without blocking, takes its stamp from fstat, refuses
 * anything that is not regular or is above the caller's limit, and reads only the size fstat gave,
 * so a file that grows meanwhile adds nothing.
 */
#include "Basics/RegularFile.hpp"

#include "Basics/PositionalRead.hpp"

#include <cerrno>
#include <unistd.h>

namespace fennik {

RegularFileRead readRegularFile(const std::filesystem::path& path, int64_t maxBytes) {
    RegularFileRead read;
    const int fd = openForReading(path);
    if (fd < 0) {
        read.failure = RegularFileRead::Failure::cannotOpen;
        read.error = errno;
        return read;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (known) read.stamp = fileStamp(st);
    const std::optional<int64_t> size =
        known && S_ISREG(st.st_mode) ? std::optional<int64_t>(read.stamp.size) : std::nullopt;
    // A failed fstat also ends here, with the stamp left all zero.
    if (!size) {
        read.failure = RegularFileRead::Failure::notRegular;
    } else if (*size > maxBytes) {
        read.failure = RegularFileRead::Failure::tooLarge;
    } else {
        read.bytes.resize(static_cast<size_t>(*size));
        const PositionalReadResult r = preadRange(fd, read.bytes.data(), *size, 0);
        if (r.error) {
            read.failure = RegularFileRead::Failure::readFailed;
            read.error = r.error;
            read.bytes.clear();
        } else {
            // A file that shrank after fstat ends the read early; the string keeps only the bytes
            // actually read.
            read.bytes.resize(static_cast<size_t>(r.bytesRead));
        }
    }
    ::close(fd);
    return read;
}

} // namespace fennik
