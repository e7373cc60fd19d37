#include "Views/Shell/SidebarWheel.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace fennik {

namespace {

// Focus by click and Tab, but not by the wheel.
void dropWheelFocus(QWidget& widget) {
    if ((widget.focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) widget.setFocusPolicy(Qt::StrongFocus);
}

} // namespace

SidebarWheel::SidebarWheel(QWidget* sidebar) : QObject(sidebar), sidebar_(sidebar) {
    // The panels are made anew with every step, and some controls only
    // appear later: the application's filter sees each one as it comes.
    qApp->installEventFilter(this);
    for (QWidget* widget : sidebar->findChildren<QWidget*>())
        if (takesWheel(widget)) dropWheelFocus(*widget);
}

bool SidebarWheel::takesWheel(const QWidget* widget) {
    if (!widget) return false;
    if (qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)) return true;
    // The scroll bars are what the wheel is for.
    return qobject_cast<const QAbstractSlider*>(widget) && !qobject_cast<const QScrollBar*>(widget);
}

bool SidebarWheel::inside(const QWidget* widget) const { return sidebar_ && sidebar_->isAncestorOf(widget); }

bool SidebarWheel::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Wheel && type != QEvent::Polish && type != QEvent::Show) return false;
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (!takesWheel(widget) || !inside(widget)) return false;
    dropWheelFocus(*widget);
    if (type != QEvent::Wheel || widget->hasFocus()) return false;
    // Not handled here: the event goes on to the parents; in a step panel
    // the scroll area around it scrolls.
    event->ignore();
    return true;
}

} // namespace fennik
