#include "Views/Desktop/FileExistence.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace fennik {

struct FileExistence::Mailbox {
    std::mutex lock;
    FileExistence* target = nullptr;
};

FileExistence& FileExistence::shared() {
    static QPointer<FileExistence> instance;
    if (!instance) instance = new FileExistence({}, defaultPatienceMs, QCoreApplication::instance());
    return *instance;
}

FileExistence::FileExistence(Checker checker, int patienceMs, QObject* parent)
    : QObject(parent), checker_(std::move(checker)), patienceMs_(patienceMs), mailbox_(std::make_shared<Mailbox>()) {
    if (!checker_) {
        checker_ = [](const std::filesystem::path& file) {
            std::error_code error;
            return std::filesystem::exists(file, error);
        };
    }
    mailbox_->target = this;
}

FileExistence::~FileExistence() {
    // A worker that answers from now on finds nobody; one posting right now
    // finishes first, and Qt drops its queued call with this object.
    const std::lock_guard<std::mutex> hold(mailbox_->lock);
    mailbox_->target = nullptr;
}

FileExistence::State FileExistence::state(const std::filesystem::path& file) const {
    const auto found = entries_.find(file);
    return found == entries_.end() ? State::unknown : found->second.state;
}

bool FileExistence::checking(const std::filesystem::path& file) const {
    const auto found = entries_.find(file);
    return found != entries_.end() && found->second.inFlight;
}

void FileExistence::check(const std::filesystem::path& file) {
    Entry& entry = entries_[file];
    // A check that hangs on a dead mount keeps its thread; it is not joined
    // by more.
    if (entry.inFlight) return;
    entry.inFlight = true;
    const uint64_t round = ++entry.round;
    try {
        std::thread([checker = checker_, mailbox = mailbox_, file, round] {
            const bool exists = checker(file);
            const std::lock_guard<std::mutex> hold(mailbox->lock);
            if (FileExistence* target = mailbox->target) {
                QMetaObject::invokeMethod(
                    target, [target, file, round, exists] { target->answer(file, round, exists); },
                    Qt::QueuedConnection);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: nothing can be said about the file.
        entry.inFlight = false;
        settle(entry, State::missing);
        return;
    }
    QTimer::singleShot(patienceMs_, this, [this, file, round] { ranOutOfPatience(file, round); });
}

void FileExistence::answer(const std::filesystem::path& file, uint64_t round, bool exists) {
    Entry& entry = entries_[file];
    if (entry.round != round) return;
    entry.inFlight = false;
    settle(entry, exists ? State::present : State::missing);
}

void FileExistence::ranOutOfPatience(const std::filesystem::path& file, uint64_t round) {
    Entry& entry = entries_[file];
    // The check is still out; its late answer, if any, still counts.
    if (entry.round == round && entry.inFlight) settle(entry, State::missing);
}

void FileExistence::settle(Entry& entry, State state) {
    if (entry.state == state) return;
    entry.state = state;
    Q_EMIT changed();
}

} // namespace fennik
