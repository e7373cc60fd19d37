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
// is kept in memory at once (reads see it, the caller never waits for the
// disk) and written by the store's writer thread, every change in its order:
// under an advisory lock (flock on "defaults.json.lock" beside the file,
// taken through a read-only open where the lock file cannot be opened for
// writing; one that cannot be opened at all, a folder or a dangling link is
// replaced, being the program's own) it re-reads the file, makes each change
// afresh from the file as it stands (replacing only the keys changed, so
// another process's keys survive; update() runs its computation again), and
// writes the file atomically. Nothing is ever written without the lock. The
// writer waits for a lock another process holds by a blocking lock, queued
// behind a gate (an open-file-description lock on the lock file's first
// byte) that a copy which keeps taking the lock must pass too: whoever waits
// at the gate is the next to take the lock. A damaged file is moved aside
// under the lock too, and only when the name still leads to the file that was
// judged; one another copy moved or replaced meanwhile is read again. A read
// re-reads the file when it has changed since it was last read, so another
// process's writes are seen by the next read. Observers hear of every change
// made through this store, so two views of the same keys in one process see
// each other's writes, and of the keys another process changed, once a read,
// a change or the writer thread finds them.
//
// The end of the store (finish(), the destructor) waits for the changes not
// yet written as long as whoever holds the lock makes progress (the file or
// its folder changes, or this store's writer is at work); what cannot be
// written then (a copy stopped while it holds the lock) is kept in a file of
// pending changes beside the settings file ("defaults.json.pending-…",
// written atomically, no larger than maxFileBytes), which the next store on
// the file applies, under the lock, at its first read; reads see its values
// at once. It holds the values as they were made (update()'s computation is
// not run again), and is left alone when another copy has applied it first.
//
// The file never grows past what the store reads back (maxFileBytes): it is
// written compact when the indented form would be too large, and a change
// that would make even that too large is refused, alone (the changes written
// with it stay). A change that cannot be saved, one refused, changes that
// have waited long for the lock, the changes saved after all once the write
// told as failed or waiting succeeds, and changes kept for the next start
// leave a save notice (takeSaveNotice) for the window to tell.

#include "Basics/RegularFile.hpp"

#include <nlohmann/json.hpp>

#include "Basics/ChangedKeys.hpp"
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
#include <string_view>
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
    // Finishes the changes still to be written (finish()), then ends the
    // writer thread.
    ~DefaultsStore();

    // Where the store lives by default: $XDG_CONFIG_HOME/ombrix/defaults.json,
    // else in .config of the home folder; nothing without a home folder.
    static std::optional<std::filesystem::path> defaultFile();

    // Finishes the changes still to be written to the old file (finish()),
    // then switches the store to another file and reads it (tests point the
    // store at a temporary folder); earlier notices are dropped. Observers
    // stay registered.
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

    // Stores a value (a null JSON value removes the key): reads see it at
    // once, the writer thread writes it. A change that cannot be written
    // stays in this store for the run and is written with the next change
    // that succeeds. False when the change was refused because the file
    // would grow past maxFileBytes: nothing changed then, in memory or on
    // disk. Should the file another process left make it too large when the
    // writer makes it afresh, it is refused then, alone: its key takes the
    // value it had before again, observers are told, a notice says so.
    bool set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);

    // Stores what `modify` makes of the key's value as stored now (nothing
    // when absent; null returned removes the key). It runs on the calling
    // thread with the value as this store sees it (what it made is what
    // reads see), and once more on the writer thread with the value in the
    // file, which stays locked from that read to the write, so neither this
    // change nor one another process makes at the same time is lost: it must
    // depend on its argument and on copies only, and may read this store but
    // not change it. When it throws on the calling thread, nothing changes
    // and the exception goes on; should it throw on the writer thread, what
    // it made first is written.
    using Modify = std::function<nlohmann::json(const std::optional<nlohmann::json>& current)>;
    bool update(const std::string& key, const Modify& modify);

    // Observers are called after a change, on the thread that made it, with
    // the changed key; a key another process changed is told on the thread
    // whose read or change found it, and a key whose value the writer thread
    // made otherwise than the caller (made afresh from another process's
    // value, refused, or found changed under the lock) on the writer thread.
    // They may read and write the store. Once removeObserver returns the
    // observer is never called again.
    ObserverID addObserver(Observer observer);
    void removeObserver(ObserverID id);

    // What went wrong with saving a change, for the window to tell.
    struct SaveNotice {
        enum class Kind {
            failed,   // the first change of the run that could not be written; `error` says why
            refused,  // a change that would have made the file larger than maxFileBytes
            waiting,  // changes have waited longWaitMilliseconds for the lock; `error`: the lock file
            saved,    // the changes told as failed or waiting are written after all
            kept,     // changes the end could not write are kept for the next start in `error`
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

    // Waits until every change made so far is written (or its write failed,
    // or it was refused) and its observers and notices are told, or
    // `timeout` has passed; true when nothing made so far waits any more.
    bool waitUntilWritten(std::chrono::milliseconds timeout);

    // The end of this store's changes (quitting, the destructor): waits until
    // every change made so far is written, as long as whoever holds the lock
    // makes progress (exitWaitMilliseconds without any is the end of it).
    // What is still unwritten then is kept for the next start in a file of
    // pending changes and a `kept` notice says so (told before this returns).
    // True when everything was written.
    bool finish();

    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    // How long changes wait for another process's lock before the store
    // leaves a notice that they are not saved yet.
    static constexpr int longWaitMilliseconds = 5000;
    // How long the end of the store waits for changes while whoever holds
    // the lock shows no progress.
    static constexpr int exitWaitMilliseconds = 2000;
    // Files of pending changes a start applies at most (the oldest first).
    static constexpr size_t maxPendingFiles = 16;

    // Seams for tests. `now`: the clock of the waits. With it set, time
    // passes only where a hook stands for a wait: `lockBusy`, on the writer
    // thread each time it would wait for another process's lock until the
    // long-wait notice is due (without it, the writer waits only for the
    // lock), and `ending`, in finish() each time it would wait for progress.
    // `judgedDamaged`: called when a read without the lock judged the file
    // damaged (before the lock is taken to move it aside), `movingAside`:
    // under the lock just before a file judged damaged is moved aside; both
    // run with this store's data lock held and must not use this store.
    // `write`: writes the settings file (writeFileAtomically when unset), on
    // the writer thread with the lock held.
    struct Seams {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void()> lockBusy;
        std::function<void()> ending;
        std::function<void()> judgedDamaged;
        std::function<void()> movingAside;
        std::function<void(const std::filesystem::path&, std::string_view)> write;
    };
    void setSeams(Seams seams);

private:
    // A wait for another process's lock on a thread of its own, which may
    // outlive the store (see DefaultsStore.cpp).
    struct PendingLock;
    class HeldLock;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What identifies one version of the file: every write renames a new
    // file over it, so the inode changes with each one. All zero when there
    // is no file.
    static FileStamp stampOf(const std::filesystem::path& file);

    // Both give the keys whose values the new read changed. `underLock`:
    // this store holds the change lock (a damaged file may be moved aside).
    std::vector<std::string> refreshLocked() const;
    std::vector<std::string> loadLocked(bool underLock = false) const;
    // The first read of the file, and the pending changes an earlier run
    // left for this start.
    void loadFirstLocked() const;
    void takePendingLocked() const;
    // From now on the store keeps its values in memory only; nothing waits
    // to be written any more.
    void keepInMemoryLocked(Notice notice) const;
    // values_ made afresh: the file's values with the unsaved changes over
    // them; gives the keys that changed.
    std::vector<std::string> composeLocked() const;
    void startWriterLocked() const;
    // Runs `read` on the values, fresh, then tells the observers what the
    // refresh found changed.
    template <class Read>
    auto readFresh(Read read) const;
    void notify(const std::string& key) const;
    void notify(const ChangedKeys<>& keys) const;
    // Keeps a save notice; tellSaveNotices() then tells the notice
    // observers, with no lock of the store held.
    void leaveSaveNotice(SaveNotice notice);
    void leaveSaveNoticeLocked(SaveNotice notice);
    void tellSaveNotices();
    Clock clockLocked() const;

    // The writer thread and its parts: one round writes what is queued for
    // `target`, taking the lock (waiting for it) first.
    void writerLoop();
    void writeQueued(const std::filesystem::path& target, uint64_t generation);
    // The lock, held; nothing when the wait was given up (finish(),
    // useFile()) or no lock can be had (`error` says why).
    std::optional<HeldLock> takeLock(const std::filesystem::path& target, uint64_t generation, int& error);
    // With the lock held: the queued changes made afresh from the file as
    // it stands, and written.
    void writeBatch(const std::filesystem::path& target, uint64_t generation, std::optional<HeldLock>& lock);
    // Drops what is queued now (it stays in memory as unsaved), leaving a
    // notice that it could not be written.
    void failQueued(const std::string& error, uint64_t generation);
    // The changes finish() could not write, kept for the next start; the
    // file they went to, or nothing.
    std::optional<std::filesystem::path> keepPending(const nlohmann::json& changes);

    mutable std::mutex mutex_;        // guards every member below but the observer lists
    std::mutex writeMutex_;           // orders this store's changes as they are made
    // The file as last read (or written), and values_: that with the unsaved
    // changes laid over it, what reads see.
    mutable nlohmann::json fileValues_ = nlohmann::json::object();
    mutable nlohmann::json values_ = nlohmann::json::object();
    // Changes not yet written: key to the value last made for it, null for
    // a removal. Laid over every re-read so that nothing set is lost.
    mutable nlohmann::json unsaved_ = nlohmann::json::object();
    // The version of the file fileValues_ was read from; nothing before the
    // first read.
    mutable std::optional<FileStamp> stamp_;
    std::filesystem::path file_;
    // The file is neither read nor written any more (see Notice).
    mutable bool inMemory_ = false;
    mutable std::optional<Notice> notice_;

    // A change waiting for the writer thread: one of this store's (`modify`,
    // and `made`, what it made on the caller's thread), or the changes of a
    // file an earlier run left for this start (`pending`).
    struct Change {
        uint64_t number = 0;
        std::string key;
        Modify modify;
        nlohmann::json made;
        std::filesystem::path pending;
        FileStamp pendingStamp;
        nlohmann::json pendingChanges;
    };
    mutable std::deque<Change> queue_;
    mutable uint64_t queued_ = 0;   // number of the last change queued
    mutable uint64_t done_ = 0;     // every change up to this number is done with
    // Changes since finish() gave up (or useFile switched) belong to a new
    // generation: the writer drops work of an older one.
    uint64_t generation_ = 0;
    bool waitingForLock_ = false;   // the writer waits for another process's lock
    std::shared_ptr<PendingLock> pendingLock_;
    mutable std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    mutable bool waitNoticed_ = false;
    bool failureNoticed_ = false;  // the run's first failed write was told
    bool unsavedTold_ = false;     // a failed or waiting notice awaits its saved notice
    // The file of pending changes this run left (finish() gave up), removed
    // once its changes are written after all.
    std::optional<std::filesystem::path> ownPending_;
    std::deque<SaveNotice> saveNotices_;
    std::atomic<bool> noticeToTell_ = false;
    bool stopping_ = false;
    mutable std::condition_variable wake_;  // the writer thread: changes queued, or stop
    mutable std::condition_variable written_;  // waitUntilWritten, finish: changes done with
    mutable std::thread writer_;
    Seams seams_;

    ObserverList<const std::string&> observers_;
    ObserverList<> noticeObservers_;
};

} // namespace fennik
