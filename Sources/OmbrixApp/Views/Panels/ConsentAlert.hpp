#pragma once
// The question asked before measurements go to a language-model provider for
// the first time: "Daten an %@ senden?" with what is sent, and the buttons
// "Senden" and "Abbrechen".

#include "Advisor/SettingsAdvisor.hpp"

#include <QMessageBox>
#include <QPushButton>

#include <optional>

namespace fennik {

class ConsentAlert : public QMessageBox {
    Q_OBJECT
public:
    // `asked`: the provider the model asks about.
    explicit ConsentAlert(std::optional<SettingsAdvisor::Provider> asked, QWidget* parent = nullptr);

    // The title with the label of the provider asked about; without one, of
    // the provider stored under "ai.provider" (a stored text that names no
    // provider leaves the name empty).
    static QString title(std::optional<SettingsAdvisor::Provider> asked);

    QPushButton* sendButton() const { return send_; }
    // Whether the user chose "Senden".
    bool sendChosen() const { return clickedButton() == send_; }

private:
    QPushButton* send_ = nullptr;
};

} // namespace fennik
