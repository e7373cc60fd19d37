#include "Basics/DefaultsStore.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/RegularFile.hpp"
#include "Basics/UserFolders.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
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
// the defaults file, held from the re-read to the rename. Another process
// that does not release it within the wait is not waited for any longer:
// the change is then written without the lock, as before it existed.
class ChangeLock {
public:
    explicit ChangeLock(const std::filesystem::path& lockFile) {
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return;  // a folder that cannot be written: the write fails on its own
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(DefaultsStore::lockWaitMilliseconds);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "Ombrix: %s is held by another process; writing without it\n", lockFile.c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ChangeLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

private:
    int fd_ = -1;
};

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
// moved.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char stamp[32] = "";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n <= 100; ++n) {
        auto aside = file;
        aside += ".damaged-" + std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "");
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return std::nullopt;
        // A file system without the flag: look first.
        struct stat st {};
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (::rename(file.c_str(), aside.c_str()) == 0) return aside;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

DefaultsStore& DefaultsStore::shared() {
    static DefaultsStore store(defaultFile().value_or(std::filesystem::path()));
    return store;
}

DefaultsStore::DefaultsStore(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::filesystem::path> DefaultsStore::defaultFile() {
    const auto base = userBaseFolder("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / "ombrix" / "defaults.json";
}

void DefaultsStore::useFile(const std::filesystem::path& file) {
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    file_ = file;
    // Unwritten changes and what was found belonged to the old file.
    unsaved_ = nlohmann::json::object();
    inMemory_ = false;
    notice_.reset();
    values_ = nlohmann::json::object();
    loadLocked();
}

std::optional<DefaultsStore::Notice> DefaultsStore::takeNotice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, std::nullopt);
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

std::vector<std::string> DefaultsStore::loadLocked() const {
    if (inMemory_) return {};
    if (file_.empty()) {
        std::fprintf(stderr, "Ombrix: no home folder for the settings; they are kept until Ombrix quits\n");
        keepInMemoryLocked(Notice{Notice::Kind::noFolder, Notice::Damage::none, {}, {}});
        return {};
    }
    nlohmann::json before = std::move(values_);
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
    // Keep a damaged file for the user instead of overwriting it later.
    const auto aside = moveAside(file_);
    if (!aside) {
        std::fprintf(stderr, "Ombrix: %s is %s and cannot be moved aside; settings are kept until Ombrix quits\n",
                     file_.c_str(), damageText(damage));
        values_ = std::move(before);
        keepInMemoryLocked(Notice{Notice::Kind::unreadable, damage, file_, {}});
        return {};
    }
    std::fprintf(stderr, "Ombrix: %s is %s; moved aside to %s\n", file_.c_str(), damageText(damage), aside->c_str());
    notice_ = Notice{Notice::Kind::reset, damage, file_, *aside};
    stamp_ = stampOf(file_);
    overlay(values_, unsaved_);
    return changedKeys(before, values_);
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

void DefaultsStore::set(const std::string& key, nlohmann::json value) {
    update(key, [&value](const std::optional<nlohmann::json>&) { return std::move(value); });
}

void DefaultsStore::remove(const std::string& key) {
    update(key, [](const std::optional<nlohmann::json>&) { return nlohmann::json(); });
}

void DefaultsStore::update(const std::string& key, const Modify& modify) {
    std::vector<std::string> external;
    std::exception_ptr failure;
    {
        // This store's changes are written in their order; readers only ever
        // wait for the short data lock, never for the disk or `modify`.
        std::lock_guard writeLock(writeMutex_);
        std::filesystem::path target;
        {
            std::lock_guard lock(mutex_);
            if (!stamp_ && !inMemory_) loadLocked();  // the first read decides whether the file is kept
            if (!inMemory_) target = file_;
        }
        std::error_code folderError;
        std::optional<ChangeLock> fileLock;
        if (!target.empty()) {
            std::filesystem::create_directories(target.parent_path(), folderError);
            // From here to the rename no other process changes the file:
            // what it wrote since this store last read is read now and kept,
            // and only this key is replaced.
            fileLock.emplace(lockFileOf(target));
        }
        std::optional<nlohmann::json> current;
        {
            std::lock_guard lock(mutex_);
            external = loadLocked();
            const auto it = values_.find(key);
            if (it != values_.end()) current = *it;
        }
        // This key is told below in any case.
        std::erase(external, key);
        try {
            nlohmann::json value = modify(current);
            std::string text;
            {
                std::lock_guard lock(mutex_);
                unsaved_[key] = value;
                overlay(values_, nlohmann::json{{key, std::move(value)}});
                if (inMemory_) target.clear();
                if (!target.empty()) {
                    text = values_.dump(2);
                    text += '\n';
                }
            }
            if (!target.empty()) {
                try {
                    if (folderError) throw std::system_error(folderError, target.parent_path().string());
                    writeFileAtomically(target, text);
                    std::lock_guard lock(mutex_);
                    unsaved_ = nlohmann::json::object();
                    // Written under the lock: this version is the one values_ holds.
                    stamp_ = stampOf(file_);
                } catch (const std::exception& e) {
                    // The value stays in this store for the run and goes out
                    // with the next change that can be written; the user hears
                    // of it on stderr.
                    std::fprintf(stderr, "Ombrix: settings not saved: %s\n", e.what());
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    for (const std::string& changed : external) notify(changed);
    if (failure) std::rethrow_exception(failure);
    notify(key);
}

DefaultsStore::ObserverID DefaultsStore::addObserver(Observer observer) {
    std::lock_guard lock(observerMutex_);
    ObserverID id = nextObserver_++;
    observers_.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return id;
}

void DefaultsStore::removeObserver(ObserverID id) {
    std::lock_guard lock(observerMutex_);
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void DefaultsStore::notify(const std::string& key) const {
    std::vector<std::shared_ptr<Observer>> current;
    {
        std::lock_guard lock(observerMutex_);
        for (auto& entry : observers_) current.push_back(entry.second);
    }
    for (auto& observer : current) (*observer)(key);
}

} // namespace fennik
