#pragma once
// The per-user defaults: one process-wide store of JSON values by key, shared
// by the engine and the application, kept in $XDG_CONFIG_HOME/ombrix/
// defaults.json (~/.config when the variable is unset, the password
// database's home folder when HOME is unset too).
//
// What the user keeps there is never lost: a file that is there but cannot be
// read is left alone and the store works in memory for the run; a file that
// is no settings file (not a JSON object, nested too deeply, larger than
// maxFileBytes, a folder, a FIFO or a device) is moved aside under a name of
// its own and the settings start afresh. Without a folder of the user's own
// the store works in memory as well. Each of these leaves a notice for the
// window to tell (takeNotice).
//
// Several copies of the program may run at once and share the file. A change
// therefore re-reads the file and replaces only the key it sets, under an
// advisory lock (flock on "defaults.json.lock" beside the file), and writes
// the file atomically: another process's keys survive; update() does the
// same for a change made from the value stored now. A read re-reads the
// file when it has changed since it was last read, so another process's
// writes are seen by the next read. Observers hear of every change made
// through this store, so two views of the same keys in one process see each
// other's writes, and of the keys another process changed, once a read or a
// change of this store finds them.

#include "Basics/RegularFile.hpp"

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

    // The largest defaults file read; a larger one is moved aside. Settings
    // take a few kilobytes, and every change reads and writes the whole file.
    static constexpr int64_t maxFileBytes = int64_t(4) << 20;

    // The process-wide store. Its file is read on first use.
    static DefaultsStore& shared();

    // A store of its own on `file`, read on first use: what another process
    // sharing the file sees (tests run two of them side by side). An empty
    // path: no file, the store works in memory.
    explicit DefaultsStore(std::filesystem::path file);

    // Where the store lives by default: $XDG_CONFIG_HOME/ombrix/defaults.json,
    // else in .config of the home folder; nothing without a home folder.
    static std::optional<std::filesystem::path> defaultFile();

    // Switches the store to another file and reads it (tests point the store
    // at a temporary folder); an earlier notice is dropped. Observers stay
    // registered.
    void useFile(const std::filesystem::path& file);
    std::filesystem::path file() const;

    // What the store found wrong with its file, for the window to tell once.
    struct Notice {
        enum class Kind {
            unreadable,  // the file is there but cannot be read: left as it is, settings in memory
            reset,       // the file was no settings file: moved to `movedTo`, settings start afresh
            noFolder,    // no folder of the user's own for the file: settings in memory
        };
        enum class Damage { none, notJSON, tooDeep, tooLarge, folder, notRegular };
        Kind kind = Kind::unreadable;
        Damage damage = Damage::none;  // why a reset file was moved aside
        std::filesystem::path file;
        std::filesystem::path movedTo;
        bool operator==(const Notice&) const = default;
    };
    // The notice of the last read that found something wrong, once; nothing
    // when all was well (or the notice was taken).
    std::optional<Notice> takeNotice();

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

    // Stores what `modify` makes of the key's value as stored now (nothing
    // when absent; null returned removes the key). The file is re-read and
    // stays locked from that read to the write, so neither this change nor
    // one another process makes at the same time is lost. `modify` runs on
    // the calling thread; it may read this store but not change it. When it
    // throws, nothing changes and the exception goes on.
    using Modify = std::function<nlohmann::json(const std::optional<nlohmann::json>& current)>;
    void update(const std::string& key, const Modify& modify);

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
    // file over it, so the inode changes with each one. All zero when there
    // is no file.
    static FileStamp stampOf(const std::filesystem::path& file);

    // Both give the keys whose values the new read changed.
    std::vector<std::string> refreshLocked() const;
    std::vector<std::string> loadLocked() const;
    // From now on the store keeps its values in memory only.
    void keepInMemoryLocked(Notice notice) const;
    // Runs `read` on the values, fresh, then tells the observers what the
    // refresh found changed.
    template <class Read>
    auto readFresh(Read read) const;
    void notify(const std::string& key) const;

    mutable std::mutex mutex_;        // guards values_, unsaved_, stamp_, file_, inMemory_, notice_
    mutable std::mutex writeMutex_;   // orders this store's changes
    // The file as last read, with the unsaved changes laid over it.
    mutable nlohmann::json values_ = nlohmann::json::object();
    // Changes not yet written (their write failed): key to value, null for a
    // removal. Laid over every re-read so that nothing set is lost.
    nlohmann::json unsaved_ = nlohmann::json::object();
    // The version of the file values_ was read from; nothing before the
    // first read.
    mutable std::optional<FileStamp> stamp_;
    std::filesystem::path file_;
    // The file is neither read nor written any more (see Notice).
    mutable bool inMemory_ = false;
    mutable std::optional<Notice> notice_;

    mutable std::mutex observerMutex_;
    ObserverID nextObserver_ = 1;
    std::vector<std::pair<ObserverID, std::shared_ptr<Observer>>> observers_;
};

} // namespace fennik
