#pragma once
// The mouse wheel over the sidebar scrolls the sidebar. Its step panels are
// taller than the window, so users scroll them; a picker, slider or stepper
// that happens to be under the pointer must not change its setting then.
// Such a control takes the wheel only while it has the keyboard focus, which
// it gets by a click or Tab, never by the wheel; otherwise the wheel goes on
// to the scroll area around it.

#include <QObject>
#include <QPointer>

class QScrollArea;
class QWidget;

namespace fennik {

class SidebarWheel final : public QObject {
    Q_OBJECT
public:
    // Watches every control inside `area` for as long as the area lives.
    explicit SidebarWheel(QScrollArea* area);

    // Whether `widget` is a control that would change its value by the wheel.
    static bool takesWheel(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool inside(const QWidget* widget) const;

    QPointer<QScrollArea> area_;
};

} // namespace fennik
