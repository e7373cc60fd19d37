#include "Views/Image/ImagePane.hpp"

#include "Model/AppModel.hpp"
#include "Views/Image/APOverlay.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Image/ImageCanvas.hpp"
#include "Views/Controls/SettingFields.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <optional>

namespace fennik {

namespace {

// The session's own lists belong to a running pass; the model's copies of
// them are what the pane reads.
bool analysed(const AppModel& m) { return m.session() && m.sessionFigures().analyzed; }

int sliderMaximum(const AppModel& m) {
    const int64_t range = m.sliderRange();
    return static_cast<int>(std::clamp<int64_t>(range - 1, 1, std::numeric_limits<int>::max()));
}

// Refuses the claim on the exclude key of a focused control in the pane's
// window that takes no typed letters, while the key is on.
class LetterClaims final : public QObject {
public:
    LetterClaims(QWidget& pane, QShortcut* key) : QObject(&pane), pane_(pane), key_(key) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride || !key_->isEnabled()) return false;
        const auto* press = static_cast<const QKeyEvent*>(event);
        const auto* widget = qobject_cast<const QWidget*>(watched);
        // Left unaccepted, the key goes on to the shortcut.
        return press->key() == Qt::Key_X && press->modifiers() == Qt::NoModifier && widget &&
               widget->window() == pane_.window() && !ImagePane::takesTypedLetters(*widget);
    }

private:
    QWidget& pane_;
    QShortcut* key_;
};

} // namespace

ImagePane::ImagePane(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(8, 8, 8, 8);

    // Frame browsing: caption, slider and counter, then the controls that
    // need an analysis.
    frameGroup_ = new QWidget(this);
    auto* frameRow = new QHBoxLayout(frameGroup_);
    frameRow->setContentsMargins(0, 0, 0, 0);
    frameCaption_ = new QLabel(qtext(L("Frame")), frameGroup_);
    slider_ = new QSlider(Qt::Horizontal, frameGroup_);
    slider_->setObjectName(QStringLiteral("frameSlider"));
    slider_->setTracking(true);
    // Narrow enough that the texts beside it stay whole in the smallest window.
    slider_->setMinimumWidth(80);
    counter_ = new QLabel(frameGroup_);
    counter_->setObjectName(QStringLiteral("frameCounter"));
    counter_->setFont(Style::fixedFont(Style::TextSize::body));
    counter_->setFixedWidth(90);
    analysedGroup_ = new QWidget(frameGroup_);
    auto* analysedRow = new QHBoxLayout(analysedGroup_);
    analysedRow->setContentsMargins(0, 0, 0, 0);
    sorted_ = new QCheckBox(qtext(L("nach Qualität")), analysedGroup_);
    sorted_->setObjectName(QStringLiteral("sortByQuality"));
    exclude_ = new QPushButton(analysedGroup_);
    exclude_->setObjectName(QStringLiteral("exclude"));
    exclude_->setToolTip(qtext(L("Frame vom Stack ausschließen (Taste X)")));
    analysedRow->addWidget(sorted_);
    analysedRow->addWidget(exclude_);
    frameRow->addWidget(frameCaption_);
    frameRow->addWidget(slider_, 1);
    frameRow->addWidget(counter_);
    frameRow->addWidget(analysedGroup_);
    toolbar->addWidget(frameGroup_, 1);

    reference_ = new QPushButton(this);
    reference_->setObjectName(QStringLiteral("reference"));
    toolbar->addWidget(reference_);
    toolbar->addStretch(0);

    zoomOut_ = new QToolButton(this);
    zoomOut_->setObjectName(QStringLiteral("zoomOut"));
    zoomOut_->setIcon(Icons::zoomOut());
    fit_ = new QPushButton(qtext(L("Einpassen")), this);
    fit_->setObjectName(QStringLiteral("fit"));
    zoomIn_ = new QToolButton(this);
    zoomIn_->setObjectName(QStringLiteral("zoomIn"));
    zoomIn_->setIcon(Icons::zoomIn());
    toolbar->addWidget(zoomOut_);
    toolbar->addWidget(fit_);
    toolbar->addWidget(zoomIn_);

    column->addLayout(toolbar);
    column->addWidget(Style::divider(this));

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("imageArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QPalette black = scroll_->palette();
    black.setColor(QPalette::Window, Qt::black);
    scroll_->setPalette(black);
    scroll_->viewport()->setAutoFillBackground(true);
    scroll_->viewport()->setPalette(black);
    canvas_ = new ImageCanvas(m_, scroll_);
    canvas_->setObjectName(QStringLiteral("imageCanvas"));
    scroll_->setWidget(canvas_);
    scroll_->installEventFilter(this);
    column->addWidget(scroll_, 1);

    // Clicking the image puts the keyboard focus into the pane, where the X
    // key works.
    setFocusPolicy(Qt::ClickFocus);
    canvas_->setFocusPolicy(Qt::ClickFocus);
    canvas_->overlay()->setFocusPolicy(Qt::ClickFocus);

    connect(zoomIn_, &QToolButton::clicked, this, &ImagePane::zoomIn);
    connect(zoomOut_, &QToolButton::clicked, this, &ImagePane::zoomOut);
    connect(fit_, &QPushButton::clicked, this, &ImagePane::fit);
    connect(slider_, &QSlider::valueChanged, this, &ImagePane::sliderMoved);
    // Dragging only moves the counter; the frame is read once, on release.
    connect(slider_, &QSlider::sliderReleased, this, [this] { m_.loadFrame(); });
    connect(sorted_, &QCheckBox::toggled, this, &ImagePane::sortToggled);
    connect(exclude_, &QPushButton::clicked, this, [this] { m_.toggleExcludeCurrent(); });
    connect(reference_, &QPushButton::clicked, this, &ImagePane::toggleReference);
    // The X key works wherever the focus is in the window while the button
    // shows; a focused field that takes typed letters keeps them, as it
    // claims plain keys before any shortcut. Number fields and spin boxes
    // claim them too, only to drop a letter: for them the claim is refused
    // (LetterClaims), so the key reaches the shortcut.
    excludeKey_ = new QShortcut(QKeySequence(Qt::Key_X), this);
    excludeKey_->setContext(Qt::WindowShortcut);
    connect(excludeKey_, &QShortcut::activated, this, [this] {
        if (exclude_->isVisibleTo(this) && exclude_->isEnabled()) m_.toggleExcludeCurrent();
    });
    // The claim goes to the focused control, which the sidebar rebuilds
    // with every step: watched for the whole application.
    qApp->installEventFilter(new LetterClaims(*this, excludeKey_));

    for (auto signal : {&AppModel::sessionChanged, &AppModel::stepChanged, &AppModel::frameIndexChanged,
                        &AppModel::browseSortedChanged, &AppModel::excludedPositionsChanged,
                        &AppModel::showReferenceChanged, &AppModel::sessionFiguresChanged,
                        &AppModel::sessionInUseChanged})
        connect(&m_, signal, this, &ImagePane::refreshToolbar);
    for (auto signal : {&AppModel::imageChanged, &AppModel::imageSizeChanged, &AppModel::stepChanged,
                        &AppModel::resultsChanged})
        connect(&m_, signal, this, &ImagePane::refreshImage);
    refreshToolbar();
    refreshImage();
}

APOverlay* ImagePane::overlay() const { return canvas_->overlay(); }

double ImagePane::scale() const {
    const QSizeF source = m_.imageSize();
    if (!(source.width() > 0) || !(source.height() > 0)) return zoom_;
    const QSize area = scroll_->maximumViewportSize();
    return std::min(area.height() / source.height(), area.width() / source.width()) * zoom_;
}

bool ImagePane::smoothing() const { return zoom_ <= smoothZoomLimit; }

bool ImagePane::overlayShown() const {
    // Only over the image the points are placed on: a result's pixels are
    // not the capture's.
    if (!m_.showingCapture()) return false;
    return m_.step() == Step::aps || (m_.step() == Step::stack && m_.results().empty());
}

void ImagePane::zoomIn() { setZoom(std::min(zoom_ * zoomStep, maxZoom)); }

void ImagePane::zoomOut() { setZoom(std::max(zoom_ / zoomStep, minZoom)); }

void ImagePane::fit() { setZoom(1.0); }

void ImagePane::setZoom(double zoom) {
    if (zoom == zoom_) return;
    // Keep the point at the middle of the view where it is.
    auto middle = [](const QScrollBar* bar) {
        const double span = bar->maximum() + bar->pageStep();
        return span > 0 ? (bar->value() + bar->pageStep() / 2.0) / span : 0.5;
    };
    const double mx = middle(scroll_->horizontalScrollBar());
    const double my = middle(scroll_->verticalScrollBar());
    zoom_ = zoom;
    refreshImage();
    scroll_->widget()->resize(scroll_->widget()->size().expandedTo(scroll_->widget()->minimumSize()));
    auto restore = [](QScrollBar* bar, double at) {
        const double span = bar->maximum() + bar->pageStep();
        bar->setValue(static_cast<int>(at * span - bar->pageStep() / 2.0));
    };
    restore(scroll_->horizontalScrollBar(), mx);
    restore(scroll_->verticalScrollBar(), my);
}

bool ImagePane::eventFilter(QObject* watched, QEvent* event) {
    // The fit follows the area's size.
    if (watched == scroll_ && event->type() == QEvent::Resize) refreshImage();
    return QWidget::eventFilter(watched, event);
}

bool ImagePane::takesTypedLetters(const QWidget& widget) {
    // A spin box is handed the key, not its line edit; a number field is
    // a line edit of its own kind.
    const auto* edit = qobject_cast<const QLineEdit*>(&widget);
    return edit && !edit->isReadOnly() && !qobject_cast<const NumberField*>(edit) &&
           !qobject_cast<const QAbstractSpinBox*>(edit->parentWidget());
}

void ImagePane::refreshImage() {
    canvas_->setImage(m_.image(), m_.imageSize(), scale(), smoothing());
    canvas_->setOverlayShown(overlayShown());
}

void ImagePane::refreshToolbar() {
    const SessionRef& session = m_.session();
    const bool browsing = session && (m_.step() == Step::open || m_.step() == Step::analyze);
    const bool isAnalysed = analysed(m_);
    frameGroup_->setVisible(browsing);
    if (browsing) {
        {
            // The handle shows the frame shown, however it came to be shown
            // (opening, a session, the sort order, a rebuild of the pane);
            // moved quietly, as that frame is loaded already. A frame the
            // ranking does not hold leaves the handle where it is.
            const QSignalBlocker quiet(slider_);
            slider_->setRange(0, sliderMaximum(m_));
            const std::optional<int64_t> shown = m_.sliderPosition();
            slider_->setValue(shown ? static_cast<int>(std::clamp<int64_t>(*shown, 0, slider_->maximum()))
                                    : sliderPos_);
            // The slider clamps a position the new range cannot hold.
            sliderPos_ = slider_->value();
        }
        counter_->setText(QString::number(m_.frameIndex() + 1) + QLatin1Char('/') +
                          QString::number(m_.sessionFigures().frameCount));
        const bool hasPosition = m_.currentPosition().has_value();
        analysedGroup_->setVisible(isAnalysed);
        {
            const QSignalBlocker quiet(sorted_);
            sorted_->setChecked(m_.browseSorted());
        }
        exclude_->setVisible(isAnalysed && hasPosition);
        // While a run holds the session its exclusions stay as they are.
        exclude_->setEnabled(!m_.sessionInUse());
        const bool excluded = hasPosition && m_.excludedPositions().count(*m_.currentPosition()) > 0;
        exclude_->setText(excluded ? qtext(L("Aufnehmen")) : qtext(L("Ausschließen")));
        Style::setTextColor(*exclude_, excluded ? QColor(Qt::red) : palette().color(QPalette::ButtonText));
    }
    excludeKey_->setEnabled(browsing && exclude_->isVisibleTo(this) && exclude_->isEnabled());

    reference_->setVisible(isAnalysed);
    reference_->setText(m_.showReference() ? qtext(L("Frame zeigen")) : qtext(L("Referenz zeigen")));
}

void ImagePane::sliderMoved(int value) {
    sliderPos_ = value;
    m_.setFrameIndex(m_.frameNumber(value));
    // A drag reads the frame when it ends; a key, a wheel step or a click on
    // the groove moves the slider in one go, so the frame is read now, or,
    // for key repeats and wheel steps that arrive while a frame is being
    // shown, once for all of them, the last one's frame.
    if (!slider_->isSliderDown()) m_.requestFrame();
}

void ImagePane::sortToggled(bool sorted) {
    // The handle follows to position 0 with the frame.
    m_.setBrowseSorted(sorted);
    m_.setFrameIndex(m_.frameNumber(0));
    m_.loadFrame();
}

void ImagePane::toggleReference() {
    if (m_.showReference())
        m_.loadFrame();
    else
        m_.showReferenceImage();
}

} // namespace fennik
