#pragma once
// Qt's own texts (file dialogs and their buttons, the context menus of text
// fields, message-box buttons) in the window's language: Qt's German
// translation is installed while the window shows German and taken out for
// English. Without the translation file Qt's texts stay English.

#include "Basics/L10n.hpp"

#include <QObject>
#include <QString>

#include <optional>

class QTranslator;

namespace fennik {

class QtTranslation final : public QObject {
    Q_OBJECT
public:
    explicit QtTranslation(QObject* parent = nullptr);
    ~QtTranslation() override;

    // Makes Qt's texts follow `language` (de or en).
    void show(L10n::Language language);
    // Whether Qt's German texts are installed now.
    bool german() const { return installed_; }

    // Where Qt's translation files are.
    static QString folder();

private:
    QTranslator* translator_ = nullptr;
    std::optional<L10n::Language> shown_;
    bool installed_ = false;
};

} // namespace fennik
