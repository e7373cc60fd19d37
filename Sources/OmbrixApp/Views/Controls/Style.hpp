#pragma once
// The few looks every view shares: text sizes relative to the system font,
// the secondary and tertiary text colours, the caution colour, monospaced digits, and the
// conversions between the model's texts and paths and Qt's strings.

#include <QColor>
#include <QFont>
#include <QString>

#include <filesystem>
#include <string>

class QUrl;
class QWidget;

namespace fennik {

namespace Style {

enum class TextSize { caption2, caption, body, headline, title3, title2 };

// The application font scaled for a role (headline is the body size, bold).
QFont font(TextSize size);
// The system's fixed-pitch font at a role's size: digits that do not jitter.
QFont fixedFont(TextSize size);

// Text colours derived from the widget's palette.
QColor secondaryText(const QWidget& widget);
QColor tertiaryText(const QWidget& widget);
// The orange of cautions: notes on what did not apply, the chart's rules.
QColor warning();

// Sets a widget's text colour (its foreground roles).
void setTextColor(QWidget& widget, const QColor& color);

// A horizontal divider line.
QWidget* divider(QWidget* parent = nullptr);

} // namespace Style

// The model's texts are UTF-8.
inline QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Paths as text for showing them, and back. A name whose bytes are not UTF-8
// cannot round-trip through a QString (Qt replaces the stray bytes), so the
// views keep paths as paths and use these only where Qt hands over text.
QString pathText(const std::filesystem::path& path);
std::filesystem::path pathFromText(const QString& text);
// A file URL's path with every byte as it was sent: the percent-encoded form
// is decoded to bytes, not to text. Empty for a URL that is not a local file.
std::filesystem::path pathFromURL(const QUrl& url);
// The last component of a path (the folder's name for "…/frames/").
QString fileNameText(const std::filesystem::path& path);

// A help text that Qt shows as the plain text it is. Qt takes a tooltip that
// looks like markup ("<b>…") as rich text; an error message or a file name
// must show its characters as they are, so such a text is escaped into rich
// text that reads the same (line breaks kept). Other texts stay unchanged.
QString plainToolTip(const QString& text);

} // namespace fennik
