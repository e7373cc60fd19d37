#pragma once
// The row of the four workflow steps under the sidebar's header. A button
// switches the model's step; the current step is highlighted; a step the
// model does not offer yet, and every step while work runs, is locked.

#include "Model/Step.hpp"

#include <QString>
#include <QWidget>

#include <array>

class QAbstractButton;

namespace fennik {

class AppModel;

class StepBar : public QWidget {
    Q_OBJECT
public:
    explicit StepBar(AppModel& model, QWidget* parent = nullptr);

    QAbstractButton* button(Step step) const;
    // Whether the step's button is drawn as the current one.
    bool highlighted(Step step) const;
    // The step's label as its button shows it at its present width.
    QString shownLabel(Step step) const;

private:
    void refresh();

    AppModel& m_;
    std::array<QAbstractButton*, 4> buttons_{};
};

} // namespace fennik
