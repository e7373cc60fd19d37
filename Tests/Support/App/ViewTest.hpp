#pragma once
// The fixture of the view tests: that of the model's runs (defaults file,
// fake desktop services, German texts, small planet captures, a latch that
// holds a run), views that go before the model, and helpers to find widgets
// and to let queued work run.

#include "Support/App/RunTest.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QSize>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

// Texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '{';
    for (const QString& text : texts) *out << " \"" << text.toStdString() << '"';
    *out << " }";
}

namespace fennik::test {

class ViewTest : public RunTest {
protected:
    // The views go before the model they show.
    void TearDown() override {
        views.clear();
        settle();
        RunTest::TearDown();
    }

    // A view of the test, deleted before the model.
    template <class W, class... Args>
    W* make(Args&&... args) {
        auto view = std::make_unique<W>(std::forward<Args>(args)...);
        W* raw = view.get();
        views.push_back(std::move(view));
        return raw;
    }

    // A view of the test, shown at the given size on the offscreen screen.
    template <class W, class... Args>
    W* show(QSize size, Args&&... args) {
        W* view = make<W>(std::forward<Args>(args)...);
        view->resize(size);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
        return view;
    }

    // Lets queued calls and deferred deletions run.
    static void settle() {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    template <class T = QWidget>
    static T* child(const QObject& parent, const char* name) {
        return parent.findChild<T*>(QString::fromLatin1(name));
    }

    // A named child that must be there.
    template <class T = QWidget>
    static T* required(const QObject& parent, const char* name) {
        T* found = child<T>(parent, name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::vector<std::unique_ptr<QWidget>> views;
};

} // namespace fennik::test
