/*
 * Installs Qt's German translation into the application while the window shows German and removes
 * it otherwise, through one translator this object owns; show does nothing when the language is
 * unchanged, and the destructor removes the translator if it is still installed.
 */
#include "Views/Shell/QtTranslation.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace fennik {

QtTranslation::QtTranslation(QObject* parent) : QObject(parent), translator_(new QTranslator(this)) {}

QtTranslation::~QtTranslation() {
    if (installed_) QCoreApplication::removeTranslator(translator_);
}

QString QtTranslation::folder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

void QtTranslation::show(L10n::Language language) {
    if (shown_ == language) return;
    shown_ = language;
    if (language == L10n::Language::de) {
        // Loaded once; a missing file leaves Qt's texts English.
        if (translator_->isEmpty() && !translator_->load(QStringLiteral("qtbase_de"), folder())) return;
        if (!installed_) installed_ = QCoreApplication::installTranslator(translator_);
    } else if (installed_) {
        QCoreApplication::removeTranslator(translator_);
        installed_ = false;
    }
}

} // namespace fennik
