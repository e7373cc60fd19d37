#pragma once
// The right-hand pane: the model's display image in a scroll area on black,
// fitted to the area and zoomable, with a toolbar that browses the capture's
// frames, switches between frame and reference, excludes the shown frame and
// sets the zoom. In the alignment-point step the image carries the overlay
// of the points.
//
// The zoom is the pane's own and starts afresh whenever the pane is rebuilt;
// the slider's handle always shows the model's frame.

#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;
class QSlider;
class QToolButton;

namespace fennik {

class AppModel;
class APOverlay;
class ImageCanvas;

class ImagePane : public QWidget {
    Q_OBJECT
public:
    static constexpr double zoomStep = 1.5;
    static constexpr double minZoom = 0.25;
    static constexpr double maxZoom = 16;
    // Above this zoom the image is drawn with hard pixel edges.
    static constexpr double smoothZoomLimit = 2;

    explicit ImagePane(AppModel& model, QWidget* parent = nullptr);

    double zoom() const { return zoom_; }
    // The handle's position.
    int sliderPos() const { return sliderPos_; }
    // Display pixels per source pixel: the fit to the area times the zoom.
    double scale() const;
    bool smoothing() const;
    bool overlayShown() const;

    void zoomIn();
    void zoomOut();
    void fit();

    // Whether a focused control keeps the letter keys typed in it from the
    // exclude key: a text field does; a number field, a spin box or any
    // other control does not.
    static bool takesTypedLetters(const QWidget& widget);

    ImageCanvas* canvas() const { return canvas_; }
    APOverlay* overlay() const;
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshToolbar();
    void refreshImage();
    void setZoom(double zoom);
    void sliderMoved(int value);
    void sortToggled(bool sorted);
    void toggleReference();

    AppModel& m_;
    double zoom_ = 1;
    int sliderPos_ = 0;

    QWidget* frameGroup_ = nullptr;
    QLabel* frameCaption_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* counter_ = nullptr;
    QWidget* analysedGroup_ = nullptr;
    QCheckBox* sorted_ = nullptr;
    QPushButton* exclude_ = nullptr;
    QShortcut* excludeKey_ = nullptr;
    QPushButton* reference_ = nullptr;
    QToolButton* zoomOut_ = nullptr;
    QPushButton* fit_ = nullptr;
    QToolButton* zoomIn_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    ImageCanvas* canvas_ = nullptr;
};

} // namespace fennik
