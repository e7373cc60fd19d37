#include "Basics/DefaultsStore.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/RegularFile.hpp"
#include "Basics/UserFolders.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fennik {

namespace fs = std::filesystem;

namespace {

// Save notices kept for the window at most.
constexpr size_t maxSaveNotices = 8;
// How often the end of the store looks for progress of the lock's holder.
constexpr auto progressLook = std::chrono::milliseconds(50);
// Attempts at a lock file that other copies replace again and again.
constexpr int maxLockRounds = 8;

fs::path lockFileOf(const fs::path& file) {
    auto lock = file;
    lock += ".lock";
    return lock;
}

// The files of pending changes an end left: "defaults.json.pending-" and
// the time, the process and a count.
std::string pendingPrefix(const fs::path& file) { return file.filename().string() + ".pending-"; }

// The keys whose values differ between two versions of the values (both
// objects are sorted maps: each look-up is logarithmic).
std::vector<std::string> keysChangedBetween(const nlohmann::json& before, const nlohmann::json& after) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : after.items()) {
        const auto old = before.find(key);
        if (old == before.end() || *old != value) keys.push_back(key);
    }
    for (const auto& [key, value] : before.items())
        if (!after.contains(key)) keys.push_back(key);
    return keys;
}

// A key's new value: null removes it.
void put(nlohmann::json& values, const std::string& key, nlohmann::json value) {
    if (value.is_null()) {
        values.erase(key);
    } else {
        values[key] = std::move(value);
    }
}

// The unsaved changes laid over values read from the file.
void overlay(nlohmann::json& values, const nlohmann::json& changes) {
    for (const auto& [key, value] : changes.items()) put(values, key, value);
}

std::optional<nlohmann::json> valueOf(const nlohmann::json& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return *it;
}

const char* damageText(DefaultsStore::Notice::Damage damage) {
    using Damage = DefaultsStore::Notice::Damage;
    switch (damage) {
    case Damage::notJSON: return "not a JSON object";
    case Damage::tooDeep: return "nested too deeply";
    case Damage::tooLarge: return "too large";
    case Damage::folder: return "a folder";
    case Damage::notRegular: return "not a regular file";
    case Damage::none: break;
    }
    return "damaged";
}

// Moves a damaged file out of the way under a name of its own:
// "defaults.json.damaged-20250101-120000", with "-2", "-3" … after it when
// that name is taken (several within one second). Nothing when it cannot be
// moved, with `error` telling why (ENOENT: it is gone).
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, int& error) {
    error = 0;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char stamp[32] = "";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n <= 100; ++n) {
        auto aside = file;
        aside += ".damaged-" + std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "");
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) {
            error = errno;
            return std::nullopt;
        }
        // A file system without the flag: look first.
        struct stat st {};
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (::rename(file.c_str(), aside.c_str()) == 0) return aside;
        error = errno;
        return std::nullopt;
    }
    error = EEXIST;
    return std::nullopt;
}

// Whether `file` still names the very file that was read (device and inode).
bool stillNames(const std::filesystem::path& file, const FileStamp& read) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == read.device &&
           static_cast<uint64_t>(st.st_ino) == read.inode;
}

// The file's text: indented, or compact when that would be larger than the
// store reads back; nothing when even that is.
std::optional<std::string> fileText(const nlohmann::json& values) {
    std::string text = values.dump(2);
    text += '\n';
    if (static_cast<int64_t>(text.size()) <= DefaultsStore::maxFileBytes) return text;
    // Not even a line end more than needed.
    text = values.dump();
    if (static_cast<int64_t>(text.size()) <= DefaultsStore::maxFileBytes) return text;
    return std::nullopt;
}

// ---- The lock ----
//
// An exclusive flock on the lock file beside the defaults file, held from the
// re-read to the rename. flock needs no write access, so a lock file this user
// may only read (left by a run as another user) locks all the same. Before it,
// a copy passes the gate: an open-file-description lock on the lock file's
// first byte, held only while it waits for the flock. A copy that keeps taking
// the lock must pass the gate each time, and while a waiting copy holds it
// none can: the one waiting is the next to have the lock.

struct LockFile {
    int fd = -1;
    bool writable = false;
    int error = 0;  // why it could not be opened
};

// A lock file that cannot be opened (root's 0600 from a run with umask 077, a
// folder, a dangling link) is the program's own: a new one is renamed into its
// place (a folder is moved aside first, with whatever it holds). False, with
// errno, when that cannot be done either.
bool replaceLockFile(const fs::path& lockFile) {
    struct stat st {};
    if (::lstat(lockFile.c_str(), &st) != 0) return false;  // nothing there: the folder stands in the way
    if (S_ISDIR(st.st_mode)) {
        int error = 0;
        if (!moveAside(lockFile, error)) {
            errno = error;
            return false;
        }
    }
    fs::path folder = lockFile.parent_path();
    if (folder.empty()) folder = ".";
    std::string made = (folder / (atomicTemporaryStem(lockFile.filename().string(), 255) + "XXXXXX")).string();
    const int fd = ::mkostemp(made.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    if (::rename(made.c_str(), lockFile.c_str()) != 0) {
        const int error = errno;
        ::unlink(made.c_str());
        errno = error;
        return false;
    }
    std::fprintf(stderr, "Ombrix: %s could not be opened; replaced\n", lockFile.c_str());
    return true;
}

LockFile openLockFile(const fs::path& lockFile) {
    constexpr int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | flags, 0666);
        if (fd >= 0) return LockFile{fd, true, 0};
        const int refused = errno;
        if (refused == EACCES || refused == EPERM || refused == EROFS) {
            fd = ::open(lockFile.c_str(), O_RDONLY | flags);
            if (fd >= 0) return LockFile{fd, false, 0};
        }
        // Out of descriptors or memory: nothing to replace.
        const bool ours = refused != EMFILE && refused != ENFILE && refused != ENOMEM && refused != EINTR;
        if (attempt > 0 || !ours || !replaceLockFile(lockFile)) return LockFile{-1, false, refused};
    }
    return LockFile{-1, false, EAGAIN};
}

enum class LockState { held, busy, unavailable };

struct LockAttempt {
    int fd = -1;  // the lock, held, when `state` is held
    LockState state = LockState::unavailable;
    int error = 0;
};

// Takes the lock, waiting for it or not. A lock taken on a file another copy
// has since replaced is no lock: the file the name leads to now is locked.
LockAttempt takeLockFile(const fs::path& lockFile, bool wait) {
    for (int round = 0; round < maxLockRounds; ++round) {
        const LockFile opened = openLockFile(lockFile);
        if (opened.fd < 0) return LockAttempt{-1, LockState::unavailable, opened.error};
        const int fd = opened.fd;
        struct flock gate {};
        gate.l_type = F_WRLCK;
        gate.l_whence = SEEK_SET;
        gate.l_start = 0;
        gate.l_len = 1;
        bool gated = false;
        if (opened.writable) {
            int r = 0;
            while ((r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &gate)) != 0 && errno == EINTR) {
            }
            if (r == 0) {
                gated = true;
            } else if (errno == EAGAIN || errno == EACCES) {
                ::close(fd);
                return LockAttempt{-1, LockState::busy, 0};
            }
            // Otherwise the file system has no such locks: the flock alone.
        }
        int r = 0;
        while ((r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return LockAttempt{-1, LockState::busy, 0};
            return LockAttempt{-1, LockState::unavailable, error};
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(lockFile.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            if (gated) {
                gate.l_type = F_UNLCK;
                (void)::fcntl(fd, F_OFD_SETLK, &gate);
            }
            return LockAttempt{fd, LockState::held, 0};
        }
        ::close(fd);  // replaced meanwhile: the new one
    }
    return LockAttempt{-1, LockState::unavailable, EAGAIN};
}

} // namespace

// The lock while this store holds it; closing the file lets it go.
class DefaultsStore::HeldLock {
public:
    explicit HeldLock(int fd) : fd_(fd) {}
    HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldLock& operator=(HeldLock&&) = delete;
    HeldLock(const HeldLock&) = delete;
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// A blocking wait for the lock, on a thread of its own so that the store can
// give it up (the end of the program must not wait for a stopped copy): the
// thread then lets the lock go as soon as it has it, whether the store is
// still there or not.
struct DefaultsStore::PendingLock {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    int fd = -1;     // the lock, once done
    int error = 0;   // why there is none

    void finish(int lock, int why) {
        std::lock_guard guard(mutex);
        if (abandoned && lock >= 0) {
            ::close(lock);
            lock = -1;
        }
        fd = lock;
        error = why;
        done = true;
        changed.notify_all();
    }
    void abandon() {
        std::lock_guard guard(mutex);
        abandoned = true;
        if (fd >= 0) ::close(std::exchange(fd, -1));
        changed.notify_all();
    }
};

DefaultsStore& DefaultsStore::shared() {
    static DefaultsStore store(defaultFile().value_or(std::filesystem::path()));
    return store;
}

DefaultsStore::DefaultsStore(std::filesystem::path file) : file_(std::move(file)) {}

DefaultsStore::~DefaultsStore() {
    finish();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++generation_;
        if (pendingLock_) pendingLock_->abandon();
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

std::optional<std::filesystem::path> DefaultsStore::defaultFile() {
    const auto base = userBaseFolder("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / "ombrix" / "defaults.json";
}

void DefaultsStore::useFile(const std::filesystem::path& file) {
    finish();
    {
        std::lock_guard writeLock(writeMutex_);
        std::lock_guard lock(mutex_);
        ++generation_;
        if (pendingLock_) pendingLock_->abandon();
        if (!queue_.empty()) done_ = std::max(done_, queue_.back().number);
        queue_.clear();
        file_ = file;
        // Unwritten changes and what was found belonged to the old file.
        fileValues_ = nlohmann::json::object();
        values_ = nlohmann::json::object();
        unsaved_ = nlohmann::json::object();
        waitingSince_.reset();
        waitNoticed_ = false;
        failureNoticed_ = false;
        unsavedTold_ = false;
        ownPending_.reset();
        saveNotices_.clear();
        inMemory_ = false;
        notice_.reset();
        stamp_.reset();
        loadFirstLocked();
    }
    written_.notify_all();
}

void DefaultsStore::setSeams(Seams seams) {
    std::lock_guard lock(mutex_);
    seams_ = std::move(seams);
}

DefaultsStore::Clock DefaultsStore::clockLocked() const {
    if (seams_.now) return seams_.now;
    return [] { return std::chrono::steady_clock::now(); };
}

std::optional<DefaultsStore::Notice> DefaultsStore::takeNotice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, std::nullopt);
}

std::optional<DefaultsStore::SaveNotice> DefaultsStore::takeSaveNotice() {
    std::lock_guard lock(mutex_);
    if (saveNotices_.empty()) return std::nullopt;
    SaveNotice notice = std::move(saveNotices_.front());
    saveNotices_.pop_front();
    return notice;
}

void DefaultsStore::leaveSaveNoticeLocked(SaveNotice notice) {
    using Kind = SaveNotice::Kind;
    if (notice.kind == Kind::failed) {
        // Said once a run (until a write succeeds): every later change
        // would fail alike.
        if (failureNoticed_) return;
        failureNoticed_ = true;
    }
    if (notice.kind == Kind::failed || notice.kind == Kind::waiting) unsavedTold_ = true;
    if (saveNotices_.size() >= maxSaveNotices) saveNotices_.pop_front();
    saveNotices_.push_back(std::move(notice));
    noticeToTell_ = true;
}

void DefaultsStore::leaveSaveNotice(SaveNotice notice) {
    std::lock_guard lock(mutex_);
    leaveSaveNoticeLocked(std::move(notice));
}

void DefaultsStore::tellSaveNotices() {
    if (noticeToTell_.exchange(false)) noticeObservers_.notify();
}

std::filesystem::path DefaultsStore::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

FileStamp DefaultsStore::stampOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return FileStamp{};
    return fileStamp(st);
}

// MARK: Reading

std::vector<std::string> DefaultsStore::refreshLocked() const {
    if (inMemory_) return {};
    // One stat per read: the file is read again only when another process
    // (or another store) has written it since.
    if (!stamp_) {
        loadFirstLocked();
        return {};  // the first read changes nothing anyone saw
    }
    if (*stamp_ != stampOf(file_)) return loadLocked();
    return {};
}

void DefaultsStore::loadFirstLocked() const {
    loadLocked();
    takePendingLocked();
}

void DefaultsStore::keepInMemoryLocked(Notice notice) const {
    inMemory_ = true;
    notice_ = std::move(notice);
    // Nothing is written any more: what waits stays in memory for the run.
    if (!queue_.empty()) done_ = std::max(done_, queue_.back().number);
    queue_.clear();
    waitingSince_.reset();
    waitNoticed_ = false;
    written_.notify_all();
}

std::vector<std::string> DefaultsStore::composeLocked() const {
    nlohmann::json next = fileValues_;
    overlay(next, unsaved_);
    std::vector<std::string> changed = keysChangedBetween(values_, next);
    values_ = std::move(next);
    return changed;
}

std::vector<std::string> DefaultsStore::loadLocked(bool underLock) const {
    if (inMemory_) return {};
    if (file_.empty()) {
        std::fprintf(stderr, "Ombrix: no home folder for the settings; they are kept until Ombrix quits\n");
        keepInMemoryLocked(Notice{Notice::Kind::noFolder, Notice::Damage::none, {}, {}});
        return {};
    }
    // The lock this read takes to move a damaged file aside, held to the end.
    std::optional<HeldLock> ownLock;
    // Under the lock, another copy may still have moved or replaced the file
    // between the read and the move: it is read again, a few times at most.
    for (int round = 0; round < 8; ++round) {
        stamp_ = stampOf(file_);
        const RegularFileRead read = readRegularFile(file_, maxFileBytes);
        using Failure = RegularFileRead::Failure;
        if (read.failure == Failure::cannotOpen && (read.error == ENOENT || read.error == ENOTDIR)) {
            // No file yet: the defaults.
            fileValues_ = nlohmann::json::object();
            return composeLocked();
        }
        if (read.failure == Failure::cannotOpen || read.failure == Failure::readFailed) {
            // The file holds the user's settings, which this store cannot see:
            // writing it would replace them. It stays as it is; the values
            // stay as they were.
            std::fprintf(stderr, "Ombrix: %s cannot be read (%s); settings are kept until Ombrix quits\n",
                         file_.c_str(), std::strerror(read.error));
            keepInMemoryLocked(Notice{Notice::Kind::unreadable, Notice::Damage::none, file_, {}});
            return {};
        }

        using Damage = Notice::Damage;
        Damage damage = Damage::none;
        if (read.failure == Failure::notRegular) {
            std::error_code ec;
            damage = std::filesystem::is_directory(file_, ec) ? Damage::folder : Damage::notRegular;
        } else if (read.failure == Failure::tooLarge) {
            damage = Damage::tooLarge;
        } else if (jsonNestingDepth(read.bytes) > static_cast<size_t>(maxNesting)) {
            // Reading, copying and writing JSON values recurse once per level of
            // nesting: a document nested deeper than any settings need is refused
            // rather than allowed to overflow the stack later.
            damage = Damage::tooDeep;
        } else {
            nlohmann::json parsed = nlohmann::json::parse(read.bytes, nullptr, false);
            if (parsed.is_object()) {
                fileValues_ = std::move(parsed);
                return composeLocked();
            }
            damage = Damage::notJSON;
        }

        if (!underLock && !ownLock) {
            if (seams_.judgedDamaged) seams_.judgedDamaged();
            // The file is moved aside only under the change lock: another
            // copy judging it at the same time may be moving it, or writing
            // good settings in its place.
            const LockAttempt attempt = takeLockFile(lockFileOf(file_), false);
            if (attempt.state != LockState::held) {
                // Held by another copy (or no lock to be had): the file stays
                // for the change that holds the lock, which judges it again.
                // Until then the settings are the defaults.
                fileValues_ = nlohmann::json::object();
                stamp_ = read.stamp;
                return composeLocked();
            }
            ownLock.emplace(attempt.fd);
            continue;  // judged again under the lock
        }
        if (seams_.movingAside) seams_.movingAside();
        // Keep a damaged file for the user instead of overwriting it later;
        // only the file judged, never one put in its place since.
        if (!stillNames(file_, read.stamp)) continue;
        int error = 0;
        const auto aside = moveAside(file_, error);
        if (!aside && error == ENOENT) continue;  // gone meanwhile: read what is there now
        if (!aside) {
            std::fprintf(stderr, "Ombrix: %s is %s and cannot be moved aside; settings are kept until Ombrix quits\n",
                         file_.c_str(), damageText(damage));
            keepInMemoryLocked(Notice{Notice::Kind::unreadable, damage, file_, {}});
            return {};
        }
        std::fprintf(stderr, "Ombrix: %s is %s; moved aside to %s\n", file_.c_str(), damageText(damage),
                     aside->c_str());
        notice_ = Notice{Notice::Kind::reset, damage, file_, *aside};
        stamp_ = stampOf(file_);
        fileValues_ = nlohmann::json::object();
        return composeLocked();
    }
    // Changed under the lock again and again: the settings stay in memory
    // this time and the file is judged again with the next read.
    fileValues_ = nlohmann::json::object();
    stamp_ = FileStamp{};
    return composeLocked();
}

void DefaultsStore::takePendingLocked() const {
    if (inMemory_ || file_.empty()) return;
    const std::string prefix = pendingPrefix(file_);
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(file_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    }
    if (found.empty()) return;
    // Oldest first: the names begin with the time.
    std::sort(found.begin(), found.end());
    if (found.size() > maxPendingFiles) found.resize(maxPendingFiles);
    for (const fs::path& path : found) {
        const RegularFileRead read = readRegularFile(path, maxFileBytes);
        nlohmann::json changes;
        if (read.failure == RegularFileRead::Failure::none &&
            jsonNestingDepth(read.bytes) <= static_cast<size_t>(maxNesting))
            changes = nlohmann::json::parse(read.bytes, nullptr, false);
        if (!changes.is_object()) {
            std::fprintf(stderr, "Ombrix: %s holds no settings; left as it is\n", path.c_str());
            continue;
        }
        // Seen at once; written by the writer thread under the lock, and the
        // file removed then, unless another copy has applied it meanwhile.
        for (const auto& [key, value] : changes.items()) unsaved_[key] = value;
        Change change;
        change.number = ++queued_;
        change.pending = path;
        change.pendingStamp = read.stamp;
        change.pendingChanges = std::move(changes);
        queue_.push_back(std::move(change));
    }
    if (queue_.empty()) return;
    composeLocked();
    startWriterLocked();
    wake_.notify_one();
}

template <class Read>
auto DefaultsStore::readFresh(Read read) const {
    std::vector<std::string> changed;
    decltype(read(values_)) result;
    {
        std::lock_guard lock(mutex_);
        changed = refreshLocked();
        result = read(values_);
    }
    for (const std::string& key : changed) notify(key);
    return result;
}

std::optional<nlohmann::json> DefaultsStore::value(const std::string& key) const {
    return readFresh([&key](const nlohmann::json& values) { return valueOf(values, key); });
}

std::optional<std::string> DefaultsStore::string(const std::string& key) const {
    return readFresh([&key](const nlohmann::json& values) -> std::optional<std::string> {
        auto it = values.find(key);
        if (it == values.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    });
}

std::optional<bool> DefaultsStore::boolean(const std::string& key) const {
    return readFresh([&key](const nlohmann::json& values) -> std::optional<bool> {
        auto it = values.find(key);
        if (it == values.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    });
}

std::optional<double> DefaultsStore::number(const std::string& key) const {
    return readFresh([&key](const nlohmann::json& values) -> std::optional<double> {
        auto it = values.find(key);
        if (it == values.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    });
}

// MARK: Changing

bool DefaultsStore::set(const std::string& key, nlohmann::json value) {
    // By copy: the writer thread makes the value again from the file.
    return update(key, [value = std::move(value)](const std::optional<nlohmann::json>&) { return value; });
}

bool DefaultsStore::remove(const std::string& key) {
    return update(key, [](const std::optional<nlohmann::json>&) { return nlohmann::json(); });
}

void DefaultsStore::startWriterLocked() const {
    if (writer_.joinable()) return;
    // The writer changes the store's state; a first read may be what finds
    // the changes an earlier run left.
    writer_ = std::thread(&DefaultsStore::writerLoop, const_cast<DefaultsStore*>(this));
}

bool DefaultsStore::update(const std::string& key, const Modify& modify) {
    ChangedKeys<> external;
    bool refused = false;
    std::exception_ptr failed;
    {
        // This store's changes are made in their order; nobody waits here
        // for the disk, the lock file or another process.
        std::lock_guard writeLock(writeMutex_);
        std::optional<nlohmann::json> current;
        {
            std::lock_guard lock(mutex_);
            external.add(refreshLocked());
            current = valueOf(values_, key);
        }
        // This key is told below in any case.
        external.erase(key);
        nlohmann::json value;
        try {
            value = modify(current);
        } catch (...) {
            // Nothing has changed; what was found is told all the same.
            failed = std::current_exception();
        }
        if (!failed) {
            std::lock_guard lock(mutex_);
            const bool toFile = !inMemory_ && !file_.empty();
            const std::optional<nlohmann::json> before = valueOf(values_, key);
            put(values_, key, value);
            if (toFile && !fileText(values_)) {
                // The file would grow past what the store reads back: the
                // change is refused, in memory as on disk.
                put(values_, key, before.value_or(nlohmann::json()));
                refused = true;
            } else {
                unsaved_[key] = value;
                if (toFile) {
                    Change change;
                    change.number = ++queued_;
                    change.key = key;
                    change.modify = modify;
                    change.made = std::move(value);
                    queue_.push_back(std::move(change));
                    startWriterLocked();
                    wake_.notify_one();
                }
            }
        }
    }
    notify(external);
    if (failed) std::rethrow_exception(failed);
    if (refused) {
        std::fprintf(stderr, "Ombrix: change of %s not saved: the settings file would grow past %lld bytes\n",
                     key.c_str(), static_cast<long long>(maxFileBytes));
        leaveSaveNotice(SaveNotice{SaveNotice::Kind::refused, {}});
    }
    tellSaveNotices();
    if (refused) return false;
    notify(key);
    return true;
}

// MARK: The writer thread

void DefaultsStore::writerLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // At the end, finish() has written (or kept) what was queued.
        if (stopping_) break;
        const fs::path target = file_;
        const uint64_t generation = generation_;
        lock.unlock();
        writeQueued(target, generation);
        lock.lock();
    }
}

void DefaultsStore::writeQueued(const fs::path& target, uint64_t generation) {
    std::error_code folderError;
    std::filesystem::create_directories(target.parent_path(), folderError);
    if (folderError) {
        failQueued(target.parent_path().string() + ": " + folderError.message(), generation);
        return;
    }
    int error = 0;
    std::optional<HeldLock> lock = takeLock(target, generation, error);
    if (!lock) {
        // Never written without the lock: kept for the run and written with
        // the next change that can take it. (Nothing to do when the wait
        // was given up.)
        if (error != 0) failQueued(lockFileOf(target).string() + ": " + std::strerror(error), generation);
        return;
    }
    writeBatch(target, generation, lock);
}

void DefaultsStore::failQueued(const std::string& error, uint64_t generation) {
    std::fprintf(stderr, "Ombrix: settings not saved: %s\n", error.c_str());
    {
        std::lock_guard lock(mutex_);
        if (generation_ != generation) return;
        // What was queued stays in memory (unsaved_) and goes out with the
        // next write that can be made.
        if (!queue_.empty()) done_ = std::max(done_, queue_.back().number);
        queue_.clear();
        waitingSince_.reset();
        waitNoticed_ = false;
        leaveSaveNoticeLocked(SaveNotice{SaveNotice::Kind::failed, error});
    }
    tellSaveNotices();
    written_.notify_all();
}

std::optional<DefaultsStore::HeldLock> DefaultsStore::takeLock(const fs::path& target, uint64_t generation,
                                                               int& error) {
    error = 0;
    const fs::path lockPath = lockFileOf(target);
    const LockAttempt first = takeLockFile(lockPath, false);
    if (first.state == LockState::held) return HeldLock(first.fd);
    if (first.state == LockState::unavailable) {
        error = first.error != 0 ? first.error : EIO;
        return std::nullopt;
    }
    // Another process holds it, or waits for it at the gate: a thread of its
    // own waits in line.
    auto pending = std::make_shared<PendingLock>();
    Clock clock;
    std::function<void()> busy;
    bool virtualClock = false;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != generation || stopping_) return std::nullopt;
        pendingLock_ = pending;
        waitingForLock_ = true;
        clock = clockLocked();
        virtualClock = static_cast<bool>(seams_.now);
        busy = seams_.lockBusy;
    }
    try {
        std::thread([pending, lockPath] {
            const LockAttempt taken = takeLockFile(lockPath, true);
            pending->finish(taken.state == LockState::held ? taken.fd : -1, taken.error != 0 ? taken.error : EIO);
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(mutex_);
        pendingLock_.reset();
        waitingForLock_ = false;
        error = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return std::nullopt;
    }
    // The clock outside the data lock: a test's clock may read the store.
    const auto started = clock();
    {
        std::lock_guard lock(mutex_);
        if (!waitingSince_) waitingSince_ = started;
    }
    const auto over = [&] { return pending->done || pending->abandoned; };
    while (true) {
        // After a long wait the window hears that the changes are not saved yet.
        const auto at = clock();
        bool due = false, noticed = false;
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            if (waitingSince_) deadline = *waitingSince_ + std::chrono::milliseconds(longWaitMilliseconds);
            if (waitingSince_ && !waitNoticed_ && at >= deadline) {
                waitNoticed_ = true;
                due = true;
                leaveSaveNoticeLocked(SaveNotice{SaveNotice::Kind::waiting, lockPath.string()});
            }
            noticed = waitNoticed_;
        }
        if (due) {
            std::fprintf(stderr, "Ombrix: settings not saved yet: %s is held by another process\n", lockPath.c_str());
            tellSaveNotices();
        }
        if (virtualClock && busy && !noticed) {
            {
                std::lock_guard lock(pending->mutex);
                if (over()) break;
            }
            busy();  // stands for the wait: the test moves its clock
            continue;
        }
        std::unique_lock lock(pending->mutex);
        if (virtualClock || noticed) {
            pending->changed.wait(lock, over);
        } else {
            pending->changed.wait_until(lock, deadline, over);
        }
        if (over()) break;
    }
    {
        std::lock_guard lock(mutex_);
        if (pendingLock_ == pending) pendingLock_.reset();
        waitingForLock_ = false;
    }
    std::lock_guard lock(pending->mutex);
    if (pending->abandoned) return std::nullopt;
    if (pending->fd < 0) {
        error = pending->error;
        return std::nullopt;
    }
    return HeldLock(std::exchange(pending->fd, -1));
}

void DefaultsStore::writeBatch(const fs::path& target, uint64_t generation, std::optional<HeldLock>& held) {
    std::vector<Change> batch;
    std::set<std::string> batchKeys;  // the keys the batch makes afresh
    nlohmann::json carried;           // unsaved values no longer queued (a failed write)
    nlohmann::json base;              // the file as it stands, then with the changes
    ChangedKeys<> told;
    std::function<void(const fs::path&, std::string_view)> write;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != generation || file_ != target || queue_.empty()) return;
        // Fresh from the file, under the lock: what another process wrote is
        // kept. The changes' own values stay over it meanwhile (unsaved_):
        // a read never sees the old value of a change being made again.
        told.add(loadLocked(true));
        if (inMemory_) {
            // The file cannot be read any more (or moved aside): nothing is
            // written, what waited stays in memory; keepInMemoryLocked has
            // emptied the queue.
            held.reset();
        } else {
            batch.assign(queue_.begin(), queue_.end());
            for (const Change& change : batch) {
                if (change.pending.empty()) {
                    batchKeys.insert(change.key);
                } else {
                    for (const auto& [key, value] : change.pendingChanges.items()) batchKeys.insert(key);
                }
            }
            carried = nlohmann::json::object();
            for (const auto& [key, value] : unsaved_.items())
                if (!batchKeys.contains(key)) carried[key] = value;
            base = fileValues_;
            write = seams_.write;
        }
    }
    if (batch.empty()) {
        tellSaveNotices();
        notify(told);
        written_.notify_all();
        return;
    }
    overlay(base, carried);
    const nlohmann::json start = base;

    // The changes made afresh, in their order; with `each`, every change that
    // makes the file too large is refused, alone.
    std::vector<bool> applies(batch.size(), true);  // a file of pending changes is still there
    for (size_t i = 0; i < batch.size(); ++i)
        if (!batch[i].pending.empty()) applies[i] = stampOf(batch[i].pending) == batch[i].pendingStamp;
    std::vector<bool> refused(batch.size(), false);
    const auto makeAll = [&](nlohmann::json& values, bool each) {
        for (size_t i = 0; i < batch.size(); ++i) {
            Change& change = batch[i];
            if (!change.pending.empty()) {
                if (!applies[i]) continue;
                const nlohmann::json before = each ? values : nlohmann::json();
                overlay(values, change.pendingChanges);
                if (each && !fileText(values)) {
                    values = before;
                    refused[i] = true;
                }
                continue;
            }
            const std::optional<nlohmann::json> current = valueOf(values, change.key);
            nlohmann::json value;
            try {
                value = change.modify(current);
            } catch (...) {
                value = change.made;
            }
            put(values, change.key, std::move(value));
            if (each && !fileText(values)) {
                put(values, change.key, current.value_or(nlohmann::json()));
                refused[i] = true;
            }
        }
    };
    makeAll(base, false);
    std::optional<std::string> text = fileText(base);
    if (!text) {
        base = start;
        makeAll(base, true);
        text = fileText(base);
    }
    const bool anyRefused = std::find(refused.begin(), refused.end(), true) != refused.end();

    bool written = false;
    std::string failure;
    if (text) {
        try {
            if (write) {
                write(target, *text);
            } else {
                writeFileAtomically(target, *text);
            }
            written = true;
        } catch (const std::exception& e) {
            // The values stay in this store for the run and go out with the
            // next change that can be written.
            failure = e.what();
        }
    }
    // Still under the lock: the version just written is this store's, and
    // the files of pending changes it applied are done with.
    const FileStamp after = written ? stampOf(target) : FileStamp{};
    if (written)
        for (size_t i = 0; i < batch.size(); ++i)
            if (!batch[i].pending.empty() && applies[i] && stampOf(batch[i].pending) == batch[i].pendingStamp)
                ::unlink(batch[i].pending.c_str());

    const uint64_t last = batch.back().number;
    {
        std::lock_guard lock(mutex_);
        if (generation_ == generation && file_ == target) {
            if (written) {
                fileValues_ = std::move(base);
                stamp_ = after;
            }
            while (!queue_.empty() && queue_.front().number <= last) queue_.pop_front();
            // Done with, unless a later change of the key waits: written, or
            // refused (the key takes its value from the file again).
            std::set<std::string> later;
            for (const Change& change : queue_) {
                if (change.pending.empty()) {
                    later.insert(change.key);
                } else {
                    for (const auto& [key, value] : change.pendingChanges.items()) later.insert(key);
                }
            }
            const auto drop = [&](const std::string& key) {
                if (!later.contains(key)) unsaved_.erase(key);
            };
            if (written) {
                for (const std::string& key : batchKeys) drop(key);
                for (const auto& [key, value] : carried.items()) drop(key);
            } else if (!text) {
                for (const std::string& key : batchKeys) drop(key);
            }
            told.add(composeLocked());
            if (written) {
                waitingSince_.reset();
                waitNoticed_ = false;
                if (unsavedTold_) {
                    unsavedTold_ = false;
                    failureNoticed_ = false;
                    leaveSaveNoticeLocked(SaveNotice{SaveNotice::Kind::saved, {}});
                }
                if (ownPending_ && unsaved_.empty()) {
                    ::unlink(ownPending_->c_str());
                    ownPending_.reset();
                }
            } else if (!failure.empty()) {
                leaveSaveNoticeLocked(SaveNotice{SaveNotice::Kind::failed, failure});
            }
            if (anyRefused || !text) leaveSaveNoticeLocked(SaveNotice{SaveNotice::Kind::refused, {}});
        }
    }
    held.reset();
    if (!failure.empty()) std::fprintf(stderr, "Ombrix: settings not saved: %s\n", failure.c_str());
    if (anyRefused || !text)
        std::fprintf(stderr, "Ombrix: a change not saved: the settings file would grow past %lld bytes\n",
                     static_cast<long long>(maxFileBytes));
    tellSaveNotices();
    notify(told);
    {
        std::lock_guard lock(mutex_);
        done_ = std::max(done_, last);
    }
    written_.notify_all();
}

// MARK: The end

std::optional<std::filesystem::path> DefaultsStore::keepPending(const nlohmann::json& changes) {
    fs::path file;
    {
        std::lock_guard lock(mutex_);
        file = file_;
    }
    const std::optional<std::string> text = fileText(changes);
    if (file.empty() || !text) return std::nullopt;
    static std::atomic<unsigned> count = 0;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char stamp[32] = "";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path pending = file.parent_path() / (pendingPrefix(file) + stamp + "-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(++count));
    try {
        writeFileAtomically(pending, *text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Ombrix: %s\n", e.what());
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    ownPending_ = pending;
    return pending;
}

bool DefaultsStore::finish() {
    std::unique_lock lock(mutex_);
    const uint64_t last = queued_;
    if (done_ >= last) return true;
    const Clock clock = clockLocked();
    const bool virtualClock = static_cast<bool>(seams_.now);
    const std::function<void()> ending = seams_.ending;
    const fs::path file = file_;
    FileStamp fileSeen = stampOf(file), folderSeen = stampOf(file.parent_path());
    lock.unlock();
    auto lastProgress = clock();
    lock.lock();
    bool givenUp = false;
    while (done_ < last) {
        // Progress: this store's writer is at work, or another process
        // wrote the file or changed its folder (a temporary made, renamed).
        bool progress = !waitingForLock_;
        const FileStamp fileNow = stampOf(file), folderNow = stampOf(file.parent_path());
        if (fileNow != fileSeen || folderNow != folderSeen) {
            progress = true;
            fileSeen = fileNow;
            folderSeen = folderNow;
        }
        lock.unlock();
        const auto at = clock();
        lock.lock();
        if (done_ >= last) break;
        if (progress) {
            lastProgress = at;
        } else if (at - lastProgress >= std::chrono::milliseconds(exitWaitMilliseconds)) {
            givenUp = true;
            break;
        }
        if (virtualClock) {
            if (ending) {
                lock.unlock();
                ending();  // stands for the wait: the test moves its clock
                lock.lock();
            } else {
                written_.wait(lock, [&] { return done_ >= last; });
            }
        } else {
            written_.wait_for(lock, progressLook, [&] { return done_ >= last; });
        }
    }
    if (!givenUp) return true;
    // What is not written now is kept for the next start.
    const nlohmann::json changes = unsaved_;
    ++generation_;
    if (pendingLock_) pendingLock_->abandon();
    if (!queue_.empty()) done_ = std::max(done_, queue_.back().number);
    queue_.clear();
    waitingSince_.reset();
    waitNoticed_ = false;
    lock.unlock();
    written_.notify_all();
    const std::string lockPath = lockFileOf(file).string();
    if (const auto kept = keepPending(changes)) {
        std::fprintf(stderr, "Ombrix: settings not saved: %s is held by another process; kept in %s for the next start\n",
                     lockPath.c_str(), kept->c_str());
        leaveSaveNotice(SaveNotice{SaveNotice::Kind::kept, kept->string()});
    } else {
        std::fprintf(stderr, "Ombrix: settings not saved: %s is held by another process\n", lockPath.c_str());
        std::lock_guard guard(mutex_);
        failureNoticed_ = false;  // this one is told whatever was told before
        leaveSaveNoticeLocked(SaveNotice{SaveNotice::Kind::failed, lockPath + ": " + std::strerror(EWOULDBLOCK)});
    }
    tellSaveNotices();
    return false;
}

bool DefaultsStore::waitUntilWritten(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const uint64_t last = queued_;
    return written_.wait_for(lock, timeout, [&] { return done_ >= last; });
}

// MARK: Observers

DefaultsStore::ObserverID DefaultsStore::addObserver(Observer observer) {
    return observers_.add(std::move(observer));
}

void DefaultsStore::removeObserver(ObserverID id) {
    observers_.remove(id);
}

DefaultsStore::ObserverID DefaultsStore::addNoticeObserver(std::function<void()> observer) {
    return noticeObservers_.add(std::move(observer));
}

void DefaultsStore::removeNoticeObserver(ObserverID id) {
    noticeObservers_.remove(id);
}

void DefaultsStore::notify(const std::string& key) const {
    observers_.notify(key);
}

void DefaultsStore::notify(const ChangedKeys<>& keys) const {
    for (const std::string& key : keys.keys()) notify(key);
}

} // namespace fennik
