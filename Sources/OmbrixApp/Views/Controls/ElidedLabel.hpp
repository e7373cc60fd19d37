#pragma once
// A one-line label that shortens its text to the width it is given, with an
// ellipsis at the start, in the middle or at the end; fullText keeps the
// whole text.

#include <QLabel>
#include <QString>

namespace fennik {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    // The text to show, shortened to the width; with `toolTip` the whole
    // text is the label's help text as well (shown as the plain text it is).
    void setFullText(const QString& text, bool toolTip = false);
    const QString& fullText() const { return full_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    Qt::TextElideMode mode_;
    QString full_;
};

} // namespace fennik
