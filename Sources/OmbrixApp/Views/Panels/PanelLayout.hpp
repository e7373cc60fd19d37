#pragma once
// The pieces the step panels are laid out from: a column with spacing 14
// under a headline, caption and help lines in the secondary colour, rows of
// label, control and unit, the accent look of a step's main action, and the
// mark by which the window finds that action's button.

#include "Views/Controls/Style.hpp"

#include <QString>

#include <initializer_list>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace fennik::PanelLayout {

// The panel's column (no margins, spacing 14, aligned to the top left) with
// its headline as the first line.
QVBoxLayout* column(QWidget& panel, const QString& headline);
// A wrapping line of text at `size`, in the secondary colour when asked.
QLabel* textLine(const QString& text, Style::TextSize size, bool secondary, QWidget* parent);
// The parts side by side, vertically centred, the rest of the width empty.
// The parts become children of the row.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> parts);
// The accent colour of the step's main action while it can be used.
void makeProminent(QPushButton& button);
// Marks the button of the step's main action; mainAction finds it in the
// panel (nothing when the panel has none).
void markMainAction(QPushButton& button);
QPushButton* mainAction(const QWidget& panel);
// The panel's first control in the tab order that can take the focus now
// (shown, enabled, reached with Tab); nothing when it has none.
QWidget* firstControl(const QWidget& panel);

} // namespace fennik::PanelLayout
