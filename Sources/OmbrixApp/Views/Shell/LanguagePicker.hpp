#pragma once
// The language choice at the foot of the sidebar: System, Deutsch, English.
// It writes the defaults key "appLanguage" at once; the window listens to the
// key and rebuilds itself in the new language.

#include <QComboBox>

namespace fennik {

class LanguagePicker : public QComboBox {
    Q_OBJECT
public:
    static constexpr const char* defaultsKey = "appLanguage";

    explicit LanguagePicker(QWidget* parent = nullptr);
};

} // namespace fennik
