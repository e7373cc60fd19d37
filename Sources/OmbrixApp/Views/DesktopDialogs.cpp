#include "Views/DesktopDialogs.hpp"

#include "Views/Style.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

namespace fennik {

namespace {

QString patterns(const FileType& type) {
    QStringList list;
    for (const std::string& extension : type.extensions) {
        const QString ext = QString::fromStdString(extension);
        list << QStringLiteral("*.") + ext.toLower() << QStringLiteral("*.") + ext.toUpper();
    }
    list.removeDuplicates();
    return list.join(QLatin1Char(' '));
}

// A dialog that takes files and folders alike: the plain file dialog opens a
// chosen folder instead of returning it, which is no use when a folder of
// frames is itself a capture.
class FileOrFolderDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

protected:
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.size() == 1 && QFileInfo(chosen.front()).isDir()) {
            QDialog::accept();
            return;
        }
        QFileDialog::accept();
    }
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

std::vector<std::filesystem::path> chosenPaths(const QFileDialog& dialog) {
    std::vector<std::filesystem::path> paths;
    for (const QString& file : dialog.selectedFiles()) paths.push_back(pathFromText(file));
    return paths;
}

void prepare(QFileDialog& dialog, const std::string& message, const std::optional<std::filesystem::path>& folder) {
    dialog.setWindowModality(Qt::WindowModal);
    // The desktop's dialogs have no caption line; the message is the title.
    dialog.setWindowTitle(QString::fromStdString(message));
    if (folder) dialog.setDirectory(pathText(*folder));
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
    FileOrFolderDialog dialog(QApplication::activeWindow());
    prepare(dialog, request.message, request.folder);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!request.allowFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        if (!request.types.empty()) dialog.setNameFilters(nameFilters(request.types));
    }
    // Only Qt's own dialog lets a folder through in file mode.
    if (request.allowFiles && request.allowFolders) dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return chosenPaths(dialog);
}

std::optional<std::filesystem::path> DesktopDialogs::chooseSave(const SaveRequest& request) {
    SaveDialog dialog(QApplication::activeWindow(), request.types);
    prepare(dialog, request.message, request.folder);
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
    prepare(dialog, request.message, request.folder);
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
