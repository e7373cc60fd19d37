/*
 * A group box whose layout holds one RecentEntry button per recent file, up to maxEntries. rebuild
 * runs on recentFilesChanged. recheck asks FileExistence to check each shown file when the list is
 * rebuilt or shown, and when the window becomes active again. refreshStates applies the answers
 * each time FileExistence signals changed. RecentEntry paints itself: the elided name and folder,
 * a tint on hover and press, dimming when the file is missing, and a focus frame only for keyboard
 * focus.
 */
#include "Views/Panels/RecentFilesBox.hpp"

#include "Model/AppModel.hpp"
#include "Views/Desktop/FileExistence.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace fennik {

namespace {

// The gap between name and folder; sizeHint and paintEvent must use the same value, or the folder
// line is clipped.
constexpr int lineGap = 1;

// One line of the list: the file's name over its folder, drawn flat.
class RecentEntry final : public QAbstractButton {
public:
    RecentEntry(std::filesystem::path file, QWidget* parent) : QAbstractButton(parent), file_(std::move(file)) {
        setObjectName(QStringLiteral("recentEntry"));
        setText(fileNameText(file_));
        std::filesystem::path folder = file_;
        // A path ending in a separator has an empty filename, so it is trimmed first, e.g.
        // "/data/run/" becomes "/data/run", and the folder shown is "/data".
        if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
        folder_ = pathText(folder.parent_path());
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        // Also sets the first tooltip, the full path.
        setMissing(false);
    }

    const std::filesystem::path& file() const { return file_; }

    void setMissing(bool missing) {
        // Stored as a dynamic property, which missing() reads back for painting.
        setProperty("missing", missing);
        setToolTip(missing ? qtext(L("Nicht gefunden (Laufwerk nicht verbunden?): %@", pathText(file_).toStdString()))
                           : pathText(file_));
        update();
    }
    bool missing() const { return property("missing").toBool(); }

    QSize sizeHint() const override {
        const QFontMetrics name(font());
        const QFontMetrics folder(Style::font(Style::TextSize::caption2));
        // At least 40 wide; the height holds the name line, the gap and the caption-sized folder
        // line.
        return QSize(std::max(name.horizontalAdvance(text()), 40), name.height() + lineGap + folder.height());
    }
    QSize minimumSizeHint() const override { return QSize(40, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The opacity holds for everything painted after it: the tint, both texts and the frame,
        // which resets it.
        if (missing()) p.setOpacity(RecentFilesBox::missingOpacity);
        if (isDown() || underMouse()) {
            QColor tint = palette().color(QPalette::Highlight);
            // Pressed gets a stronger tint than hover.
            tint.setAlphaF(isDown() ? 0.25f : 0.1f);
            p.fillRect(rect(), tint);
        }
        const QFont nameFont = font();
        const QFont folderFont = Style::font(Style::TextSize::caption2);
        const QFontMetrics name(nameFont);
        const QFontMetrics folder(folderFont);
        p.setFont(nameFont);
        p.setPen(palette().color(QPalette::WindowText));
        // The middle is elided, so the start and the extension of a long name stay readable.
        p.drawText(QRect(0, 0, width(), name.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   name.elidedText(text(), Qt::ElideMiddle, width()));
        p.setFont(folderFont);
        p.setPen(Style::secondaryText(*this));
        // The left is elided, so the folders nearest the file stay in view.
        p.drawText(QRect(0, name.height() + lineGap, width(), folder.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   folder.elidedText(folder_, Qt::ElideLeft, width()));
        // A mouse click also gives focus, but only Tab or Backtab draws the frame.
        if (hasFocus() && keyboardFocus_) {
            p.setOpacity(1);
            p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            p.setBrush(Qt::NoBrush);
            // Inset by half the 1.5 pen width, so the whole stroke stays inside the button.
            p.drawRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        }
    }
    void enterEvent(QEnterEvent* event) override {
        // The hover tint depends on underMouse, so entering and leaving must repaint.
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        update();
        QAbstractButton::leaveEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        // The reason is kept because paintEvent cannot see how focus arrived.
        keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
    }

private:
    std::filesystem::path file_;
    QString folder_;
    bool keyboardFocus_ = false;
};

} // namespace

RecentFilesBox::RecentFilesBox(AppModel& model, FileExistence& files, QWidget* parent)
    : QGroupBox(qtext(L("Zuletzt geöffnet")), parent), m_(model), files_(files) {
    setObjectName(QStringLiteral("recentBox"));
    lines_ = new QVBoxLayout(this);
    lines_->setSpacing(6);
    connect(&m_, &AppModel::recentFilesChanged, this, &RecentFilesBox::rebuild);
    connect(&files_, &FileExistence::changed, this, &RecentFilesBox::refreshStates);
    rebuild();
}

QList<QAbstractButton*> RecentFilesBox::entries() const {
    QList<QAbstractButton*> shown;
    for (int i = 0; i < lines_->count(); ++i)
        if (auto* entry = qobject_cast<QAbstractButton*>(lines_->itemAt(i)->widget())) shown << entry;
    return shown;
}

void RecentFilesBox::rebuild() {
    // takeAt(0) returns null once the layout is empty, which ends the loop.
    while (QLayoutItem* item = lines_->takeAt(0)) {
        // A line may be the one whose click opened a file and changed the list.
        if (QWidget* line = item->widget()) {
            line->hide();
            // Hidden at once and deleted only after the current event, so a click handler still
            // running on it is not cut off.
            line->deleteLater();
        }
        delete item;
    }
    const PathList& recent = m_.recentFiles();
    const size_t shown = std::min<size_t>(recent.size(), maxEntries);
    for (size_t i = 0; i < shown; ++i) {
        // The path is copied into the click handler, so a click opens this file even after the
        // model's list has changed.
        const std::filesystem::path file = recent[i];
        auto* entry = new RecentEntry(file, this);
        // Opening refills this list; the old lines go only once their click
        // is over (rebuild deletes them later).
        connect(entry, &QAbstractButton::clicked, this, [this, file] { m_.open(file); });
        lines_->addWidget(entry);
    }
    // The checks answer later through FileExistence::changed; refreshStates meanwhile shows each
    // file's last known state.
    recheck();
    refreshStates();
}

void RecentFilesBox::recheck() {
    // The static_cast holds because rebuild adds only RecentEntry lines to this layout.
    for (QAbstractButton* button : entries()) files_.check(static_cast<RecentEntry*>(button)->file());
}

void RecentFilesBox::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    // A file may have gone (or come back) while the list was out of sight.
    recheck();
}

void RecentFilesBox::changeEvent(QEvent* event) {
    QGroupBox::changeEvent(event);
    // Back to the window, perhaps from the file manager.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && isVisible()) recheck();
}

void RecentFilesBox::refreshStates() {
    for (QAbstractButton* button : entries()) {
        // Each line is set from the last answer alone; a file with no answer yet is not shown as
        // missing.
        auto* entry = static_cast<RecentEntry*>(button);
        // Until the first answer a file counts as there: no false alarm for
        // the moment a local check takes.
        entry->setMissing(files_.state(entry->file()) == FileExistence::State::missing);
    }
}

} // namespace fennik
