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
#include <map>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fennik {

namespace {

// The advisory lock of one change: an exclusive flock on the lock file beside
// the defaults file, held from the re-read to the rename. It is tried once and
// never waited for here: a change that finds it held waits on the writer
// thread. flock needs no write access, so a lock file this user may only read
// (left by a run as another user) locks all the same.
class ChangeLock {
public:
    enum class State { held, busy, unavailable };

    explicit ChangeLock(const std::filesystem::path& lockFile) {
        constexpr int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | flags, 0666);
        if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            const int refused = errno;
            fd_ = ::open(lockFile.c_str(), O_RDONLY | flags);
            // No lock file to read either: why it could not be made.
            if (fd_ < 0) errno = errno == ENOENT ? refused : errno;
        }
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) {
                state_ = State::busy;
            } else {
                error_ = errno;
            }
            ::close(fd_);
            fd_ = -1;
            return;
        }
        state_ = State::held;
    }
    ~ChangeLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

    State state() const { return state_; }
    bool held() const { return state_ == State::held; }
    // Why the lock could not be had when it is unavailable.
    int error() const { return error_; }

private:
    int fd_ = -1;
    State state_ = State::unavailable;
    int error_ = 0;
};

// How often the writer thread tries a lock another process holds.
constexpr auto lockRetry = std::chrono::milliseconds(10);
// Save notices kept for the window at most.
constexpr size_t maxSaveNotices = 8;

std::filesystem::path lockFileOf(const std::filesystem::path& file) {
    auto lock = file;
    lock += ".lock";
    return lock;
}

// The keys whose values differ between two versions of the values.
std::vector<std::string> changedKeys(const nlohmann::json& before, const nlohmann::json& after) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : after.items()) {
        const auto old = before.find(key);
        if (old == before.end() || *old != value) keys.push_back(key);
    }
    for (const auto& [key, value] : before.items())
        if (!after.contains(key)) keys.push_back(key);
    return keys;
}

// The unsaved changes laid over values read from the file.
void overlay(nlohmann::json& values, const nlohmann::json& changes) {
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            values.erase(key);
        } else {
            values[key] = value;
        }
    }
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

void append(std::vector<std::string>& keys, std::vector<std::string> more) {
    for (std::string& key : more)
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

} // namespace

DefaultsStore& DefaultsStore::shared() {
    static DefaultsStore store(defaultFile().value_or(std::filesystem::path()));
    return store;
}

DefaultsStore::DefaultsStore(std::filesystem::path file) : file_(std::move(file)) {}

DefaultsStore::~DefaultsStore() {
    {
        std::lock_guard lock(mutex_);
        if (!writer_.joinable()) return;
    }
    // A copy stopped while it holds the lock must not keep this one from
    // quitting.
    waitUntilWritten(std::chrono::milliseconds(exitWaitMilliseconds));
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (!waiting_.empty()) {
            std::fprintf(stderr, "Ombrix: settings not saved: %s is held by another process\n",
                         lockFileOf(file_).c_str());
            waiting_.clear();
        }
    }
    wake_.notify_all();
    writer_.join();
}

std::optional<std::filesystem::path> DefaultsStore::defaultFile() {
    const auto base = userBaseFolder("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / "ombrix" / "defaults.json";
}

void DefaultsStore::useFile(const std::filesystem::path& file) {
    std::vector<std::string> changed;
    {
        std::lock_guard writeLock(writeMutex_);
        std::lock_guard lock(mutex_);
        file_ = file;
        // Unwritten changes and what was found belonged to the old file.
        unsaved_ = nlohmann::json::object();
        waiting_.clear();
        waitingSince_.reset();
        waitNoticed_ = false;
        failureNoticed_ = false;
        saveNotices_.clear();
        untold_.clear();
        inMemory_ = false;
        notice_.reset();
        values_ = nlohmann::json::object();
        loadLocked();
    }
    written_.notify_all();
}

void DefaultsStore::setSeams(Seams seams) {
    std::lock_guard lock(mutex_);
    seams_ = std::move(seams);
}

std::chrono::steady_clock::time_point DefaultsStore::now() const {
    std::function<std::chrono::steady_clock::time_point()> clock;
    {
        std::lock_guard lock(mutex_);
        clock = seams_.now;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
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

void DefaultsStore::leaveSaveNotice(SaveNotice notice) {
    {
        std::lock_guard lock(mutex_);
        if (notice.kind == SaveNotice::Kind::failed) {
            // Said once a run: every later change would fail alike.
            if (failureNoticed_) return;
            failureNoticed_ = true;
        }
        if (saveNotices_.size() >= maxSaveNotices) saveNotices_.pop_front();
        saveNotices_.push_back(std::move(notice));
    }
    noticeToTell_ = true;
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

std::vector<std::string> DefaultsStore::refreshLocked() const {
    if (inMemory_) return {};
    // One stat per read: the file is read again only when another process
    // (or another store) has written it since.
    if (!stamp_) {
        loadLocked();
        return {};  // the first read changes nothing anyone saw
    }
    if (*stamp_ != stampOf(file_)) return loadLocked();
    return {};
}

void DefaultsStore::keepInMemoryLocked(Notice notice) const {
    inMemory_ = true;
    notice_ = std::move(notice);
    overlay(values_, unsaved_);
}

std::vector<std::string> DefaultsStore::loadLocked(bool underLock) const {
    if (inMemory_) return {};
    if (file_.empty()) {
        std::fprintf(stderr, "Ombrix: no home folder for the settings; they are kept until Ombrix quits\n");
        keepInMemoryLocked(Notice{Notice::Kind::noFolder, Notice::Damage::none, {}, {}});
        return {};
    }
    nlohmann::json before = std::move(values_);
    // The lock this read takes to move a damaged file aside, held to the end.
    std::optional<ChangeLock> ownLock;
    // Under the lock, another copy may still have moved or replaced the file
    // between the read and the move: it is read again, a few times at most.
    for (int round = 0; round < 8; ++round) {
        stamp_ = stampOf(file_);
        values_ = nlohmann::json::object();
        const RegularFileRead read = readRegularFile(file_, maxFileBytes);
        using Failure = RegularFileRead::Failure;
        if (read.failure == Failure::cannotOpen && (read.error == ENOENT || read.error == ENOTDIR)) {
            // No file yet: the defaults.
            overlay(values_, unsaved_);
            return changedKeys(before, values_);
        }
        if (read.failure == Failure::cannotOpen || read.failure == Failure::readFailed) {
            // The file holds the user's settings, which this store cannot see:
            // writing it would replace them. It stays as it is.
            std::fprintf(stderr, "Ombrix: %s cannot be read (%s); settings are kept until Ombrix quits\n",
                         file_.c_str(), std::strerror(read.error));
            values_ = std::move(before);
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
                values_ = std::move(parsed);
                overlay(values_, unsaved_);
                return changedKeys(before, values_);
            }
            damage = Damage::notJSON;
        }

        if (!underLock && !ownLock) {
            if (seams_.judgedDamaged) seams_.judgedDamaged();
            // The file is moved aside only under the change lock: another
            // copy judging it at the same time may be moving it, or writing
            // good settings in its place.
            ownLock.emplace(lockFileOf(file_));
            if (!ownLock->held()) {
                // Held by another copy (or no lock to be had): the file stays
                // for the change that holds the lock, which judges it again.
                // Until then the settings are the defaults.
                values_ = nlohmann::json::object();
                overlay(values_, unsaved_);
                stamp_ = read.stamp;
                return changedKeys(before, values_);
            }
            continue;  // judged again under the lock
        }
        // Keep a damaged file for the user instead of overwriting it later;
        // only the file judged, never one put in its place since.
        if (!stillNames(file_, read.stamp)) continue;
        int error = 0;
        const auto aside = moveAside(file_, error);
        if (!aside && error == ENOENT) continue;  // gone meanwhile: read what is there now
        if (!aside) {
            std::fprintf(stderr, "Ombrix: %s is %s and cannot be moved aside; settings are kept until Ombrix quits\n",
                         file_.c_str(), damageText(damage));
            values_ = std::move(before);
            keepInMemoryLocked(Notice{Notice::Kind::unreadable, damage, file_, {}});
            return {};
        }
        std::fprintf(stderr, "Ombrix: %s is %s; moved aside to %s\n", file_.c_str(), damageText(damage),
                     aside->c_str());
        notice_ = Notice{Notice::Kind::reset, damage, file_, *aside};
        stamp_ = stampOf(file_);
        overlay(values_, unsaved_);
        return changedKeys(before, values_);
    }
    // Changed under the lock again and again: the settings stay in memory
    // this time and the file is judged again with the next read.
    values_ = nlohmann::json::object();
    overlay(values_, unsaved_);
    stamp_ = FileStamp{};
    return changedKeys(before, values_);
}

template <class Read>
auto DefaultsStore::readFresh(Read read) const {
    std::vector<std::string> changed;
    decltype(read(values_)) result;
    {
        std::lock_guard lock(mutex_);
        changed = refreshLocked();
        append(changed, std::exchange(untold_, {}));
        result = read(values_);
    }
    for (const std::string& key : changed) notify(key);
    return result;
}

std::optional<nlohmann::json> DefaultsStore::value(const std::string& key) const {
    return readFresh([&key](const nlohmann::json& values) -> std::optional<nlohmann::json> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return *it;
    });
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

bool DefaultsStore::set(const std::string& key, nlohmann::json value) {
    // By copy: a change that waits makes its value again on the writer thread.
    return update(key, [value = std::move(value)](const std::optional<nlohmann::json>&) { return value; });
}

bool DefaultsStore::remove(const std::string& key) {
    return update(key, [](const std::optional<nlohmann::json>&) { return nlohmann::json(); });
}

bool DefaultsStore::writeHeld(const std::filesystem::path& target) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        if (inMemory_ || file_ != target) return true;
        text = fileText(values_);
    }
    if (!text) return false;
    try {
        writeFileAtomically(target, *text);
        std::lock_guard lock(mutex_);
        unsaved_ = nlohmann::json::object();
        // Written under the lock: this version is the one values_ holds.
        stamp_ = stampOf(file_);
    } catch (const std::exception& e) {
        // The values stay in this store for the run and go out with the
        // next change that can be written.
        std::fprintf(stderr, "Ombrix: settings not saved: %s\n", e.what());
        leaveSaveNotice(SaveNotice{SaveNotice::Kind::failed, e.what()});
    }
    return true;
}

bool DefaultsStore::update(const std::string& key, const Modify& modify) {
    std::vector<std::string> external;
    bool refused = false;
    {
        // This store's changes are written in their order; readers only ever
        // wait for the short data lock, never for the disk, the lock file or
        // `modify`.
        std::lock_guard writeLock(writeMutex_);
        std::filesystem::path target;
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            if (!stamp_ && !inMemory_) loadLocked();  // the first read decides whether the file is kept
            if (!inMemory_) target = file_;
            // Behind a change that waits, this one waits too: they are
            // written in their order.
            wait = !waiting_.empty();
        }
        std::error_code folderError;
        std::optional<ChangeLock> fileLock;
        if (!target.empty() && !wait) {
            std::filesystem::create_directories(target.parent_path(), folderError);
            // From here to the rename no other process changes the file:
            // what it wrote since this store last read is read now and kept,
            // and only this key is replaced.
            fileLock.emplace(lockFileOf(target));
            wait = fileLock->state() == ChangeLock::State::busy;
        }
        // The clock outside the data lock: a test's clock may read the store.
        const auto since = wait ? now() : std::chrono::steady_clock::time_point{};
        std::optional<nlohmann::json> current;
        {
            std::lock_guard lock(mutex_);
            // Without the lock the file is not read again now: the writer
            // thread reads it when the lock is free.
            if (!wait) append(external, loadLocked(fileLock && fileLock->held()));
            append(external, std::exchange(untold_, {}));
            const auto it = values_.find(key);
            if (it != values_.end()) current = *it;
        }
        // This key is told below in any case.
        std::erase(external, key);
        // When it throws, nothing has changed; what was found is told later.
        nlohmann::json value;
        try {
            value = modify(current);
        } catch (...) {
            std::lock_guard lock(mutex_);
            append(untold_, std::move(external));
            throw;
        }

        std::optional<nlohmann::json> unsavedBefore;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = unsaved_.find(key); it != unsaved_.end()) unsavedBefore = *it;
            unsaved_[key] = value;
            overlay(values_, nlohmann::json{{key, std::move(value)}});
            if (inMemory_) target.clear();
            if (!target.empty() && wait) {
                // Kept in memory; written on the writer thread, made again
                // from the file as it stands then.
                waiting_.push_back(Waiting{key, modify});
                if (!waitingSince_) waitingSince_ = since;
                if (!writer_.joinable()) writer_ = std::thread(&DefaultsStore::writerLoop, this);
                target.clear();
                wake_.notify_one();
            }
        }
        if (!target.empty()) {
            if (folderError) {
                std::fprintf(stderr, "Ombrix: settings not saved: %s: %s\n", target.parent_path().c_str(),
                             folderError.message().c_str());
                leaveSaveNotice(SaveNotice{SaveNotice::Kind::failed,
                                           target.parent_path().string() + ": " + folderError.message()});
            } else if (!fileLock->held()) {
                // Never written without the lock: kept for the run and
                // written with the next change that can take it.
                const std::string error = lockFileOf(target).string() + ": " + std::strerror(fileLock->error());
                std::fprintf(stderr, "Ombrix: settings not saved: %s\n", error.c_str());
                leaveSaveNotice(SaveNotice{SaveNotice::Kind::failed, error});
            } else if (!writeHeld(target)) {
                // The file would grow past what the store reads back: the
                // change is refused, in memory as on disk.
                refused = true;
                std::lock_guard lock(mutex_);
                if (unsavedBefore) {
                    unsaved_[key] = *unsavedBefore;
                } else {
                    unsaved_.erase(key);
                }
                if (current) {
                    values_[key] = *current;
                } else {
                    values_.erase(key);
                }
            }
        }
    }
    for (const std::string& changed : external) notify(changed);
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

void DefaultsStore::writeWaiting(const std::filesystem::path& target) {
    std::deque<Waiting> changes;
    std::map<std::string, nlohmann::json> made;  // what the callers made, by key
    nlohmann::json seen;                           // what reads saw until now
    {
        std::lock_guard lock(mutex_);
        if (file_ != target || inMemory_) return;
        changes = waiting_;
        seen = values_;
        for (const Waiting& change : changes) {
            if (const auto it = unsaved_.find(change.key); it != unsaved_.end()) {
                made[change.key] = *it;
                unsaved_.erase(it);
            }
        }
        loadLocked(true);
    }
    nlohmann::json fileValues, unsavedBefore;
    {
        std::lock_guard lock(mutex_);
        fileValues = values_;
        unsavedBefore = unsaved_;
    }
    for (const Waiting& change : changes) {
        std::optional<nlohmann::json> current;
        {
            std::lock_guard lock(mutex_);
            if (const auto it = values_.find(change.key); it != values_.end()) current = *it;
        }
        nlohmann::json value;
        try {
            value = change.modify(current);
        } catch (...) {
            value = made[change.key];
        }
        std::lock_guard lock(mutex_);
        unsaved_[change.key] = value;
        overlay(values_, nlohmann::json{{change.key, std::move(value)}});
    }
    const bool written = writeHeld(target);
    {
        std::lock_guard lock(mutex_);
        if (!written) {
            values_ = std::move(fileValues);
            unsaved_ = std::move(unsavedBefore);
        }
        append(untold_, changedKeys(seen, values_));
        waiting_.clear();
        waitingSince_.reset();
        waitNoticed_ = false;
    }
    if (!written) {
        std::fprintf(stderr, "Ombrix: changes not saved: the settings file would grow past %lld bytes\n",
                     static_cast<long long>(maxFileBytes));
        leaveSaveNotice(SaveNotice{SaveNotice::Kind::refused, {}});
    }
}

void DefaultsStore::writerLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) break;  // stopping with nothing left
        const std::filesystem::path target = file_;
        lock.unlock();
        ChangeLock fileLock(lockFileOf(target));
        if (fileLock.held()) {
            {
                std::lock_guard writeLock(writeMutex_);
                writeWaiting(target);
            }
            written_.notify_all();
            tellSaveNotices();
            lock.lock();
            continue;
        }
        if (fileLock.state() == ChangeLock::State::unavailable) {
            // No lock to be had any more: the changes stay in memory for the
            // run, written with the next change that can take it.
            const std::string error = lockFileOf(target).string() + ": " + std::strerror(fileLock.error());
            std::fprintf(stderr, "Ombrix: settings not saved: %s\n", error.c_str());
            {
                std::lock_guard writeLock(writeMutex_);
                std::lock_guard dataLock(mutex_);
                waiting_.clear();
                waitingSince_.reset();
                waitNoticed_ = false;
            }
            written_.notify_all();
            leaveSaveNotice(SaveNotice{SaveNotice::Kind::failed, error});
            tellSaveNotices();
            lock.lock();
            continue;
        }
        // Held by another process: the changes go on waiting, and after a
        // long wait the window hears that they are not saved yet.
        const auto at = now();
        std::function<void()> busy;
        bool long_ = false;
        {
            std::lock_guard dataLock(mutex_);
            busy = seams_.lockBusy;
            if (waitingSince_ && !waitNoticed_ &&
                at - *waitingSince_ >= std::chrono::milliseconds(longWaitMilliseconds)) {
                waitNoticed_ = true;
                long_ = true;
            }
        }
        if (long_) {
            std::fprintf(stderr, "Ombrix: settings not saved yet: %s is held by another process\n",
                         lockFileOf(target).c_str());
            leaveSaveNotice(SaveNotice{SaveNotice::Kind::waiting, lockFileOf(target).string()});
            tellSaveNotices();
        }
        if (busy) busy();
        lock.lock();
        if (!stopping_) wake_.wait_for(lock, lockRetry);
    }
}

bool DefaultsStore::waitUntilWritten(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, timeout, [this] { return waiting_.empty(); });
}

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

} // namespace fennik
