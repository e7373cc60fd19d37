#pragma once
// The inside of the image pane's scroll area: the display image drawn at the
// pane's scale, centred while it is smaller than the area, on black; or the
// "no capture" note. It carries the alignment-point overlay over the image.

#include "Model/AppModel.hpp"

#include <QImage>
#include <QWidget>

namespace fennik {

class APOverlay;

class ImageCanvas : public QWidget {
    Q_OBJECT
public:
    explicit ImageCanvas(AppModel& model, QWidget* parent = nullptr);

    // The image (none: the note), its size in source pixels, the display
    // scale and whether to draw it smoothed.
    void setImage(const DisplayImageRef& image, QSizeF sourceSize, double scale, bool smooth);
    void setOverlayShown(bool shown);

    // Where the image is drawn, in canvas coordinates.
    QRectF imageRect() const;
    // The drawn size (scale × source size).
    QSizeF drawnSize() const;
    bool smoothing() const { return smooth_; }
    bool hasImage() const { return !image_.isNull(); }
    APOverlay* overlay() const { return overlay_; }

    // A display image as a QImage over the same pixels: no copy; the image
    // holds the display image until the last QImage sharing it goes.
    static QImage wrap(const DisplayImageRef& image);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeOverlay();

    AppModel& m_;
    APOverlay* overlay_ = nullptr;
    DisplayImageRef source_;
    QImage image_;
    QSizeF sourceSize_;
    double scale_ = 1;
    bool smooth_ = true;
    bool overlayShown_ = false;
};

} // namespace fennik
