/*
 * Fonts here start from the application font, or from the system's fixed-pitch font, and are sized
 * against the application font's point size. Secondary and tertiary colours are the widget's
 * palette text blended toward its window colour. Path conversions use QFile's file-name encoding,
 * and a file URL's path is percent-decoded to bytes.
 */
#include "Views/Controls/Style.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QPalette>
#include <QTextDocument>
#include <QUrl>
#include <QWidget>

namespace fennik {

namespace Style {

namespace {

// Headline keeps the body factor and becomes bold in scaled(). A value outside the enum falls
// through to 1.0.
double factor(TextSize size) {
    switch (size) {
    case TextSize::caption2: return 0.8;
    case TextSize::caption: return 0.88;
    case TextSize::body: return 1.0;
    case TextSize::headline: return 1.0;
    case TextSize::title3: return 1.25;
    case TextSize::title2: return 1.45;
    }
    return 1.0;
}

QFont scaled(QFont base, TextSize size) {
    // A font set in pixels has no point size (a non-positive value), so the base keeps its own
    // size rather than being rescaled.
    const double points = QGuiApplication::font().pointSizeF();
    if (points > 0) base.setPointSizeF(points * factor(size));
    if (size == TextSize::headline || size == TextSize::title2) base.setBold(true);
    return base;
}

QColor mixed(const QWidget& widget, double weight) {
    const QColor text = widget.palette().color(QPalette::WindowText);
    const QColor back = widget.palette().color(QPalette::Window);
    // With black text on a white window and weight 0.62, each channel is 0·0.62 + 255·0.38 + 0.5 =
    // 97.4, which gives 97; the + 0.5 rounds the non-negative sum to nearest.
    auto mix = [weight](int a, int b) { return static_cast<int>(a * weight + b * (1 - weight) + 0.5); };
    return QColor(mix(text.red(), back.red()), mix(text.green(), back.green()), mix(text.blue(), back.blue()));
}

} // namespace

QFont font(TextSize size) { return scaled(QGuiApplication::font(), size); }

QFont fixedFont(TextSize size) { return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), size); }

QColor secondaryText(const QWidget& widget) { return mixed(widget, 0.62); }

QColor tertiaryText(const QWidget& widget) { return mixed(widget, 0.42); }

QColor warning() { return QColor(255, 149, 0); }

void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    // Text and ButtonText are set too, so line edits and buttons take the colour along with
    // labels.
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace Style

QString pathText(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

std::filesystem::path pathFromText(const QString& text) {
    return std::filesystem::path(QFile::encodeName(text).toStdString());
}

std::filesystem::path pathFromURL(const QUrl& url) {
    if (!url.isLocalFile()) return {};
    // The path's percent-encoded form is decoded byte for byte, not through QString text, so a
    // name with non-UTF-8 bytes keeps them.
    return std::filesystem::path(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString());
}

QString fileNameText(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    // "…/frames/" has an empty filename, so its parent "…/frames" is used, giving "frames".
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return pathText(p.filename());
}

QString plainToolTip(const QString& text) {
    // Text that Qt would not take as rich text is shown as it is and is returned unchanged.
    if (!Qt::mightBeRichText(text)) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace fennik
