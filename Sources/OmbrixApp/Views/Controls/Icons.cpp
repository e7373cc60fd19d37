/*
 * Builds the window's icons by painting vector shapes onto a 64 × 64 canvas. drawn() runs a
 * painting callback once for each of six pixel sizes and bundles the pixmaps into one QIcon.
 * themed() asks the desktop theme for a named icon and passes the drawing as the fallback. The
 * shape functions share the ink colour and the round-capped inkPen. Only application() keeps its
 * icon in a function-local static; every other accessor paints its pixmaps again on each call.
 */
#include "Views/Controls/Icons.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include <functional>

namespace fennik::Icons {

namespace {

// A neutral grey that reads on light and dark backgrounds.
const QColor ink(0x5b, 0x61, 0x6b);

// Draws `paint` on a 64 × 64 canvas at a few sizes.
QIcon drawn(const std::function<void(QPainter&)>& paint) {
    QIcon icon;
    // Six pixmaps from 16 to 128 pixels, so QIcon can pick a close size instead of scaling one
    // bitmap.
    for (int side : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Maps the 64 design units onto `side` pixels. At 16 pixels the factor is 0.25, so the
        // lens centre (26, 26) lands at (6.5, 6.5); at 128 it is 2.
        painter.scale(side / 64.0, side / 64.0);
        paint(painter);
        // Ends the painting before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPen inkPen(double width = 4) {
    QPen pen(ink, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QIcon themed(const char* name, const std::function<void(QPainter&)>& paint) {
    // The fallback is an argument, so it is painted on every call, even when the theme supplies
    // the icon.
    return QIcon::fromTheme(QString::fromLatin1(name), drawn(paint));
}

// A lens ring of radius 17 with a handle and a minus bar; `plus` adds the vertical bar that makes
// it a plus.
void magnifier(QPainter& p, bool plus) {
    p.setPen(inkPen(5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(26, 26), 17, 17);
    // The handle starts at (39, 39), just beyond the ring's edge at 45° (26 + 17 · 0.707 ≈ 38).
    p.drawLine(QPointF(39, 39), QPointF(56, 56));
    p.setPen(inkPen(4));
    p.drawLine(QPointF(18, 26), QPointF(34, 26));
    if (plus) p.drawLine(QPointF(26, 18), QPointF(26, 34));
}

void film(QPainter& p) {
    p.setPen(inkPen(4));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(10, 6, 44, 52), 5, 5);
    p.drawLine(QPointF(20, 6), QPointF(20, 58));
    p.drawLine(QPointF(44, 6), QPointF(44, 58));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // Four sprocket holes on each side, 12 apart, at y = 11, 23, 35 and 47; the last one ends at
    // 52, inside the frame's bottom at 58.
    for (int k = 0; k < 4; ++k) {
        p.drawRect(QRectF(12.5, 11 + 12 * k, 5, 5));
        p.drawRect(QRectF(46.5, 11 + 12 * k, 5, 5));
    }
}

void chart(QPainter& p) {
    p.setPen(inkPen(4));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(8, 8), QPointF(8, 56), QPointF(58, 56)}));
    p.drawPolyline(QPolygonF({QPointF(14, 44), QPointF(26, 28), QPointF(36, 36), QPointF(54, 14)}));
}

void grid(QPainter& p) {
    p.setPen(inkPen(3.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(8, 8, 48, 48), 4, 4);
    // Lines at 24 and 40 split the 48-unit square from 8 to 56 into three 16-unit cells each way.
    for (double at : {24.0, 40.0}) {
        p.drawLine(QPointF(at, 8), QPointF(at, 56));
        p.drawLine(QPointF(8, at), QPointF(56, at));
    }
}

void stack(QPainter& p) {
    // Each layer is a rhombus 52 wide and 22 high whose top corner sits at `y`.
    auto layer = [&](double y, bool filled) {
        QPolygonF rhombus({QPointF(32, y), QPointF(58, y + 11), QPointF(32, y + 22), QPointF(6, y + 11)});
        // The white fill hides the outline of the layer beneath, so the layers read as stacked
        // sheets.
        p.setBrush(filled ? QBrush(ink) : QBrush(Qt::white));
        p.drawPolygon(rhombus);
    };
    p.setPen(inkPen(3.5));
    // Drawn bottom first, 11 apart, so each layer overlaps half of the one below; only the top one
    // is filled.
    layer(30, false);
    layer(19, false);
    layer(8, true);
}

void folderShape(QPainter& p) {
    p.setPen(inkPen(4));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(6, 16);
    path.lineTo(24, 16);
    path.lineTo(29, 22);
    path.lineTo(58, 22);
    path.lineTo(58, 52);
    path.lineTo(6, 52);
    path.closeSubpath();
    p.drawPath(path);
}

// A four-pointed star made of quadratic curves whose control points sit `waist` from the centre.
// For radius 22 the waist is 6.16, which pulls the sides in sharply.
void star(QPainter& p, QPointF centre, double radius) {
    QPainterPath path;
    const double waist = radius * 0.28;
    path.moveTo(centre.x(), centre.y() - radius);
    path.quadTo(centre.x() + waist, centre.y() - waist, centre.x() + radius, centre.y());
    path.quadTo(centre.x() + waist, centre.y() + waist, centre.x(), centre.y() + radius);
    path.quadTo(centre.x() - waist, centre.y() + waist, centre.x() - radius, centre.y());
    path.quadTo(centre.x() - waist, centre.y() - waist, centre.x(), centre.y() - radius);
    p.drawPath(path);
}

void sparkleShape(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    star(p, QPointF(26, 36), 22);
    star(p, QPointF(50, 14), 10);
    star(p, QPointF(52, 52), 7);
}

// The application icon: a banded planet disc on a night-blue tile with a few
// alignment-point squares over it. The desktop file's icon is the same picture.
void applicationShape(QPainter& p) {
    p.setPen(Qt::NoPen);
    QLinearGradient sky(0, 0, 0, 64);
    sky.setColorAt(0, QColor(0x1c, 0x2a, 0x4a));
    sky.setColorAt(1, QColor(0x0a, 0x10, 0x20));
    p.setBrush(sky);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);

    // The gradient's centre (27, 27) lies up and left of the disc's centre (32, 32), which gives
    // an off-centre highlight.
    QRadialGradient disc(QPointF(27, 27), 26);
    disc.setColorAt(0, QColor(0xf6, 0xd3, 0x9c));
    disc.setColorAt(0.7, QColor(0xd9, 0x95, 0x5a));
    disc.setColorAt(1, QColor(0x8e, 0x52, 0x2c));
    p.setBrush(disc);
    const QRectF planet(12, 12, 40, 40);
    p.drawEllipse(planet);

    // save/restore confines the disc clip to the bands. The band rectangles run from 10 to 54,
    // wider than the disc's 12 to 52, and the clip trims their ends to its curve.
    p.save();
    QPainterPath clip;
    clip.addEllipse(planet);
    p.setClipPath(clip);
    // An alpha of 150 lets the disc's gradient show through the bands.
    p.setBrush(QColor(0x9a, 0x5c, 0x34, 150));
    p.drawRect(QRectF(10, 24, 44, 4));
    p.drawRect(QRectF(10, 35, 44, 5));
    p.restore();

    QPen square(QColor(0x5f, 0xe0, 0x7f), 1.6);
    p.setPen(square);
    p.setBrush(Qt::NoBrush);
    // Four 12-unit squares in a 2 × 2 grid with corners 14 apart, which leaves a 2-unit gap
    // between them.
    for (QPointF corner : {QPointF(16, 18), QPointF(30, 18), QPointF(16, 32), QPointF(30, 32)})
        p.drawRect(QRectF(corner, QSizeF(12, 12)));
}

} // namespace

QIcon application() {
    // Painted once, on the first call; later calls return the stored icon.
    static const QIcon icon = drawn(applicationShape);
    return icon;
}

// The steps keep drawings of their own: no desktop theme has a matching set
// for them, and a mixed set would look accidental.
QIcon step(Step s) {
    switch (s) {
    case Step::open: return drawn(film);
    case Step::analyze: return drawn(chart);
    case Step::aps: return drawn(grid);
    case Step::stack: return drawn(stack);
    }
    // Reached only for a value outside the four enumerators; the caller then gets an empty icon.
    return {};
}

QIcon zoomIn() {
    // The lambda fixes the `plus` flag, because themed() takes a one-argument painter.
    return themed("zoom-in", [](QPainter& p) { magnifier(p, true); });
}

QIcon zoomOut() {
    return themed("zoom-out", [](QPainter& p) { magnifier(p, false); });
}

QIcon folder() { return themed("folder-open", folderShape); }

// No theme name is asked for, so the mark is always the drawing.
QIcon sparkles() { return drawn(sparkleShape); }

} // namespace fennik::Icons
