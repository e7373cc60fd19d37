// Basics: what every other folder builds on: errors and cancellation, the
// texts (L) with their English table, the defaults store, atomic file writes,
// the guard for reading regular files and their stamps, positional reads, the
// user's folders, the memory budget, the byte and step counters, number,
// date, Base64 and JSON helpers, ranked values, checked sizes, the version.
// Two rules about captures live here too. The fill of an unusable sample
// from its same-colour neighbours is followed by the frame readers (Files)
// and the calibration kernel (Compute), and Basics is the only layer below
// both. The frame that stands for a capture at opening (the middle-out
// search) is used by the SER reader's byte-order guess and by the session's
// choice of the surface mode; it stays beside the fill as the other rule
// every reader of a capture must agree on.
// Includes the standard library and the chosen libraries only, nothing else
// of the project.

#include "Basics/AtomicFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fennik {

namespace {

// The process umask, read without changing it (umask() itself would race with
// other threads creating files).
mode_t processUmask() {
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
            }
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

[[noreturn]] void fail(int err, const std::filesystem::path& path) {
    throw std::system_error(err, std::generic_category(), path.string());
}

// The program's own tag, so that no file of the user's shares the shape.
constexpr std::string_view temporaryTag = ".ombrix-tmp-";
constexpr size_t randomLetters = 6;  // mkostemp's "XXXXXX"
constexpr int maxLinks = 40;         // as many as the kernel follows in one path

// Where a write to `path` lands: a symbolic link followed to its final target
// (which need not exist yet), anything else as it is.
std::filesystem::path finalTarget(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int links = 0; links < maxLinks; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        const std::filesystem::path link = std::filesystem::read_symlink(current, ec);
        if (ec) fail(ec.value(), path);
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    fail(ELOOP, path);
}

// The longest name the folder's file system takes.
size_t nameLimitOf(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

bool isTemporaryLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether another open file (of any process, this one too) holds a record
// lock on the file open at `fd` (taken with lockf or fcntl).
bool recordLocked(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    // Open-file-description locks conflict with every record lock, even one
    // this process holds; a query needs no write access.
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;  // cannot tell: leave it
    return probe.l_type != F_UNLCK;
}

// Removes the temporaries that interrupted writes named `stem` + six letters
// left in `folder`: only regular files of that exact pattern with no other
// name, owned by the writing user, not changed for a minute, and only when no
// writer holds them.
void removeStaleTemporaries(const std::filesystem::path& folder, const std::string& stem) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    const time_t staleBefore = std::time(nullptr) - staleTemporarySeconds;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.size() != stem.size() + randomLetters || !name.starts_with(stem)) continue;
        bool pattern = true;
        for (size_t k = stem.size(); k < name.size(); ++k) pattern = pattern && isTemporaryLetter(name[k]);
        if (!pattern) continue;
        const std::filesystem::path candidate = it->path();
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // A writer still at work holds its lock; a file changed within the
        // minute may belong to one that has not taken it yet.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 && held.st_uid == ::geteuid() &&
            held.st_mtime < staleBefore && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && !recordLocked(fd) &&
            ::lstat(candidate.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            ::unlink(candidate.c_str());
        }
        ::close(fd);
    }
}

// The mode (and owner) the new file takes: those of the regular file it
// replaces, else the ordinary ones.
void giveModeOf(int fd, const std::filesystem::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        if (::fchmod(fd, 0666 & ~processUmask()) != 0) throw std::system_error(errno, std::generic_category());
        return;
    }
    // The owner before the mode: a change of owner clears set-ID bits. Where
    // the owner cannot be given (another user's file), the group may.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) throw std::system_error(errno, std::generic_category());
}

} // namespace

std::string atomicTemporaryStem(const std::string& name, size_t nameLimit) {
    const size_t fixed = 1 + temporaryTag.size() + randomLetters;
    size_t keep = name.size();
    if (nameLimit < fixed + 1) {
        keep = std::min<size_t>(keep, 1);
    } else if (keep > nameLimit - fixed) {
        keep = nameLimit - fixed;
        // Not within a UTF-8 character.
        while (keep > 1 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return "." + name.substr(0, keep) + std::string(temporaryTag);
}

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    const std::filesystem::path target = finalTarget(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string stem = atomicTemporaryStem(target.filename().string(), nameLimitOf(folder));
    removeStaleTemporaries(folder, stem);

    std::string tmpl = (folder / (stem + std::string(randomLetters, 'X'))).string();
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    // Held while it is written: a later write never takes it for abandoned.
    (void)::flock(fd, LOCK_EX | LOCK_NB);

    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        fail(err, path);
    };

    const std::byte* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    try {
        giveModeOf(fd, target);
    } catch (const std::system_error& e) {
        abandon(e.code().value());
    }
    if (::fsync(fd) != 0) abandon(errno);
    // Renamed while still open, so its lock holds until then: another
    // writer's sweep never takes it for an interrupted write's.
    if (::rename(tmpl.c_str(), target.c_str()) != 0) abandon(errno);
    // The target holds the new bytes now, flushed: a close that reports an
    // error after that is no failed write.
    (void)::close(fd);
    // Make the rename itself durable.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view text) {
    writeFileAtomically(path, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

} // namespace fennik
