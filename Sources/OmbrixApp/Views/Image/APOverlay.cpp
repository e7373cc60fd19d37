// Views/Image: the image pane: the canvas that shows a frame or a result, and
// the alignment points drawn and edited over it. Includes the model, the
// engine's records and Views/Controls.

#include "Views/Image/APOverlay.hpp"

#include "Model/AppModel.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace fennik {

APOverlay::APOverlay(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    // Transparent: the image underneath shows through everywhere, and the
    // whole rectangle still takes clicks.
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setCursor(Qt::CrossCursor);
    connect(&m_, &AppModel::apsChanged, this, qOverload<>(&QWidget::update));
    connect(&m_, &AppModel::settingsChanged, this, qOverload<>(&QWidget::update));
}

void APOverlay::setScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    update();
}

void APOverlay::paintEvent(QPaintEvent*) {
    const double side = static_cast<double>(m_.settings().apSize) * scale_;
    QPainterPath squares;
    for (const AlignmentPoint& ap : m_.usableAPs()) squares.addRect(QRectF(ap.x * scale_, ap.y * scale_, side, side));
    if (squares.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor green(52, 199, 89);
    green.setAlphaF(0.55f);
    p.strokePath(squares, QPen(green, 0.8));
}

void APOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    clickPending_ = true;
    pressedAt_ = event->position();
}

void APOverlay::mouseMoveEvent(QMouseEvent* event) {
    // A drag is no click.
    if (clickPending_ && (event->position() - pressedAt_).manhattanLength() > QApplication::startDragDistance())
        clickPending_ = false;
}

void APOverlay::mouseDoubleClickEvent(QMouseEvent*) {
    // The second press of a double click: its release must not add a second
    // point where the first click already put one.
    clickPending_ = false;
}

void APOverlay::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !clickPending_) return;
    clickPending_ = false;
    if (!(scale_ > 0)) return;
    // The modifiers as they are when the click ends. Ctrl, not Alt: window
    // managers take Alt-click for moving windows.
    const bool remove = event->modifiers().testFlag(Qt::ControlModifier);
    m_.editAP(event->position() / scale_, remove);
}

} // namespace fennik
