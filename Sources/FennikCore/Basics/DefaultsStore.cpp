#include "Basics/DefaultsStore.hpp"

#include "Basics/AtomicFile.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fennik {

DefaultsStore& DefaultsStore::shared() {
    static DefaultsStore store;
    return store;
}

DefaultsStore::DefaultsStore() : file_(defaultFile()) {}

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
    std::lock_guard lock(mutex_);
    file_ = file;
    loadLocked();
}

std::filesystem::path DefaultsStore::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

void DefaultsStore::ensureLoaded() const {
    if (!loaded_) loadLocked();
}

void DefaultsStore::loadLocked() const {
    loaded_ = true;
    values_ = nlohmann::json::object();
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // Reading, copying and writing JSON values recurse once per level of
    // nesting: a document nested deeper than any settings need is refused
    // rather than allowed to overflow the stack later.
    bool tooDeep = false;
    const nlohmann::json::parser_callback_t depthGuard = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                                    nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= maxNesting) tooDeep = true;
        return !tooDeep;
    };
    auto parsed = nlohmann::json::parse(text.str(), depthGuard, false);
    if (parsed.is_object() && !tooDeep) {
        values_ = std::move(parsed);
        return;
    }
    // Keep a damaged file for the user instead of overwriting it later.
    std::error_code ec;
    auto aside = file_;
    aside += ".damaged";
    std::filesystem::rename(file_, aside, ec);
    std::fprintf(stderr, "Ombrix: %s is %s; moved aside to %s\n", file_.c_str(),
                 tooDeep ? "nested too deeply" : "not a JSON object", aside.c_str());
}

std::optional<nlohmann::json> DefaultsStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> DefaultsStore::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> DefaultsStore::boolean(const std::string& key) const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<double> DefaultsStore::number(const std::string& key) const {
    std::lock_guard lock(mutex_);
    ensureLoaded();
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

void DefaultsStore::set(const std::string& key, nlohmann::json value) {
    change(key, std::move(value));
}

void DefaultsStore::remove(const std::string& key) {
    change(key, nullptr);
}

void DefaultsStore::change(const std::string& key, nlohmann::json value) {
    {
        // The write lock is taken first so that files are written in the
        // order of the changes; readers only ever wait for the short data lock.
        std::lock_guard writeLock(writeMutex_);
        std::string text;
        std::filesystem::path target;
        {
            std::lock_guard lock(mutex_);
            ensureLoaded();
            if (value.is_null()) {
                values_.erase(key);
            } else {
                values_[key] = std::move(value);
            }
            text = values_.dump(2);
            text += '\n';
            target = file_;
        }
        try {
            std::filesystem::create_directories(target.parent_path());
            writeFileAtomically(target, text);
        } catch (const std::exception& e) {
            // The value stays in memory for this run; the user hears of it on stderr.
            std::fprintf(stderr, "Ombrix: settings not saved: %s\n", e.what());
        }
    }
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

void DefaultsStore::notify(const std::string& key) {
    std::vector<std::shared_ptr<Observer>> current;
    {
        std::lock_guard lock(observerMutex_);
        for (auto& entry : observers_) current.push_back(entry.second);
    }
    for (auto& observer : current) (*observer)(key);
}

} // namespace fennik
