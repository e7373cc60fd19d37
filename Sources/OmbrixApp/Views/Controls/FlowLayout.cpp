/*
 * A Qt layout that places its visible items left to right and wraps them into new rows when the
 * width runs out, so its height depends on its width. arrange does the work for both uses:
 * heightForWidth calls it only to measure, and setGeometry calls it to place the items. Within a
 * row, right-aligned items are packed at the right end and the rest at the left. Each item is
 * centred vertically on the row's tallest item. Gaps come from the constructor, or from the parent
 * widget's style when negative.
 */
#include "Views/Controls/FlowLayout.hpp"

#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace fennik {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {}

// The layout owns its items: this frees the layout items, not the widgets they hold.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addWidget(QWidget* widget, Qt::Alignment alignment) {
    addChildWidget(widget);
    auto* item = new QWidgetItem(widget);
    item->setAlignment(alignment);
    addItem(item);
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

// A zero-height rect with apply false only measures: no item is moved.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // The widest control alone in its row.
    QSize size(0, 0);
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything in one row.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    if (shown > 1) width += (shown - 1) * horizontalGap();
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::horizontalGap() const {
    if (horizontalSpacing_ >= 0) return horizontalSpacing_;
    const QWidget* owner = parentWidget();
    // 6 pixels when the layout has no parent widget to ask.
    return owner ? owner->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, owner) : 6;
}

int FlowLayout::verticalGap() const {
    if (verticalSpacing_ >= 0) return verticalSpacing_;
    const QWidget* owner = parentWidget();
    return owner ? owner->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, owner) : 6;
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gapX = horizontalGap();
    const int gapY = verticalGap();
    const int available = std::max(area.width(), 0);

    struct Placed {
        QLayoutItem* item;
        QSize size;
    };
    std::vector<Placed> row;
    int rowWidth = 0;
    int y = area.top();
    int rowsMade = 0;

    const auto finishRow = [&] {
        if (row.empty()) return;
        int height = 0;
        for (const Placed& placed : row) height = std::max(height, placed.size.height());
        if (apply) {
            // Left-aligned controls from the left edge, right-aligned ones
            // (in their order) at the right end.
            int rightWidth = 0;
            int rightCount = 0;
            for (const Placed& placed : row)
                if (placed.item->alignment() & Qt::AlignRight) {
                    rightWidth += placed.size.width();
                    ++rightCount;
                }
            int left = area.left();
            // Example: with 300 available and right-aligned items of 80 and 60 and a gap of 6, the
            // right group starts at 300 − 140 − 6 = 154 from the left edge.
            int right = area.left() + available - rightWidth - std::max(rightCount - 1, 0) * gapX;
            // Right-aligned items never start left of the area's left edge.
            right = std::max(right, left);
            for (const Placed& placed : row) {
                int& x = (placed.item->alignment() & Qt::AlignRight) ? right : left;
                // Integer halving: a 20-high item in a 25-high row sits 2 below the row's top.
                const int top = y + (height - placed.size.height()) / 2;
                placed.item->setGeometry(QRect(QPoint(x, top), placed.size));
                x += placed.size.width() + gapX;
            }
        }
        y += height + gapY;
        ++rowsMade;
        row.clear();
        rowWidth = 0;
    };

    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint().expandedTo(item->minimumSize());
        // A control wider than the row gets the row, down to its minimum.
        size.setWidth(std::max(std::min(size.width(), available), item->minimumSize().width()));
        // The first item of a row is always placed, however wide. A later item starts a new row
        // when the gap plus its width would pass the available width.
        if (!row.empty() && rowWidth + gapX + size.width() > available) finishRow();
        rowWidth += (row.empty() ? 0 : gapX) + size.width();
        row.push_back({item, size});
    }
    finishRow();
    // The last row's trailing gap is not counted. With no visible items, the height is the margins
    // alone.
    const int used = rowsMade > 0 ? y - gapY - area.top() : 0;
    const QMargins margins = contentsMargins();
    return used + margins.top() + margins.bottom();
}

} // namespace fennik
