#pragma once
// A row of controls that wraps onto further rows when the width it is given
// is too small for all of them side by side: each control keeps its own
// width, the rows are as high as their highest control. A control added
// with Qt::AlignRight goes to the right end of its row, like a control after
// a flexible space. Its height follows the width, so a panel in a scroll
// area grows downwards instead of sideways.

#include <QLayout>
#include <QList>

namespace fennik {

class FlowLayout final : public QLayout {
    Q_OBJECT
public:
    // The gaps between controls in a row and between rows; -1 takes the
    // style's layout spacing.
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = -1, int verticalSpacing = -1);
    ~FlowLayout() override;

    void addWidget(QWidget* widget, Qt::Alignment alignment);
    using QLayout::addWidget;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int horizontalGap() const;
    int verticalGap() const;
    // Places the shown items in `rect` when `apply`; the height they take.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int horizontalSpacing_;
    int verticalSpacing_;
};

} // namespace fennik
