/*
 * Shows the model's batch list as one row per item, each with a status mark, a middle-elided file
 * name, a progress bar and a remove button, under a caption and above the auto-mode check box and
 * the add, clear and start buttons. Every change signal from AppModel ends in refresh, which
 * rebuilds the row widgets only when the items' ids or their order differ from the rows, and
 * otherwise updates the existing rows in place. The status marks and the remove icon are painted
 * on a 64-unit canvas that is scaled to the icon's size. Starting a batch first runs the applyPct
 * callback, then asks the model to run.
 */
#include "Views/Panels/BatchBox.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/ElidedLabel.hpp"
#include "Views/Controls/FlowLayout.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace fennik {

namespace {

constexpr int iconSide = 14;
constexpr int progressSteps = 1000;

// The status marks, drawn on a 64 × 64 canvas: circular arrows (running), a
// filled circle with a tick (done), a filled triangle with an exclamation
// mark (failed), a ring (pending).
QPixmap statusMark(Batch::Status::Kind kind, const QColor& secondary, qreal ratio) {
    // Rounded up so the pixmap never falls short of the icon; with the ratio set on it, it still
    // lays out as 14 logical pixels.
    const int side = static_cast<int>(std::ceil(iconSide * ratio));
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The painter works in logical pixels on a pixmap with a device ratio, so this scale makes
    // canvas units 0 to 64 span the 14-pixel icon.
    p.scale(iconSide / 64.0, iconSide / 64.0);
    auto pen = [](const QColor& colour, double width) {
        QPen line(colour, width);
        line.setCapStyle(Qt::RoundCap);
        line.setJoinStyle(Qt::RoundJoin);
        return line;
    };
    switch (kind) {
    case Batch::Status::Kind::running: {
        const QColor blue(0x1e, 0x6f, 0xe0);
        p.setPen(pen(blue, 7));
        p.setBrush(Qt::NoBrush);
        const QRectF ring(10, 10, 44, 44);
        // Qt's arc angles are in sixteenths of a degree: two 140° arcs starting at 20° and 200°
        // leave two 40° gaps, which the arrowheads below fill.
        p.drawArc(ring, 20 * 16, 140 * 16);
        p.drawArc(ring, 200 * 16, 140 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        p.drawPolygon(QPolygonF({QPointF(8, 22), QPointF(2, 36), QPointF(18, 34)}));
        p.drawPolygon(QPolygonF({QPointF(56, 42), QPointF(62, 28), QPointF(46, 30)}));
        break;
    }
    case Batch::Status::Kind::done: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2e, 0xa0, 0x43));
        p.drawEllipse(QRectF(4, 4, 56, 56));
        p.setPen(pen(Qt::white, 7));
        p.drawPolyline(QPolygonF({QPointF(19, 33), QPointF(28, 42), QPointF(45, 22)}));
        break;
    }
    case Batch::Status::Kind::failed: {
        // The triangle is also stroked with its fill colour and a round join, which rounds off its
        // corners.
        p.setPen(pen(QColor(0xf0, 0x8c, 0x00), 6));
        p.setBrush(QColor(0xf0, 0x8c, 0x00));
        p.drawPolygon(QPolygonF({QPointF(32, 6), QPointF(60, 56), QPointF(4, 56)}));
        p.setPen(pen(Qt::white, 7));
        p.drawLine(QPointF(32, 22), QPointF(32, 38));
        p.drawPoint(QPointF(32, 48));
        break;
    }
    case Batch::Status::Kind::pending: {
        // Only the pending ring follows the palette's secondary colour; the other marks use fixed
        // colours.
        p.setPen(pen(secondary, 5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(8, 8, 48, 48));
        break;
    }
    }
    return pixmap;
}

// A circle with a cross, for the remove buttons.
QIcon removeMark(const QColor& colour) {
    QIcon icon;
    // Two sizes for the icon to choose from; unlike statusMark, no device ratio is set here.
    for (int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(side / 64.0, side / 64.0);
        QPen line(colour, 5);
        line.setCapStyle(Qt::RoundCap);
        p.setPen(line);
        p.drawEllipse(QRectF(6, 6, 52, 52));
        p.drawLine(QPointF(22, 22), QPointF(42, 42));
        p.drawLine(QPointF(42, 22), QPointF(22, 42));
        // Painting is ended before the pixmap is handed to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// False for an empty list; the start button needs at least one pending item.
bool hasPending(const std::vector<AppModel::BatchItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const AppModel::BatchItem& item) {
        return item.status.kind() == Batch::Status::Kind::pending;
    });
}

} // namespace

// An error message takes precedence over the file list; a status with neither gives an empty text,
// which clears the tool tip.
QString BatchBox::rowToolTip(const Batch::Status& status) {
    // An error's text and file names are shown as they are, never as markup.
    if (const std::string* message = status.message()) return plainToolTip(qtext(*message));
    if (const std::vector<std::filesystem::path>* files = status.files()) {
        QStringList names;
        // Frames left out are said first: a stack of a few frames is not
        // simply done.
        if (status.unreadableFrames() > 0)
            names << qtext(L("%@ Frames nicht lesbar", intText(status.unreadableFrames())));
        // The torn-frames note is added only when it is not empty.
        if (const std::string torn = Batch::tornFramesNote(status.frameCounts()); !torn.empty()) names << qtext(torn);
        for (const std::filesystem::path& file : *files) names << fileNameText(file);
        return plainToolTip(names.join(QLatin1Char('\n')));
    }
    return {};
}

// The name becomes the status label's "state" property; the final return is reached only for a
// value outside the enum.
QString BatchBox::stateName(Batch::Status::Kind kind) {
    switch (kind) {
    case Batch::Status::Kind::running: return QStringLiteral("running");
    case Batch::Status::Kind::done: return QStringLiteral("done");
    case Batch::Status::Kind::failed: return QStringLiteral("failed");
    case Batch::Status::Kind::pending: return QStringLiteral("pending");
    }
    return {};
}

BatchBox::BatchBox(AppModel& model, std::function<void()> applyPct, QWidget* parent)
    : QGroupBox(qtext(L("Stapelverarbeitung")), parent), m_(model), applyPct_(std::move(applyPct)) {
    setObjectName(QStringLiteral("batchBox"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(6);

    auto* caption = new QLabel(qtext(L("Weitere Aufnahmen mit diesen Einstellungen verarbeiten (AP-Raster automatisch).")), this);
    caption->setObjectName(QStringLiteral("batchCaption"));
    caption->setFont(Style::font(Style::TextSize::caption));
    caption->setWordWrap(true);
    Style::setTextColor(*caption, Style::secondaryText(*this));
    column->addWidget(caption);

    rowsBox_ = new QWidget(this);
    rowsBox_->setObjectName(QStringLiteral("batchRows"));
    rowsLayout_ = new QVBoxLayout(rowsBox_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(6);
    column->addWidget(rowsBox_);

    autoMode_ = new QCheckBox(qtext(L("Planet/Oberfläche je Datei erkennen")), this);
    autoMode_->setObjectName(QStringLiteral("batchAutoMode"));
    autoMode_->setFont(Style::font(Style::TextSize::caption));
    // Only the model's choice: live also while a run goes on.
    connect(autoMode_, &QCheckBox::toggled, this, [this](bool on) { m_.setBatchAutoMode(on); });
    column->addWidget(autoMode_);

    // Side by side, "Stapel starten" at the right end; in a narrow sidebar
    // the buttons wrap onto a second row.
    auto* buttons = new FlowLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    auto smallButton = [this](const QString& title, const char* name) {
        auto* button = new QPushButton(title, this);
        button->setObjectName(QString::fromLatin1(name));
        button->setFont(Style::font(Style::TextSize::caption));
        return button;
    };
    add_ = smallButton(qtext(L("Hinzufügen …")), "addBatchButton");
    clearDone_ = smallButton(qtext(L("Erledigte entfernen")), "clearBatchDoneButton");
    start_ = smallButton(qtext(L("Stapel starten")), "runBatchButton");
    connect(add_, &QPushButton::clicked, this, [this] { m_.addBatchFiles(); });
    connect(clearDone_, &QPushButton::clicked, this, [this] { m_.clearBatchDone(); });
    connect(start_, &QPushButton::clicked, this, &BatchBox::startBatch);
    buttons->addWidget(add_);
    buttons->addWidget(clearDone_);
    buttons->addWidget(start_, Qt::AlignRight);
    column->addLayout(buttons);

    // Each of these model changes runs a full refresh; the call after the loop shows the current
    // state before any signal comes.
    for (auto signal : {&AppModel::batchChanged, &AppModel::batchRunningChanged, &AppModel::busyChanged,
                        &AppModel::batchAutoModeChanged})
        connect(&m_, signal, this, &BatchBox::refresh);
    refresh();
}

void BatchBox::startBatch() {
    // The callback may be empty; when set, it runs before the model starts the run.
    if (applyPct_) applyPct_();
    m_.runBatch();
}

void BatchBox::refresh() {
    const std::vector<AppModel::BatchItem>& items = m_.batch();
    // Rows are matched by id, in order: items [a, b] over rows [a, b] keep their widgets, while
    // [b, a], an added or a removed item rebuild every row.
    const bool sameItems =
        items.size() == rows_.size() &&
        std::equal(items.begin(), items.end(), rows_.begin(),
                   [](const AppModel::BatchItem& item, const Row& row) { return item.id == row.id; });
    if (!sameItems) rebuildRows();
    // After a rebuild the rows follow m_.batch() in order, so index i names the same item in both.
    for (size_t i = 0; i < rows_.size(); ++i) updateRow(rows_[i], m_, i);
    // An empty list hides the rows box, leaving no gap under the caption.
    rowsBox_->setVisible(!rows_.empty());

    // Without the blocker, setChecked would emit toggled and write the value straight back to the
    // model.
    const QSignalBlocker quiet(autoMode_);
    autoMode_->setChecked(m_.batchAutoMode());
    // Adding and clearing wait for a run to end; starting also needs the model not busy.
    add_->setEnabled(!m_.batchRunning());
    clearDone_->setEnabled(!m_.batchRunning());
    start_->setEnabled(!m_.busy() && hasPending(items));
}

void BatchBox::rebuildRows() {
    // The old rows go later: the remove button that asked for this may be
    // still in its click.
    for (Row& row : rows_) {
        // Hidden and taken out of the layout at once, so the row vanishes now even though the
        // widget is deleted later.
        row.widget->hide();
        rowsLayout_->removeWidget(row.widget);
        row.widget->deleteLater();
    }
    rows_.clear();
    // Read once for every remove icon built in this pass.
    const QColor secondary = Style::secondaryText(*this);
    for (const AppModel::BatchItem& item : m_.batch()) {
        Row row;
        row.id = item.id;
        row.widget = new QWidget(rowsBox_);
        row.widget->setObjectName(QStringLiteral("batchRow"));
        auto* line = new QHBoxLayout(row.widget);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        row.icon = new QLabel(row.widget);
        row.icon->setObjectName(QStringLiteral("batchStatus"));
        row.icon->setFixedSize(iconSide, iconSide);
        row.name = new ElidedLabel(Qt::ElideMiddle, row.widget);
        row.name->setObjectName(QStringLiteral("batchName"));
        row.name->setFont(Style::font(Style::TextSize::caption));
        row.name->setFullText(fileNameText(item.url));
        row.progress = new QProgressBar(row.widget);
        row.progress->setObjectName(QStringLiteral("batchProgress"));
        row.progress->setRange(0, progressSteps);
        row.progress->setTextVisible(false);
        row.progress->setFixedWidth(50);
        row.progress->setMaximumHeight(8);
        row.remove = new QToolButton(row.widget);
        row.remove->setObjectName(QStringLiteral("removeBatchItem"));
        row.remove->setAutoRaise(true);
        row.remove->setIcon(removeMark(secondary));
        row.remove->setIconSize(QSize(iconSide, iconSide));
        // The id, not the row's index, is captured, so a click removes the right item even after
        // the list has changed.
        const QUuid id = item.id;
        connect(row.remove, &QToolButton::clicked, this, [this, id] { m_.removeBatchItem(id); });
        line->addWidget(row.icon);
        line->addWidget(row.name, 1);
        line->addWidget(row.progress);
        line->addWidget(row.remove);
        rowsLayout_->addWidget(row.widget);
        rows_.push_back(row);
    }
}

void BatchBox::updateRow(Row& row, const AppModel& model, size_t index) {
    const Batch::Status& status = model.batch()[index].status;
    const Batch::Status::Kind kind = status.kind();
    // The property gives style sheets and lookups by name the row's state.
    row.icon->setProperty("state", stateName(kind));
    // The mark is painted anew on each update at the widget's current device ratio.
    row.icon->setPixmap(statusMark(kind, Style::secondaryText(*this), devicePixelRatioF()));
    row.widget->setToolTip(rowToolTip(status));
    const bool running = kind == Batch::Status::Kind::running;
    row.progress->setVisible(running);
    if (running) {
        // A missing, NaN or infinite fraction shows as 0; others are clamped, e.g. 1.2 gives 1000
        // steps.
        const double fraction = status.fraction().value_or(0);
        const double bounded = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
        row.progress->setValue(static_cast<int>(std::lround(bounded * progressSteps)));
    }
    // Remove buttons stay hidden for the whole run, not only on the running row.
    row.remove->setVisible(!model.batchRunning());
}

} // namespace fennik
