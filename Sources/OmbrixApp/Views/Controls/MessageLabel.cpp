/*
 * Keeps the whole message in full_ and shows a copy cut to maxLines_ lines. relayout() recomputes
 * that copy whenever the text, the width or the font changes. It calls wrapped(), which finds the
 * line breaks with QTextLayout and elides the last kept line. The tooltip carries the full text
 * only while the shown text is cut.
 */
#include "Views/Controls/MessageLabel.hpp"

#include "Views/Controls/Style.hpp"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QTextLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace fennik {

// The height cap is lines times line spacing: 3 lines at a spacing of 16 pixels allow 48 pixels. A
// count below 1 becomes 1.
MessageLabel::MessageLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setMaximumHeight(maxLines_ * QFontMetrics(font()).lineSpacing());
}

void MessageLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // A new font changes the line spacing, so both the cap and the wrapping are redone.
        setMaximumHeight(maxLines_ * QFontMetrics(font()).lineSpacing());
        relayout();
    }
}

QString MessageLabel::wrapped(const QString& text, const QFont& font, int width, int maxLines, bool* cut) {
    if (cut) *cut = false;
    // Nothing to lay out; the text comes back as given and `cut` stays false.
    if (text.isEmpty() || width <= 0 || maxLines < 1) return text;
    QString flow = text;
    // The line separator makes QTextLayout start a new line at each forced break within its single
    // paragraph.
    flow.replace(QLatin1Char('\n'), QChar::LineSeparator);

    QTextLayout layout(flow, font);
    QTextOption option;
    // A long path has no spaces; it breaks where it must.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> spans; // start, length
    layout.beginLayout();
    // Every line gets the full width. Only each line's start and length are kept, to cut the text
    // afterwards.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();

    const auto lineText = [&flow](std::pair<int, int> span) {
        QString line = flow.mid(span.first, span.second);
        line.remove(QChar::LineSeparator);
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        return line;
    };
    // Fits: the original text is returned, with its own newlines.
    if (spans.size() <= static_cast<size_t>(maxLines)) return text;
    if (cut) *cut = true;
    QStringList lines;
    const size_t kept = static_cast<size_t>(maxLines);
    for (size_t i = 0; i < kept; ++i) lines << lineText(spans[i]);
    // The last line takes what follows, shortened to its width.
    const QChar ellipsis(0x2026);
    const QFontMetrics metrics(font);
    // The last kept line takes everything from its start to the end, so elidedText decides how
    // much still fits.
    QString rest = flow.mid(spans[kept - 1].first);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    QString last = metrics.elidedText(rest, Qt::ElideRight, width);
    // What follows a forced break may fit; the cut still shows.
    if (!last.endsWith(ellipsis))
        last = metrics.elidedText(lines.back() + QLatin1Char(' ') + ellipsis, Qt::ElideRight, width);
    lines.back() = last;
    return lines.join(QLatin1Char('\n'));
}

void MessageLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    relayout();
}

void MessageLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Only a change of width can change the wrapping; a change of height alone is ignored.
    if (event->size().width() != event->oldSize().width()) relayout();
}

void MessageLabel::relayout() {
    bool cut = false;
    const QString shown = wrapped(full_, font(), contentsRect().width(), maxLines_, &cut);
    cut_ = cut;
    setToolTip(cut ? plainToolTip(full_) : QString());
    // Setting the text only when it differs avoids needless relayouts. updateGeometry is needed
    // because a different line count changes the size hint.
    if (shown != text()) {
        setText(shown);
        updateGeometry();
    }
}

} // namespace fennik
