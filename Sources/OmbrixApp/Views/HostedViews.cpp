/*
 * Builds the widgets that the window hosts, each created with the given parent so Qt's parent owns
 * it. makeStepPanel switches on the step to pick one of four panels bound to the model, and
 * returns a bare headline column when the step matches none of them. The assistant tab gets the
 * system backend, and the proposal sheet gets the model and the proposal it shows.
 */
#include "Views/HostedViews.hpp"

#include "Model/AppModel.hpp"
#include "Views/AnalysisPanel.hpp"
#include "Views/AssistantTab.hpp"
#include "Views/OpenPanel.hpp"
#include "Views/PointsPanel.hpp"
#include "Views/ProposalSheet.hpp"
#include "Views/StackPanel.hpp"
#include "Views/Style.hpp"

#include "Basics/L10n.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace fennik {

namespace {

// A column with the step's headline, where the step's panel will stand.
QWidget* headlineColumn(const QString& headline, QWidget* parent) {
    auto* panel = new QWidget(parent);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* title = new QLabel(headline, panel);
    title->setObjectName(QStringLiteral("panelTitle"));
    title->setFont(Style::font(Style::TextSize::headline));
    title->setWordWrap(true);
    column->addWidget(title);
    // The stretch keeps the title at the top, however tall the column grows.
    column->addStretch(1);
    return panel;
}

} // namespace

QWidget* makeStepPanel(Step step, AppModel& model, QWidget* parent) {
    switch (step) {
    case Step::open: return new OpenPanel(model, parent);
    case Step::analyze: return new AnalysisPanel(model, parent);
    case Step::aps: return new PointsPanel(model, apSizeChoices, parent);
    case Step::stack: return new StackPanel(model, parent);
    }
    // Reached only for a Step value outside the four cases: an untitled column, so the caller
    // never gets a null widget.
    return headlineColumn(QString(), parent);
}

QWidget* makeAssistantTab(QWidget* parent) { return new AssistantTab(AssistantTab::systemBackend(), parent); }

QWidget* makeProposalContent(AppModel& model, const SettingsAdvisor::Proposal& proposal, QWidget* parent) {
    return new ProposalSheet(model, proposal, parent);
}

} // namespace fennik
