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
// advisory lock (flock on "defaults.json.lock" beside the file, taken through
// a read-only open where the lock file cannot be opened for writing), and
// writes the file atomically: another process's keys survive; update() does
// the same for a change made from the value stored now. Nothing is ever
// written without the lock. While another process holds it, a change does
// not wait: it is kept in memory (reads see it at once) and the store's
// writer thread writes it as soon as the lock is free. A damaged file is
// moved aside under the lock too, and only when the name still leads to the
// file that was judged; one another copy moved or replaced meanwhile is read
// again. A read re-reads the file when it has changed since it was last
// read, so another process's writes are seen by the next read. Observers
// hear of every change made through this store, so two views of the same
// keys in one process see each other's writes, and of the keys another
// process changed, once a read or a change of this store finds them.
//
// The file never grows past what the store reads back (maxFileBytes): it is
// written compact when the indented form would be too large, and a change
// that would make even that too large is refused. A change that cannot be
// saved, one refused, and changes that have waited long for the lock leave a
// save notice (takeSaveNotice) for the window to tell.

#include "Basics/RegularFile.hpp"

#include <nlohmann/json.hpp>

#include "Basics/ObserverList.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // Changes still waiting for another process's lock are given a short
    // while to be written (quitting must not hang on a stopped copy); what
    // is still unwritten then is told on stderr.
    ~DefaultsStore();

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

    // Stores a value (a null JSON value removes the key) and writes the file,
    // at once or, while another process holds the lock, on the writer
    // thread. A change that cannot be written stays in this store for the
    // run and is written with the next change that succeeds. False when the
    // change was refused because the file would grow past maxFileBytes:
    // nothing changed then, in memory or on disk.
    bool set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);

    // Stores what `modify` makes of the key's value as stored now (nothing
    // when absent; null returned removes the key). The file is re-read and
    // stays locked from that read to the write, so neither this change nor
    // one another process makes at the same time is lost. `modify` runs on
    // the calling thread; it may read this store but not change it. When it
    // throws, nothing changes and the exception goes on. While another
    // process holds the lock, what it made is kept in memory, and it runs
    // once more on the writer thread with the value stored when the lock is
    // free: it must depend on its argument and on copies only. Should it
    // throw there, what it made first is written.
    using Modify = std::function<nlohmann::json(const std::optional<nlohmann::json>& current)>;
    bool update(const std::string& key, const Modify& modify);

    // Observers are called after a change, on the thread that made it, with
    // the changed key; a key another process changed (or a change the writer
    // thread wrote) is told on the thread whose next read or change found
    // it. They may read and write the store. Once removeObserver returns the
    // observer is never called again.
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    // What went wrong with saving a change, for the window to tell.
    struct SaveNotice {
        enum class Kind {
            failed,   // the first change of the run that could not be written; `error` says why
            refused,  // a change that would have made the file larger than maxFileBytes
            waiting,  // changes have waited longWaitMilliseconds for another process's lock
        };
        Kind kind = Kind::failed;
        std::string error;
        bool operator==(const SaveNotice&) const = default;
    };
    // The oldest save notice not yet taken; nothing when there is none.
    std::optional<SaveNotice> takeSaveNotice();
    // Called when a save notice is left, on the thread that left it (the
    // writer thread too). Never called after removeNoticeObserver returns.
    ObserverID addNoticeObserver(std::function<void()> observer);
    void removeNoticeObserver(ObserverID id);

    // Waits until every change made so far is written (or its write failed)
    // or `timeout` has passed; true when nothing waits any more.
    bool waitUntilWritten(std::chrono::milliseconds timeout);

    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    // How long changes wait for another process's lock before the store
    // leaves a notice that they are not saved yet.
    static constexpr int longWaitMilliseconds = 5000;
    // How long the end of the store gives changes that still wait.
    static constexpr int exitWaitMilliseconds = 2000;

    // Seams for tests: the clock of the waits, a hook on the writer thread
    // each time it found the lock held (before it waits to try again), and
    // one called when a read without the lock judged the file damaged
    // (before the lock is taken to move it aside; it runs with this store's
    // data lock held and must not use this store).
    struct Seams {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void()> lockBusy;
        std::function<void()> judgedDamaged;
    };
    void setSeams(Seams seams);

private:
    // What identifies one version of the file: every write renames a new
    // file over it, so the inode changes with each one. All zero when there
    // is no file.
    static FileStamp stampOf(const std::filesystem::path& file);

    // Both give the keys whose values the new read changed. `underLock`:
    // this store holds the change lock (a damaged file may be moved aside).
    std::vector<std::string> refreshLocked() const;
    std::vector<std::string> loadLocked(bool underLock = false) const;
    // From now on the store keeps its values in memory only.
    void keepInMemoryLocked(Notice notice) const;
    // Runs `read` on the values, fresh, then tells the observers what the
    // refresh found changed.
    template <class Read>
    auto readFresh(Read read) const;
    void notify(const std::string& key) const;
    // Keeps a save notice; tellSaveNotices() then tells the notice
    // observers, with no lock of the store held.
    void leaveSaveNotice(SaveNotice notice);
    void tellSaveNotices();

    std::chrono::steady_clock::time_point now() const;
    // Writes values_ (with this change) to `target`, the change lock held;
    // false when it would be too large. Leaves a notice when the write fails.
    bool writeHeld(const std::filesystem::path& target);
    // The writer thread: writes the waiting changes once the lock is free.
    void writerLoop();
    // With the lock held: the waiting changes made afresh from the file as
    // it stands, and written.
    void writeWaiting(const std::filesystem::path& target);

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

    // A change that waits for another process's lock.
    struct Waiting {
        std::string key;
        Modify modify;
    };
    // Guarded by mutex_ (the writer thread's state too).
    std::deque<Waiting> waiting_;
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    bool waitNoticed_ = false;
    bool failureNoticed_ = false;  // the run's first failed write was told
    std::deque<SaveNotice> saveNotices_;
    std::atomic<bool> noticeToTell_ = false;
    // Keys the writer thread changed, told with the next read or change.
    mutable std::vector<std::string> untold_;
    bool stopping_ = false;
    std::condition_variable wake_;   // the writer thread: changes wait, or stop
    std::condition_variable written_;  // waitUntilWritten: nothing waits any more
    std::thread writer_;
    Seams seams_;

    ObserverList<const std::string&> observers_;
    ObserverList<> noticeObservers_;
};

} // namespace fennik
