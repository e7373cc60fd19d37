#pragma once
// Two controls the step panels share for settings that are plain numbers:
// a text field for a decimal number in the user's locale, and a slider over
// a continuous range.

#include <QLineEdit>
#include <QSlider>

#include <optional>

namespace fennik {

// A decimal number typed in the user's locale format (QLocale()): "12,5" in
// German, "12.5" in English. The text is read when editing finishes (Return,
// or the focus leaving a changed field); a text that is no number, or that is
// not finite ("inf", "nan", "1e400"), is refused and the field shows the last
// value again. Values are shown in their shortest form without group
// separators.
class NumberField : public QLineEdit {
    Q_OBJECT
public:
    explicit NumberField(QWidget* parent = nullptr);

    double value() const { return value_; }
    // Shows `value`, unless the user is in the middle of changing the text.
    void setValue(double value);

    // The number in a locale's format, as the field shows it.
    static QString format(double value, const QLocale& locale);
    // The number a text gives in a locale: nothing for a text that is no
    // number or not finite.
    static std::optional<double> parse(const QString& text, const QLocale& locale);

Q_SIGNALS:
    // The user finished typing a valid number (also the same one again).
    void committed(double value);

private:
    void finishEditing();
    void showValue();

    double value_ = 0;
};

// A slider over lowest … highest in `steps` equal integer steps. While the
// handle is dragged `moved` follows it (for a readout); the value is taken,
// with `committed`, when the handle is released and at once for a key press,
// a wheel turn or a click on the groove.
class ScaledSlider : public QSlider {
    Q_OBJECT
public:
    ScaledSlider(double lowest, double highest, int steps, QWidget* parent = nullptr);

    // The value the handle stands for.
    double scaledValue() const;
    // Moves the handle to the step nearest `value` (held to the range)
    // without telling anyone.
    void setScaledValue(double value);

Q_SIGNALS:
    void moved(double value);
    void committed(double value);

private:
    double lowest_;
    double highest_;
};

} // namespace fennik
