#pragma once
// A message of at most a few lines, wrapped to the width it is given. A text
// that needs more lines is cut at the end of the last one with "…", and the
// whole text is then the label's tooltip. Text and tooltip are shown as plain
// text whatever they hold: messages carry texts that servers, libraries and
// files control.

#include <QLabel>
#include <QString>

class QFont;

namespace fennik {

class MessageLabel final : public QLabel {
    Q_OBJECT
public:
    MessageLabel(int maxLines, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // Whether the shown text is cut.
    bool isCut() const { return cut_; }

    // `text` as it fits into `maxLines` lines of `width` pixels in `font`:
    // unchanged when it does; else its first lines, broken where they wrap,
    // the last one ending in "…". `cut` tells whether it was cut.
    static QString wrapped(const QString& text, const QFont& font, int width, int maxLines, bool* cut = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void relayout();

    int maxLines_;
    QString full_;
    bool cut_ = false;
};

} // namespace fennik
