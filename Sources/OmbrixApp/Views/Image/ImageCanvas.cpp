#include "Views/Image/ImageCanvas.hpp"

#include "Views/Image/APOverlay.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QPainter>

#include <cmath>
#include <limits>

namespace fennik {

ImageCanvas::ImageCanvas(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    overlay_ = new APOverlay(m_, this);
    overlay_->hide();
}

QImage ImageCanvas::wrap(const DisplayImageRef& image) {
    if (!image || image->width <= 0 || image->height <= 0) return {};
    constexpr int64_t limit = std::numeric_limits<int>::max() / 4;
    if (image->width > limit || image->height > limit) return {};
    if (static_cast<int64_t>(image->rgbx.size()) < image->bytesPerRow() * image->height) return {};
    auto* keep = new DisplayImageRef(image);
    return QImage(image->rgbx.data(), static_cast<int>(image->width), static_cast<int>(image->height),
                  static_cast<qsizetype>(image->bytesPerRow()), QImage::Format_RGBX8888,
                  [](void* held) { delete static_cast<DisplayImageRef*>(held); }, keep);
}

void ImageCanvas::setImage(const DisplayImageRef& image, QSizeF sourceSize, double scale, bool smooth) {
    if (image != source_) {
        source_ = image;
        image_ = wrap(image);
    }
    sourceSize_ = sourceSize;
    scale_ = scale;
    smooth_ = smooth;
    overlay_->setScale(scale);
    // The scroll area grows the canvas to its viewport, never below this.
    const QSizeF drawn = drawnSize();
    // A hair below whole pixels, so a fitted image does not count as one
    // pixel too large and bring up scroll bars.
    setMinimumSize(static_cast<int>(std::ceil(drawn.width() - 1e-6)), static_cast<int>(std::ceil(drawn.height() - 1e-6)));
    placeOverlay();
    update();
}

void ImageCanvas::setOverlayShown(bool shown) {
    overlayShown_ = shown;
    placeOverlay();
}

QSizeF ImageCanvas::drawnSize() const {
    if (image_.isNull()) return {0, 0};
    return {sourceSize_.width() * scale_, sourceSize_.height() * scale_};
}

QRectF ImageCanvas::imageRect() const {
    const QSizeF drawn = drawnSize();
    return QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn);
}

void ImageCanvas::placeOverlay() {
    const bool visible = overlayShown_ && !image_.isNull();
    if (visible) {
        // Whole pixels for the widget; the points are drawn at the exact scale
        // from its corner, which is where the image starts too.
        const QRectF r = imageRect();
        overlay_->setGeometry(QRect(QPoint(static_cast<int>(std::floor(r.x())), static_cast<int>(std::floor(r.y()))),
                                    QSize(static_cast<int>(std::ceil(r.width())), static_cast<int>(std::ceil(r.height())))));
    }
    overlay_->setVisible(visible);
}

void ImageCanvas::resizeEvent(QResizeEvent*) { placeOverlay(); }

void ImageCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (image_.isNull()) {
        // A secondary grey for the black of the area.
        p.setPen(QColor(0x98, 0x98, 0x98));
        p.drawText(rect(), Qt::AlignCenter, qtext(L("Keine Aufnahme geladen")));
        return;
    }
    // Hard pixel edges once the user magnifies past 2, so single pixels can
    // be judged; smoothed below.
    p.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
    QRectF target = imageRect();
    // The overlay's corner is the image's corner.
    target.moveTopLeft(QPointF(std::floor(target.x()), std::floor(target.y())));
    p.drawImage(target, image_);
}

} // namespace fennik
