#pragma once
// The per-user defaults: one process-wide store of JSON values by key, shared
// by the engine and the application, kept in $XDG_CONFIG_HOME/ombrix/
// defaults.json (~/.config when the variable is unset).
//
// Several copies of the program may run at once and share the file. A change
// therefore re-reads the file and replaces only the key it sets, under an
// advisory lock (flock on "defaults.json.lock" beside the file), and writes
// the file atomically: another process's keys survive. A read re-reads the
// file when it has changed since it was last read, so another process's
// writes are seen by the next read. Observers hear of every change made
// through this store, so two views of the same keys in one process see each
// other's writes, and of the keys another process changed, once a read or a
// change of this store finds them.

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

    // A store of its own on `file`, read on first use: what another process
    // sharing the file sees (tests run two of them side by side).
    explicit DefaultsStore(std::filesystem::path file);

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
    // A change that cannot be written stays in this store for the run and is
    // written with the next change that succeeds.
    void set(const std::string& key, nlohmann::json value);
    void remove(const std::string& key);

    // Observers are called after a change, on the thread that made it, with
    // the changed key; a key another process changed is told on the thread
    // whose read or change found it. They may read and write the store.
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    // How long a change waits for another process's lock before it writes
    // without it (a process stopped while holding it must not hang this one).
    static constexpr int lockWaitMilliseconds = 5000;

private:
    // What identifies one version of the file: every write renames a new
    // file over it, so the inode changes with each one.
    struct Stamp {
        bool exists = false;
        uint64_t device = 0, inode = 0;
        int64_t size = 0, modifiedNs = 0, changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stampOf(const std::filesystem::path& file);

    // Both give the keys whose values the new read changed.
    std::vector<std::string> refreshLocked() const;
    std::vector<std::string> loadLocked() const;
    // Runs `read` on the values, fresh, then tells the observers what the
    // refresh found changed.
    template <class Read>
    auto readFresh(Read read) const;
    void change(const std::string& key, nlohmann::json value);
    void notify(const std::string& key) const;

    mutable std::mutex mutex_;        // guards values_, unsaved_, stamp_, file_
    mutable std::mutex writeMutex_;   // orders this store's changes
    // The file as last read, with the unsaved changes laid over it.
    mutable nlohmann::json values_ = nlohmann::json::object();
    // Changes not yet written (their write failed): key to value, null for a
    // removal. Laid over every re-read so that nothing set is lost.
    nlohmann::json unsaved_ = nlohmann::json::object();
    // The version of the file values_ was read from; nothing before the
    // first read.
    mutable std::optional<Stamp> stamp_;
    std::filesystem::path file_;

    mutable std::mutex observerMutex_;
    ObserverID nextObserver_ = 1;
    std::vector<std::pair<ObserverID, std::shared_ptr<Observer>>> observers_;
};

} // namespace fennik
