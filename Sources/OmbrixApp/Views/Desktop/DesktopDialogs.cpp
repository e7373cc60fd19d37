// Views/Desktop: the desktop services behind Model/Services.hpp: the file
// dialogs, reveal and open-with, the check whether files still exist, off the
// main thread. Includes the model, the engine's records and Views/Controls.

#include "Views/Desktop/DesktopDialogs.hpp"

#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <vector>

namespace fennik {

namespace {

// The name patterns of a type's files, each extension in lower and upper case.
QStringList patternList(const FileType& type) {
    QStringList list;
    for (const std::string& extension : type.extensions) {
        const QString ext = QString::fromStdString(extension);
        list << QStringLiteral("*.") + ext.toLower() << QStringLiteral("*.") + ext.toUpper();
    }
    list.removeDuplicates();
    return list;
}

QString patterns(const FileType& type) { return patternList(type).join(QLatin1Char(' ')); }

// A dialog that takes files and folders alike: the plain file dialog enters a
// chosen folder instead of returning it, which is no use when a folder of
// frames is itself a capture. Frames (the request's folder types) stand for
// the folder that holds them: choosing one chooses its folder, and with
// nothing chosen inside a folder of frames, "Open" takes that folder. One
// folder without frames is entered, as in any file dialog; named among
// several, it is taken like the others.
class FileOrFolderDialog final : public QFileDialog {
public:
    FileOrFolderDialog(QWidget* parent, const std::vector<fennik::FileType>& folderTypes) : QFileDialog(parent) {
        for (const fennik::FileType& type : folderTypes) {
            framePatterns_ << patternList(type);
            for (const std::string& extension : type.extensions) frameSuffixes_ << QString::fromStdString(extension).toLower();
        }
        framePatterns_.removeDuplicates();
    }

    // Call once the dialog's mode and options are set: only Qt's own dialog
    // lets a folder through in file mode.
    void takeFolders() {
        setOption(QFileDialog::DontUseNativeDialog);
        takesFolders_ = true;
        nameField_ = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (nameField_) nameField_->installEventFilter(this);
        if (framePatterns_.isEmpty()) return;
        if (auto* buttons = findChild<QDialogButtonBox*>()) {
            openButton_ = buttons->button(QDialogButtonBox::Open);
            if (openButton_) openButton_->installEventFilter(this);
        }
        connect(this, &QFileDialog::directoryEntered, this, [this] { keepOpenEnabled(); });
        // Also for the folder it opens in, once it is up.
        QMetaObject::invokeMethod(this, [this] { keepOpenEnabled(); }, Qt::QueuedConnection);
    }

    QStringList chosen() const { return chosen_; }

    void accept() override {
        const QStringList selected = selectedFiles();
        if (!takesFolders_) {
            chosen_ = selected;
            QFileDialog::accept();
            return;
        }
        if (selected.isEmpty()) {
            if (holdsFrames(directory().absolutePath())) finish({directory().absolutePath()});
            return;
        }
        // A single folder that is no capture is entered, by Qt's own
        // acceptance.
        if (selected.size() == 1 && !framePatterns_.isEmpty()) {
            const QFileInfo info(selected.front());
            if (info.isDir() && !holdsFrames(info.absoluteFilePath())) {
                QFileDialog::accept();
                return;
            }
        }
        QStringList taken;
        bool folders = false;
        for (const QString& file : selected) {
            const QFileInfo info(file);
            if (!info.exists()) {
                // The dialog's own answer to a name that is not there.
                QFileDialog::accept();
                return;
            }
            QString path = info.absoluteFilePath();
            if (info.isDir()) {
                folders = true;
            } else if (isFrame(info)) {
                folders = true;
                path = info.absolutePath();
            }
            if (!taken.contains(path)) taken << path;
        }
        if (!folders) {
            chosen_ = selected;
            QFileDialog::accept();
            return;
        }
        finish(taken);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The dialog disables "Open" whenever nothing is chosen; inside a
        // folder of frames that choice is the folder itself.
        if (watched == openButton_ && event->type() == QEvent::EnabledChange && !openButton_->isEnabled())
            QMetaObject::invokeMethod(this, [this] { keepOpenEnabled(); }, Qt::QueuedConnection);
        // Keys can reach the name field before the desktop has made the
        // dialog the active window, or without it doing so at all (a display
        // without a window manager). Qt's dialog then takes the files it
        // selects for the typed names as the user's own choice: it keeps the
        // folders a typed path passes through and writes the selection over
        // the names being typed ("a.ser" "b.ser" became the folder and one
        // file). The window the keys go to takes the focus first.
        if (watched == nameField_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::InputMethod) &&
            !nameField_->hasFocus()) {
            QApplication::setActiveWindow(this);
            nameField_->setFocus(Qt::OtherFocusReason);
        }
        return QFileDialog::eventFilter(watched, event);
    }

private:
    bool isFrame(const QFileInfo& info) const { return frameSuffixes_.contains(info.suffix().toLower()); }

    // Whether the folder is a capture: it holds a frame as the image-folder
    // reader lists them, a file (or a link to one) that is not hidden, with
    // a frame extension in any letter case.
    bool holdsFrames(const QString& folder) const {
        if (framePatterns_.isEmpty()) return false;
        if (folder != scanned_) {
            scanned_ = folder;
            // One frame is enough; the iterator stops there. Without
            // QDir::Hidden and QDir::System it passes over hidden files,
            // pipes and dangling links; its patterns ignore the case.
            holdsFrames_ = QDirIterator(folder, framePatterns_, QDir::Files).hasNext();
        }
        return holdsFrames_;
    }

    void keepOpenEnabled() {
        if (openButton_ && !openButton_->isEnabled() && selectedFiles().isEmpty() &&
            holdsFrames(directory().absolutePath()))
            openButton_->setEnabled(true);
    }

    void finish(const QStringList& paths) {
        chosen_ = paths;
        QDialog::accept();
    }

    QStringList framePatterns_;
    QStringList frameSuffixes_;
    bool takesFolders_ = false;
    QPointer<QPushButton> openButton_;
    QPointer<QLineEdit> nameField_;
    QStringList chosen_;
    mutable QString scanned_;
    mutable bool holdsFrames_ = false;
};

// The save dialog: the name the user confirms is completed to an extension
// of the offered types (withSaveExtension) before Qt's own acceptance, so
// the question about replacing a file asks about the file that will be
// written. Qt's default suffix cannot do this: it is left out of every name
// that holds a dot ("jup_2026.10.03").
class SaveDialog final : public QFileDialog {
public:
    SaveDialog(QWidget* parent, std::vector<fennik::FileType> types) : QFileDialog(parent), types_(std::move(types)) {}

    std::filesystem::path completed(const std::filesystem::path& path) const {
        const qsizetype index = nameFilters().indexOf(selectedNameFilter());
        return withSaveExtension(path, types_, index < 0 ? 0 : static_cast<size_t>(index));
    }

protected:
    void accept() override {
        const QStringList chosen = selectedFiles();
        // A folder's name is Qt's to open, not a file to complete.
        if (chosen.size() == 1 && !QFileInfo(chosen.front()).isDir()) {
            const std::filesystem::path typed = pathFromText(chosen.front());
            const std::filesystem::path target = completed(typed);
            if (target != typed) selectFile(pathText(target));
        }
        QFileDialog::accept();
    }

private:
    std::vector<fennik::FileType> types_;
};

std::vector<std::filesystem::path> chosenPaths(const QStringList& files) {
    std::vector<std::filesystem::path> paths;
    for (const QString& file : files) paths.push_back(pathFromText(file));
    return paths;
}

std::vector<std::filesystem::path> chosenPaths(const QFileDialog& dialog) { return chosenPaths(dialog.selectedFiles()); }

void prepare(QFileDialog& dialog, const std::string& message, const std::string& fallbackTitle,
             const std::optional<std::filesystem::path>& folder) {
    dialog.setWindowModality(Qt::WindowModal);
    // The desktop's dialogs have no caption line; the message is the title,
    // and a dialog without one is still named by what it does.
    dialog.setWindowTitle(QString::fromStdString(message.empty() ? fallbackTitle : message));
    if (folder) dialog.setDirectory(pathText(*folder));
}

// Qt's own dialog shows the message as a caption over its listing, wrapped
// to the dialog's width, where it is read whole; the title bar, which the
// window manager shortens as it likes, then names what the dialog does.
void showMessageInside(QFileDialog& dialog, const std::string& message, const std::string& title) {
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (message.empty() || !dialog.testOption(QFileDialog::DontUseNativeDialog) || !grid) return;
    // Every part of the dialog one row down; the caption spans the top row.
    struct Placed {
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    std::vector<Placed> parts;
    std::vector<int> stretches;
    for (int row = 0; row < grid->rowCount(); ++row) stretches.push_back(grid->rowStretch(row));
    const int columns = std::max(grid->columnCount(), 1);
    while (grid->count() > 0) {
        Placed part{};
        grid->getItemPosition(0, &part.row, &part.column, &part.rows, &part.columns);
        part.item = grid->takeAt(0);
        parts.push_back(part);
    }
    auto* caption = new QLabel(QString::fromStdString(message), &dialog);
    caption->setObjectName(QStringLiteral("dialogMessage"));
    caption->setTextFormat(Qt::PlainText);
    caption->setWordWrap(true);
    grid->addWidget(caption, 0, 0, 1, columns);
    for (const Placed& part : parts) grid->addItem(part.item, part.row + 1, part.column, part.rows, part.columns);
    for (size_t row = 0; row < stretches.size(); ++row) grid->setRowStretch(static_cast<int>(row) + 1, stretches[row]);
    grid->setRowStretch(0, 0);
    dialog.setWindowTitle(QString::fromStdString(title));
}

} // namespace

QStringList DesktopDialogs::nameFilters(const std::vector<FileType>& types) {
    QStringList filters;
    if (types.size() > 1) {
        QStringList names, all;
        for (const FileType& type : types) {
            names << QString::fromStdString(type.name);
            all << patterns(type);
        }
        filters << names.join(QStringLiteral(", ")) + QStringLiteral(" (") + all.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    for (const FileType& type : types)
        filters << QString::fromStdString(type.name) + QStringLiteral(" (") + patterns(type) + QLatin1Char(')');
    return filters;
}

std::vector<std::filesystem::path> DesktopDialogs::chooseOpen(const OpenRequest& request) {
    const bool filesAndFolders = request.allowFiles && request.allowFolders;
    FileOrFolderDialog dialog(QApplication::activeWindow(),
                              filesAndFolders ? request.folderTypes : std::vector<FileType>{});
    prepare(dialog, request.message, L("Öffnen"), request.folder);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!request.allowFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        std::vector<FileType> shown = request.types;
        if (filesAndFolders && !shown.empty())
            shown.insert(shown.end(), request.folderTypes.begin(), request.folderTypes.end());
        if (!shown.empty()) dialog.setNameFilters(nameFilters(shown));
    }
    if (filesAndFolders) {
        dialog.takeFolders();
        showMessageInside(dialog, request.message, L("Öffnen"));
    }
    if (dialog.exec() != QDialog::Accepted) return {};
    return chosenPaths(dialog.chosen());
}

std::optional<std::filesystem::path> DesktopDialogs::chooseSave(const SaveRequest& request) {
    SaveDialog dialog(QApplication::activeWindow(), request.types);
    prepare(dialog, request.message, L("Speichern"), request.folder);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog: the completion above runs inside its acceptance.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (!request.types.empty()) {
        QStringList filters;
        for (const FileType& type : request.types) filters << nameFilters({type});
        dialog.setNameFilters(filters);
    }
    // The whole proposed name, its extension included: choosing another type
    // in the dialog replaces that extension, never a part of a dotted name
    // ("…_s1.5_wavelet.png" becomes "…_s1.5_wavelet.tif").
    if (!request.proposedName.empty()) dialog.selectFile(QString::fromStdString(request.proposedName));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const auto paths = chosenPaths(dialog);
    if (paths.empty()) return std::nullopt;
    return dialog.completed(paths.front());
}

std::optional<std::filesystem::path> DesktopDialogs::chooseFolder(const FolderRequest& request) {
    QFileDialog dialog(QApplication::activeWindow());
    prepare(dialog, request.message, L("Ordner wählen"), request.folder);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::ReadOnly, !request.allowCreate);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const auto paths = chosenPaths(dialog);
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

} // namespace fennik
