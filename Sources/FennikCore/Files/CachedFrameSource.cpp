/*
 * Wraps a frame source that lives on a network volume with a local file holding one slot per
 * frame, filled the first time each frame is read whole, so later passes read from local disk.
 * make decides whether a cache is worthwhile (the cache folder not itself on a network volume,
 * enough free space) and creates a uniquely named file sized to the whole capture;
 * wrapIfOnNetworkVolume first clears old cache files and pairs the result with a message for the
 * user. The volume test, free-space query and cache folder go through a replaceable set of hooks,
 * guarded by one mutex and copied out before use. The per-frame cached flags, their count and the
 * row bands reported by the base source share lock_, while file reads and writes happen outside
 * it. The cache file is closed and removed when the object is destroyed.
 */
#include "Files/CachedFrameSource.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/PositionalRead.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/UserFolders.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fennik {

namespace {

// statfs f_type values of network file systems.
constexpr uint32_t nfsMagic = 0x6969;
constexpr uint32_t smbMagic = 0x517B;
constexpr uint32_t cifsMagic = 0xFF534D42;
constexpr uint32_t smb2Magic = 0xFE534D42;
constexpr uint32_t v9fsMagic = 0x01021997;
constexpr uint32_t afsMagic = 0x5346414F;
constexpr uint32_t kafsMagic = 0x6B414653;
constexpr uint32_t cephMagic = 0x00C36400;
constexpr uint32_t codaMagic = 0x73757245;
constexpr uint32_t ncpMagic = 0x564C;
constexpr uint32_t lustreMagic = 0x0BD00BD0;
constexpr uint32_t fuseMagic = 0x65735546;

// FUSE file systems (the part after "fuse." in mountinfo) that reach their
// files over the network; the desktop's SMB, SFTP and WebDAV mounts come
// through gvfsd-fuse or kio-fuse.
constexpr std::string_view networkFuseTypes[] = {
    "sshfs",   "gvfsd-fuse", "kio-fuse", "rclone", "s3fs",    "curlftpfs", "smbnetfs",
    "davfs",   "glusterfs",  "ceph-fuse", "gcsfuse", "goofys", "juicefs",
};

// Guards the process-wide hooks; setHooks and hooks both take it, so a copy is never read while it
// is being replaced.
std::mutex& hooksLock() {
    static std::mutex m;
    return m;
}

// Initialised on first use to the system hooks, so callers that never call setHooks get the real
// file-system queries.
CachedFrameSource::Hooks& currentHooks() {
    static CachedFrameSource::Hooks h = CachedFrameSource::systemHooks();
    return h;
}

// An empty path when no base folder can be found; make and removeStaleFiles then do nothing.
std::filesystem::path systemCacheFolder() {
    const auto base = userBaseFolder("XDG_CACHE_HOME", ".cache");
    return base ? *base / "Ombrix" : std::filesystem::path();
}

bool systemIsNetworkVolume(const std::filesystem::path& path) {
    struct statfs fs {};
    // A path that cannot be queried counts as local, so no cache is attempted for it.
    if (::statfs(path.c_str(), &fs) != 0) return false;
    // Taken through uint32_t so that a value with the top bit set, such as the CIFS one, compares
    // equal whether f_type is signed or not.
    const auto type = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
    if (static_cast<uint32_t>(type) != fuseMagic) return CachedFrameSource::isNetworkFileSystem(type, {});
    // A FUSE mount: its mountinfo entry says which file system it is.
    struct stat st {};
    // The mounted device's major:minor numbers are what identify its line in mountinfo.
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::string mountinfo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A device with no matching line, or a line without a type, counts as local.
    auto mountType = CachedFrameSource::mountTypeOfDevice(mountinfo, major(st.st_dev), minor(st.st_dev));
    return mountType && CachedFrameSource::isNetworkFileSystem(type, *mountType);
}

std::optional<int64_t> systemFreeBytes(const std::filesystem::path& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // Blocks free to unprivileged users times the fragment size, or the block size when the
    // fragment size is zero; for example 1000 blocks of 4096 bytes give 4,096,000. A product
    // beyond 64 bits gives nothing.
    const auto unit = static_cast<int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    if (vfs.f_bavail > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return checkedMul(static_cast<int64_t>(vfs.f_bavail), unit);
}

// A version 4 UUID from the kernel's random source in its 36-character form;
// nothing when no random bytes can be had.
std::optional<std::string> randomUUID() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked; it is called until all 16 have arrived,
        // retrying when a signal interrupts it.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    // Sets the version nibble to 4 and the top two variant bits to 10, as RFC 4122 requires for a
    // random UUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of the 32 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[bytes[i] >> 4]);
        s.push_back(hex[bytes[i] & 0x0F]);
    }
    return s;
}

// Positional writes of a whole range, continuing after partial transfers;
// false when the write fails first.
bool pwriteAll(int fd, const void* buffer, int64_t count, int64_t offset) {
    const auto* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd, p + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        // A write of zero bytes counts as failure, so the loop cannot spin without progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

} // namespace

CachedFrameSource::Hooks CachedFrameSource::systemHooks() {
    return Hooks{systemIsNetworkVolume, systemFreeBytes, systemCacheFolder};
}

CachedFrameSource::Hooks CachedFrameSource::hooks() {
    std::lock_guard guard(hooksLock());
    return currentHooks();
}

// Any hook left empty falls back to the system one, so all three stay callable.
void CachedFrameSource::setHooks(Hooks hooks) {
    Hooks system = systemHooks();
    if (!hooks.isNetworkVolume) hooks.isNetworkVolume = system.isNetworkVolume;
    if (!hooks.freeBytes) hooks.freeBytes = system.freeBytes;
    if (!hooks.cacheFolder) hooks.cacheFolder = system.cacheFolder;
    // The fallbacks are filled in before the lock is taken; only the swap happens under it.
    std::lock_guard guard(hooksLock());
    currentHooks() = std::move(hooks);
}

// mountType is consulted only for the FUSE type: its part after the prefix must equal a listed
// network type exactly, so "fuse.sshfs" is network while "fuse.sshfs2" or a bare "sshfs" is not.
bool CachedFrameSource::isNetworkFileSystem(int64_t statfsType, std::string_view mountType) {
    switch (static_cast<uint32_t>(statfsType)) {
    case nfsMagic:
    case smbMagic:
    case cifsMagic:
    case smb2Magic:
    case v9fsMagic:
    case afsMagic:
    case kafsMagic:
    case cephMagic:
    case codaMagic:
    case ncpMagic:
    case lustreMagic:
        return true;
    case fuseMagic: {
        constexpr std::string_view prefix = "fuse.";
        if (mountType.substr(0, prefix.size()) != prefix) return false;
        const std::string_view subtype = mountType.substr(prefix.size());
        for (std::string_view t : networkFuseTypes) {
            if (subtype == t) return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// Returns the type field of the first line whose third field equals "major:minor"; for example the
// line "36 35 0:45 / /mnt rw shared:1 - fuse.sshfs src rw" asked for 0 and 45 gives "fuse.sshfs".
std::optional<std::string> CachedFrameSource::mountTypeOfDevice(std::string_view mountinfo, unsigned major,
                                                                unsigned minor) {
    // Each line: id parent major:minor root mountpoint options [optional…] - type source superoptions
    const std::string device = std::to_string(major) + ":" + std::to_string(minor);
    size_t start = 0;
    while (start < mountinfo.size()) {
        size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        std::istringstream fields{std::string(mountinfo.substr(start, end - start))};
        start = end + 1;
        std::string id, parent, dev;
        if (!(fields >> id >> parent >> dev) || dev != device) continue;
        std::string field;
        // Skips the mount point, options and any optional fields up to the separator; a line
        // without one is passed over.
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (field == "-" && fields >> type) return type;
    }
    return std::nullopt;
}

bool CachedFrameSource::isOnNetworkVolume(const std::filesystem::path& url) {
    return hooks().isNetworkVolume(url);
}

void CachedFrameSource::removeStaleFiles(std::optional<std::filesystem::path> directory) {
    // Without an explicit folder the hooks' cache folder is used; an empty one means there is
    // nothing to clean.
    const std::filesystem::path folder = directory ? *directory : hooks().cacheFolder();
    if (folder.empty()) return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double cutoff = now - staleAgeSeconds;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    // Any error while listing ends the sweep quietly; removing old files is best effort.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".frames") continue;
        struct stat st {};
        // lstat judges a symbolic link by its own time, and unlink then removes only the link;
        // entries that are directories are left alone.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        const double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
        if (modified < cutoff) ::unlink(path.c_str());
    }
}

std::shared_ptr<CachedFrameSource> CachedFrameSource::make(std::shared_ptr<FrameSource> base,
                                                           std::optional<std::filesystem::path> directory) {
    if (!base) return nullptr;
    const Hooks h = hooks();
    const std::filesystem::path folder = directory ? *directory : h.cacheFolder();
    if (folder.empty()) return nullptr;

    // The folder with any missing parents; the folder itself private to the
    // user. Failures show up when the file is created.
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);

    // Space for every frame is checked up front; a count times size beyond 64 bits gives no cache.
    const int64_t frames = base->frameCount();
    const int64_t frameBytes = base->frameByteCount();
    const auto total = checkedMul(frames, frameBytes);
    if (!total) return nullptr;

    // A cache on another network volume would save nothing.
    if (h.isNetworkVolume(folder)) return nullptr;

    // An unknown amount of free space counts as none. The space must exceed the whole cache plus
    // freeSpaceMargin: exactly equal is refused.
    const int64_t available = h.freeBytes(folder).value_or(0);
    const auto needed = checkedAdd(*total, freeSpaceMargin);
    if (!needed || available <= *needed) return nullptr;

    const auto uuid = randomUUID();
    if (!uuid) return nullptr;
    std::filesystem::path file = folder / (*uuid + ".frames");
    // O_EXCL makes creation fail rather than reuse an existing file of the same name; mode 0600
    // keeps it to the user.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    int rc;
    do {
        // Sizing the file to the whole capture up front lets each frame be written at index times
        // frame size, in any order.
        rc = ::ftruncate(fd, static_cast<off_t>(*total));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        ::unlink(file.c_str());
        return nullptr;
    }
    // The object takes over the descriptor and the file; both are released by its destructor.
    return std::shared_ptr<CachedFrameSource>(
        new CachedFrameSource(std::move(base), std::move(file), fd, static_cast<size_t>(frames), frameBytes));
}

CachedFrameSource::Decision CachedFrameSource::wrapIfOnNetworkVolume(std::shared_ptr<FrameSource> source,
                                                                     bool cacheNetworkSources) {
    // Nothing is wrapped and no message given when there is no source, caching is off, or the file
    // is local.
    if (!source || !cacheNetworkSources || !isOnNetworkVolume(source->url())) return {std::move(source), std::nullopt};
    removeStaleFiles();
    // Size of the whole capture in decimal gigabytes for the messages; for example 10,000 frames
    // of 2,073,600 bytes give 20.736, shown as 20.7.
    const double gigabytes =
        static_cast<double>(source->frameCount()) * static_cast<double>(source->frameByteCount()) / 1e9;
    if (auto cache = make(source)) {
        return {std::move(cache),
                L("Netzlaufwerk: Frames werden beim ersten Lesen in den lokalen Cache-Ordner zwischengespeichert (bis %@ GB, wird beim Schließen gelöscht).",
                  fixedText(gigabytes, 1))};
    }
    // This message quotes 10 GB more than the capture, rounded to whole gigabytes.
    return {std::move(source),
            L("Netzlaufwerk, aber zu wenig freier Platz für den lokalen Zwischenspeicher (%@ GB nötig) – jeder Durchgang liest vom Netz.",
              fixedText(gigabytes + 10, 0))};
}

// cached_ starts with one false flag per frame; its size bounds the indices the cache serves.
CachedFrameSource::CachedFrameSource(std::shared_ptr<FrameSource> base, std::filesystem::path cacheURL, int fd,
                                     size_t frames, int64_t frameBytes)
    : base_(std::move(base)), cacheURL_(std::move(cacheURL)), fd_(fd), frameBytes_(frameBytes), cached_(frames, false) {}

// The cache file lives only as long as this object, however many frames it holds.
CachedFrameSource::~CachedFrameSource() {
    ::close(fd_);
    ::unlink(cacheURL_.c_str());
}

int CachedFrameSource::cachedCount() const {
    std::lock_guard guard(lock_);
    return cachedCount_;
}

// The row bands are collected and discarded for callers that do not want them.
bool CachedFrameSource::readFrame(int index, void* buffer) {
    std::vector<RowBand> filled;
    return readFrameNotingFilledRows(index, buffer, filled);
}

bool CachedFrameSource::readFrameNotingFilledRows(int index, void* buffer, std::vector<RowBand>& filled) {
    // Outside the capture: the base source answers, the cache is not touched.
    if (index < 0 || static_cast<size_t>(index) >= cached_.size())
        return base_->readFrameNotingFilledRows(index, buffer, filled);

    const int64_t n = frameBytes_;
    const int64_t offset = static_cast<int64_t>(index) * n; // within the size checked at creation
    bool isCached;
    {
        std::lock_guard guard(lock_);
        isCached = cached_[static_cast<size_t>(index)];
        const auto kept = filled_.find(index);
        // The row bands recorded when the frame was first fetched are handed back with the cached
        // copy; an empty list when none were recorded.
        filled = kept == filled_.end() ? std::vector<RowBand>{} : kept->second;
    }
    if (isCached) {
        // A frame of zero bytes needs no read.
        if (n < 1) return true;
        if (preadAll(fd_, buffer, n, offset)) return true;
        // The file lost the frame (shortened or unreadable): fetch it again.
    }

    // Only a frame the base source read whole is kept; a failed read from the
    // network is tried again next time.
    if (!base_->readFrameNotingFilledRows(index, buffer, filled)) return false;
    // A failed write still delivers the frame just read; it stays unmarked, so the next read
    // fetches it from the base source again.
    if (n > 0 && !pwriteAll(fd_, buffer, n, offset)) return true;
    {
        std::lock_guard guard(lock_);
        // Two threads may fetch the same frame at once; the flag check keeps cachedCount_ from
        // counting it twice.
        if (!cached_[static_cast<size_t>(index)]) {
            cached_[static_cast<size_t>(index)] = true;
            ++cachedCount_;
        }
        // An empty list removes the entry, so the map holds only frames that have bands.
        if (filled.empty())
            filled_.erase(index);
        else
            filled_[index] = filled;
    }
    return true;
}

} // namespace fennik
