#include "Views/Shell/LanguagePicker.hpp"

#include "Views/Controls/Style.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/L10n.hpp"

namespace fennik {

LanguagePicker::LanguagePicker(QWidget* parent) : QComboBox(parent) {
    // The names of the languages read the same in every language.
    const std::pair<const char*, L10n::Language> choices[] = {
        {"System", L10n::Language::system}, {"Deutsch", L10n::Language::de}, {"English", L10n::Language::en}};
    for (const auto& [name, language] : choices)
        addItem(QString::fromUtf8(name), QString::fromUtf8(L10n::rawValue(language)));

    const std::string stored = DefaultsStore::shared().string(defaultsKey).value_or("system");
    const int index = findData(QString::fromStdString(stored));
    setCurrentIndex(index >= 0 ? index : 0);

    setFont(Style::font(Style::TextSize::caption2));
    setFixedWidth(96);
    setToolTip(QStringLiteral("Sprache / Language"));
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);

    // Only the user's choice writes the store, not the setup above.
    connect(this, &QComboBox::activated, this, [this](int chosen) {
        DefaultsStore::shared().set(defaultsKey, itemData(chosen).toString().toStdString());
    });
}

} // namespace fennik
