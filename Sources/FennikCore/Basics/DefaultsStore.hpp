#pragma once
// The per-user defaults: one process-wide store of JSON values by key, shared
// by the engine and the application. Values live in memory; every change is
// written atomically to $XDG_CONFIG_HOME/ombrix/defaults.json (~/.config when
// the variable is unset). Observers hear of every change, so two views of the
// same keys see each other's writes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fennik {

class DefaultsStore {
public:
    using Observer = std::function<void(const std::string& key)>;
    using ObserverID = uint64_t;

    // Levels of nesting a defaults file may have (the top object is one); a
    // deeper file is treated as damaged.
    static constexpr int maxNesting = 64;

    // The process-wide store. Its file is read on first use.
    static DefaultsStore& shared();

    // Where the store lives by default: $XDG_CONFIG_HOME/ombrix/defaults.json.
    static std::filesystem::path defaultFile();

    // Switches the store to another file and reads it (tests point the store
    // at a temporary folder). Observers stay registered.
    void useFile(const std::filesystem::path& file);
    std::filesystem::path file() const;

    std::optional<nlohmann::json> value(const std::string& key) const;
    // Typed reads: nothing when the key is absent or holds another type.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;

    // Stores a value (a null JSON value removes the key) and writes the file.
    void set(const std::string& key, nlohmann::json value);
    void remove(const std::string& key);

    // Observers are called after a change, on the thread that made it, with
    // the changed key. They may read and write the store.
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

private:
    DefaultsStore();
    void ensureLoaded() const;
    void loadLocked() const;
    void change(const std::string& key, nlohmann::json value);
    void notify(const std::string& key);

    mutable std::mutex mutex_;        // guards values_, file_, loaded_
    mutable std::mutex writeMutex_;   // orders file writes
    mutable bool loaded_ = false;
    mutable nlohmann::json values_ = nlohmann::json::object();
    std::filesystem::path file_;

    std::mutex observerMutex_;
    ObserverID nextObserver_ = 1;
    std::vector<std::pair<ObserverID, std::shared_ptr<Observer>>> observers_;
};

} // namespace fennik
