#include "Basics/DefaultsStore.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/JSONDepth.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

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

} // namespace

DefaultsStore& DefaultsStore::shared() {
    static DefaultsStore store(defaultFile());
    return store;
}

DefaultsStore::DefaultsStore(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path DefaultsStore::defaultFile() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
    }
    return base / "ombrix" / "defaults.json";
}

void DefaultsStore::useFile(const std::filesystem::path& file) {
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    file_ = file;
    // Unwritten changes belonged to the old file.
    unsaved_ = nlohmann::json::object();
    loadLocked();
}

std::filesystem::path DefaultsStore::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

DefaultsStore::Stamp DefaultsStore::stampOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return Stamp{};
    return Stamp{true,
                 static_cast<uint64_t>(st.st_dev),
                 static_cast<uint64_t>(st.st_ino),
                 static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::vector<std::string> DefaultsStore::refreshLocked() const {
    // One stat per read: the file is read again only when another process
    // (or another store) has written it since.
    if (!stamp_) {
        loadLocked();
        return {};  // the first read changes nothing anyone saw
    }
    if (*stamp_ != stampOf(file_)) return loadLocked();
    return {};
}

std::vector<std::string> DefaultsStore::loadLocked() const {
    const nlohmann::json before = std::move(values_);
    stamp_ = stampOf(file_);
    values_ = nlohmann::json::object();
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        overlay(values_, unsaved_);
        return changedKeys(before, values_);
    }
    std::stringstream text;
    text << in.rdbuf();
    // Reading, copying and writing JSON values recurse once per level of
    // nesting: a document nested deeper than any settings need is refused
    // rather than allowed to overflow the stack later.
    const std::string content = text.str();
    const bool tooDeep = jsonNestingDepth(content) > static_cast<size_t>(maxNesting);
    nlohmann::json parsed = tooDeep ? nlohmann::json() : nlohmann::json::parse(content, nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        overlay(values_, unsaved_);
        return changedKeys(before, values_);
    }
    // Keep a damaged file for the user instead of overwriting it later.
    std::error_code ec;
    auto aside = file_;
    aside += ".damaged";
    std::filesystem::rename(file_, aside, ec);
    std::fprintf(stderr, "Ombrix: %s is %s; moved aside to %s\n", file_.c_str(),
                 tooDeep ? "nested too deeply" : "not a JSON object", aside.c_str());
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
    change(key, std::move(value));
}

void DefaultsStore::remove(const std::string& key) {
    change(key, nullptr);
}

void DefaultsStore::change(const std::string& key, nlohmann::json value) {
    std::vector<std::string> external;
    {
        // This store's changes are written in their order; readers only ever
        // wait for the short data lock, never for the disk.
        std::lock_guard writeLock(writeMutex_);
        const std::filesystem::path target = file();
        std::error_code folderError;
        std::filesystem::create_directories(target.parent_path(), folderError);
        // From here to the rename no other process changes the file: what
        // it wrote since this store last read is read now and kept, and only
        // this key is replaced.
        ChangeLock fileLock(lockFileOf(target));
        std::string text;
        {
            std::lock_guard lock(mutex_);
            const bool seen = stamp_.has_value();
            external = loadLocked();
            // This key is told below in any case; before a first read
            // nothing was seen that could have changed.
            if (seen) std::erase(external, key);
            else external.clear();
            unsaved_[key] = value;
            overlay(values_, nlohmann::json{{key, value}});
            text = values_.dump(2);
            text += '\n';
        }
        try {
            if (folderError) throw std::system_error(folderError, target.parent_path().string());
            writeFileAtomically(target, text);
            std::lock_guard lock(mutex_);
            unsaved_ = nlohmann::json::object();
            // Written under the lock: this version is the one values_ holds.
            stamp_ = stampOf(file_);
        } catch (const std::exception& e) {
            // The value stays in this store for the run and goes out with the
            // next change that can be written; the user hears of it on stderr.
            std::fprintf(stderr, "Ombrix: settings not saved: %s\n", e.what());
        }
    }
    for (const std::string& changed : external) notify(changed);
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
