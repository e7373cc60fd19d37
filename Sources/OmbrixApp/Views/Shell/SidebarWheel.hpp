#pragma once
// The mouse wheel over the sidebar scrolls the sidebar. Its step panels are
// taller than the window, so users scroll them; a picker, slider or stepper
// that happens to be under the pointer must not change its setting then, nor
// the language picker below them switch the language. Such a control takes
// the wheel only while it has the keyboard focus, which it gets by a click
// or Tab, never by the wheel; otherwise the wheel goes on to the parents, in
// a step panel to the scroll area around it.

#include <QObject>
#include <QPointer>

class QWidget;

namespace fennik {

class SidebarWheel final : public QObject {
    Q_OBJECT
public:
    // Watches every control inside `sidebar` for as long as it lives.
    explicit SidebarWheel(QWidget* sidebar);

    // Whether `widget` is a control that would change its value by the wheel.
    static bool takesWheel(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool inside(const QWidget* widget) const;

    QPointer<QWidget> sidebar_;
};

} // namespace fennik
