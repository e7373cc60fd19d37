#pragma once
// The model's file dialogs on the desktop: Qt's file dialogs over the active
// window, modal, answering when the user closes them.

#include "Model/Services.hpp"

#include <QString>
#include <QStringList>

namespace fennik {

class DesktopDialogs final : public FileDialogs {
public:
    std::vector<std::filesystem::path> chooseOpen(const OpenRequest& request) override;
    std::optional<std::filesystem::path> chooseSave(const SaveRequest& request) override;
    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override;

    // The dialog's name filters: one per type, listing each extension in
    // lower and upper case ("SER (*.ser *.SER)"); before them, when several
    // types are offered, one that takes all of them.
    static QStringList nameFilters(const std::vector<FileType>& types);
};

} // namespace fennik
