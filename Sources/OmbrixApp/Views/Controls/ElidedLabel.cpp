// Views/Controls: the look every view shares (style, icons) and the reusable
// controls: setting fields, white-balance controls, labels that elide or cut
// their text, the quality and histogram charts. Includes the model and the
// engine's records; no other Views folder.

#include "Views/Controls/ElidedLabel.hpp"

#include "Views/Controls/Style.hpp"

#include <QFontMetrics>
#include <QResizeEvent>

#include <algorithm>

namespace fennik {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text, bool toolTip) {
    full_ = text;
    if (toolTip) setToolTip(plainToolTip(text));
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    // Any width will do: the text is shortened to it.
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(full_) + 2 * margin(), QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    const QString shown = fontMetrics().elidedText(full_, mode_, std::max(0, contentsRect().width()));
    if (shown != text()) setText(shown);
}

} // namespace fennik
