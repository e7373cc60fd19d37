/*
 * Builds the window-modal question asked before data goes to a provider, with "Senden" as the
 * accept button and "Abbrechen" as the reject button. The title names the provider being asked
 * about. If no provider is given, it names the provider stored in the settings.
 */
#include "Views/Panels/ConsentAlert.hpp"

#include "Views/Controls/Style.hpp"

#include "Advisor/SettingsAdvisor.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/L10n.hpp"

#include <QPushButton>

namespace fennik {

QString ConsentAlert::title(std::optional<SettingsAdvisor::Provider> asked) {
    // With no provider asked about, the stored "ai.provider" text is read, falling back to "local"
    // when nothing is stored; a text naming no provider leaves the label empty.
    const auto provider =
        asked ? asked : SettingsAdvisor::providerFromRaw(DefaultsStore::shared().string("ai.provider").value_or("local"));
    return qtext(L("Daten an %@ senden?", provider ? SettingsAdvisor::label(*provider) : std::string()));
}

ConsentAlert::ConsentAlert(std::optional<SettingsAdvisor::Provider> asked, QWidget* parent) : QMessageBox(parent) {
    setWindowModality(Qt::WindowModal);
    setIcon(QMessageBox::Question);
    setWindowTitle(QStringLiteral("Ombrix"));
    setText(title(asked));
    // One literal, as the text table holds it.
    // clang-format off
    setInformativeText(qtext(L("Gesendet werden Messwerte der Aufnahme (Bildgröße, Kameraname, Objektgröße, Helligkeit, Rauschen, Qualitätsverteilung, Bewegung) und die aktuellen Einstellungen. Keine Videodaten. Ein Vorschaubild nur, wenn in den Einstellungen aktiviert. Es gelten die Datenschutzbedingungen des Anbieters. Diese Frage erscheint pro Anbieter einmal.")));
    // clang-format on
    send_ = addButton(qtext(L("Senden")), QMessageBox::AcceptRole);
    QPushButton* cancel = addButton(qtext(L("Abbrechen")), QMessageBox::RejectRole);
    // Return triggers "Senden" and Escape triggers "Abbrechen". sendChosen() compares the clicked
    // button with send_, so closing with Escape counts as not sending.
    setDefaultButton(send_);
    setEscapeButton(cancel);
}

} // namespace fennik
