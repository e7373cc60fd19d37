#pragma once
// Whether files exist, asked off the main thread and remembered. A file on
// a network volume whose server has gone can keep a stat() call waiting for
// minutes; the window must never wait with it. Each check runs on a thread
// of its own, its answer comes back as a queued call, and until then the
// last known answer stands. A check that has not answered after a while
// counts the file as missing (an unreachable place is a missing file), and
// no second thread is started for a file whose check still hangs.
//
// One instance lives as long as the application (shared()), so the panels,
// which are rebuilt with every step and language change, find the answers
// already there. An answer that arrives after its instance has gone is
// dropped.

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace fennik {

class FileExistence final : public QObject {
    Q_OBJECT

public:
    enum class State { unknown, present, missing };
    // Answers whether the file exists; called on a worker thread, may block.
    using Checker = std::function<bool(const std::filesystem::path&)>;

    // How long a check may take before the file counts as missing.
    static constexpr int defaultPatienceMs = 3000;

    // The application's instance (a child of the application object).
    static FileExistence& shared();

    // `checker` empty: std::filesystem::exists, any error counting as missing.
    explicit FileExistence(Checker checker = {}, int patienceMs = defaultPatienceMs, QObject* parent = nullptr);
    ~FileExistence() override;

    // The last known answer for `file`.
    State state(const std::filesystem::path& file) const;
    // Whether a check of `file` has not answered yet.
    bool checking(const std::filesystem::path& file) const;
    // Starts a new check of `file` unless one is still out.
    void check(const std::filesystem::path& file);

Q_SIGNALS:
    // An answer changed (or a check ran out of patience).
    void changed();

private:
    struct Entry {
        State state = State::unknown;
        bool inFlight = false;
        uint64_t round = 0;
    };
    // What a worker holds to post its answer: the instance, or nothing once
    // it is gone. The lock keeps the instance alive while a worker posts.
    struct Mailbox;

    void answer(const std::filesystem::path& file, uint64_t round, bool exists);
    void ranOutOfPatience(const std::filesystem::path& file, uint64_t round);
    void settle(Entry& entry, State state);

    Checker checker_;
    int patienceMs_;
    std::map<std::filesystem::path, Entry> entries_;
    std::shared_ptr<Mailbox> mailbox_;
};

} // namespace fennik
