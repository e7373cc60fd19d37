#pragma once
// The alignment points drawn over the image: one square per point, the side
// of the settings' point size, all stroked once in green. A click adds a
// point centred on it, a Ctrl-click removes the nearest one; the model
// decides whether the click can hold a box.
//
// The overlay lies exactly over the drawn image, so its own coordinates
// divided by the display scale are source pixels.

#include <QWidget>

namespace fennik {

class AppModel;

class APOverlay : public QWidget {
    Q_OBJECT
public:
    explicit APOverlay(AppModel& model, QWidget* parent = nullptr);

    // Display pixels per source pixel.
    void setScale(double scale);
    double scale() const { return scale_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    AppModel& m_;
    double scale_ = 1;
    // A press that may still end as a single click.
    bool clickPending_ = false;
    QPointF pressedAt_;
};

} // namespace fennik
