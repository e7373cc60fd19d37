#pragma once
// The question asked before measurements go to a language-model provider for
// the first time: "Daten an %@ senden?" with what is sent, and the buttons
// "Senden" and "Abbrechen".

#include <QMessageBox>
#include <QPushButton>

namespace fennik {

class ConsentAlert : public QMessageBox {
    Q_OBJECT
public:
    explicit ConsentAlert(QWidget* parent = nullptr);

    // The title with the label of the provider stored under "ai.provider";
    // a stored text that names no provider leaves the name empty.
    static QString title();

    QPushButton* sendButton() const { return send_; }
    // Whether the user chose "Senden".
    bool sendChosen() const { return clickedButton() == send_; }

private:
    QPushButton* send_ = nullptr;
};

} // namespace fennik
