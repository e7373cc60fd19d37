#pragma once
// The batch box at the foot of the stacking panel: the queued captures with
// their states, adding and removing captures, the per-file mode detection and
// the start of the batch run. The run and its states belong to the model;
// the box shows them and triggers it.

#include "Engine/Session/Batch.hpp"

#include <QGroupBox>
#include <QString>
#include <QUuid>

#include <functional>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace fennik {

class AppModel;
class ElidedLabel;

class BatchBox : public QGroupBox {
    Q_OBJECT
public:
    // `applyPct` applies the stacking panel's percent text to the settings;
    // it runs right before a batch starts.
    BatchBox(AppModel& model, std::function<void()> applyPct, QWidget* parent = nullptr);

    // The tooltip of an item's row: a failed item's message, a done item's
    // file names one per line, nothing for a pending or running item.
    static QString rowToolTip(const Batch::Status& status);
    // The name of a state as the rows' status icons carry it (the property
    // "state"): "running", "done", "failed", "pending".
    static QString stateName(Batch::Status::Kind kind);

private:
    struct Row {
        QUuid id;
        QWidget* widget = nullptr;
        QLabel* icon = nullptr;
        ElidedLabel* name = nullptr;
        QProgressBar* progress = nullptr;
        QToolButton* remove = nullptr;
    };

    void refresh();
    void rebuildRows();
    void updateRow(Row& row, const AppModel& model, size_t index);
    void startBatch();

    AppModel& m_;
    std::function<void()> applyPct_;
    QWidget* rowsBox_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<Row> rows_;
    QCheckBox* autoMode_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* clearDone_ = nullptr;
    QPushButton* start_ = nullptr;
};

} // namespace fennik
