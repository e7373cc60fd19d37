#pragma once
// The inside of the sheet that shows the assistant's proposal: the provider's
// summary, each proposed change with its old and new value and its reason,
// the note that applying restarts the analysis, and the buttons "Verwerfen"
// and "Übernehmen". Everything the provider wrote is shown as plain text, in
// a scroll area, so the buttons stay on the screen whatever its length.

#include "Advisor/SettingsAdvisor.hpp"

#include <QWidget>

class QBoxLayout;
class QLayout;
class QPushButton;
class QScrollArea;

namespace fennik {

class AppModel;

class ProposalSheet : public QWidget {
    Q_OBJECT
public:
    ProposalSheet(AppModel& model, SettingsAdvisor::Proposal proposal, QWidget* parent = nullptr);

    const SettingsAdvisor::Proposal& proposal() const { return p_; }
    QPushButton* discardButton() const { return discard_; }
    QPushButton* applyButton() const { return apply_; }

private:
    void build();
    void fitHeight(const QBoxLayout& column, QLayout& header, QLayout& buttons);

    AppModel& m_;
    const SettingsAdvisor::Proposal p_;
    QScrollArea* scroll_ = nullptr;
    QPushButton* discard_ = nullptr;
    QPushButton* apply_ = nullptr;
};

} // namespace fennik
