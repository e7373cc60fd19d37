#pragma once
// Waiting in the model tests: the main thread's event loop runs (queued posts,
// timers) until a condition holds or a generous deadline passes. The deadline
// only ends a test that would otherwise hang; no assertion depends on timing.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>
#include <thread>

namespace fennik::test {

template <class Condition>
bool processEventsUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    QDeadlineTimer deadline(limit);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (condition()) return true;
        if (deadline.hasExpired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace fennik::test
