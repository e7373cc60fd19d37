#include "Views/Controls/SettingFields.hpp"

#include <QLocale>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <optional>

namespace fennik {

// ---- NumberField ------------------------------------------------------------------------------

NumberField::NumberField(QWidget* parent) : QLineEdit(parent) {
    setAlignment(Qt::AlignRight);
    showValue();
    connect(this, &QLineEdit::editingFinished, this, &NumberField::finishEditing);
}

QString NumberField::format(double value, const QLocale& locale) {
    QLocale shown = locale;
    shown.setNumberOptions(shown.numberOptions() | QLocale::OmitGroupSeparator);
    return shown.toString(value, 'g', QLocale::FloatingPointShortest);
}

std::optional<double> NumberField::parse(const QString& text, const QLocale& locale) {
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    // The locale reads "inf" and "nan" as numbers; no setting can use them.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

void NumberField::setValue(double value) {
    value_ = value;
    // A text being typed stays until its editing finishes.
    if (hasFocus() && isModified()) return;
    showValue();
}

void NumberField::showValue() {
    setText(format(value_, QLocale()));
    setModified(false);
}

void NumberField::finishEditing() {
    const std::optional<double> typed = parse(text(), QLocale());
    if (!typed) {
        showValue();
        return;
    }
    value_ = *typed;
    // Shown in its own form again, before the listeners redraw the panel.
    showValue();
    Q_EMIT committed(*typed);
}

// ---- ScaledSlider -----------------------------------------------------------------------------

ScaledSlider::ScaledSlider(double lowest, double highest, int steps, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), lowest_(lowest), highest_(highest) {
    setRange(0, std::max(steps, 1));
    setSingleStep(1);
    setPageStep(std::max(steps / 10, 1));
    setTracking(true);
    connect(this, &QSlider::valueChanged, this, [this] {
        Q_EMIT moved(scaledValue());
        // A drag is taken when it ends; everything else moves in one go.
        if (!isSliderDown()) Q_EMIT committed(scaledValue());
    });
    connect(this, &QSlider::sliderReleased, this, [this] { Q_EMIT committed(scaledValue()); });
}

double ScaledSlider::scaledValue() const {
    return lowest_ + (highest_ - lowest_) * static_cast<double>(value()) / static_cast<double>(maximum());
}

void ScaledSlider::setScaledValue(double value) {
    const QSignalBlocker quiet(this);
    if (!std::isfinite(value)) value = lowest_;
    const double fraction = std::clamp((value - lowest_) / (highest_ - lowest_), 0.0, 1.0);
    setValue(static_cast<int>(std::lround(fraction * maximum())));
}

} // namespace fennik
