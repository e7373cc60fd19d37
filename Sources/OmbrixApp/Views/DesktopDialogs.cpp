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

QString firstSuffix(const std::vector<FileType>& types) {
    for (const FileType& type : types)
        if (!type.extensions.empty()) return QString::fromStdString(type.extensions.front());
    return {};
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

QString DesktopDialogs::baseName(const std::string& proposedName, const QString& suffix) {
    const QString name = QString::fromStdString(proposedName);
    const QString ending = QLatin1Char('.') + suffix;
    if (!suffix.isEmpty() && name.size() > ending.size() && name.endsWith(ending, Qt::CaseInsensitive))
        return name.left(name.size() - ending.size());
    return name;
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
    QFileDialog dialog(QApplication::activeWindow());
    prepare(dialog, request.message, request.folder);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QString suffix = firstSuffix(request.types);
    if (!request.types.empty()) {
        QStringList filters;
        for (const FileType& type : request.types) filters << nameFilters({type});
        dialog.setNameFilters(filters);
        // A name typed without extension gets the chosen type's.
        QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, &request](const QString& filter) {
            const qsizetype index = dialog.nameFilters().indexOf(filter);
            if (index >= 0 && index < static_cast<qsizetype>(request.types.size()) &&
                !request.types[index].extensions.empty())
                dialog.setDefaultSuffix(QString::fromStdString(request.types[index].extensions.front()));
        });
    }
    dialog.setDefaultSuffix(suffix);
    if (!request.proposedName.empty()) dialog.selectFile(baseName(request.proposedName, suffix));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const auto paths = chosenPaths(dialog);
    if (paths.empty()) return std::nullopt;
    return paths.front();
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
