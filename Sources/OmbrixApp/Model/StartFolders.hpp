#pragma once
// Where the file dialogs open. A request that names no folder of its own
// opens in the folder of the open capture, else in the folder the user last
// chose a file of the same kind from in this run, else in the home folder;
// never in the working folder the program happened to be started in.
//
// The last folders are kept for the run only: once a capture is open its
// folder comes first, and that is the case for nearly every dialog.

#include "Model/Services.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fennik {

class StartFolders final : public FileDialogs {
public:
    // The open capture (a file, or a folder of frames); nothing while none is open.
    using OpenCapture = std::function<std::optional<std::filesystem::path>()>;

    StartFolders(std::shared_ptr<FileDialogs> dialogs, OpenCapture openCapture);

    std::vector<std::filesystem::path> chooseOpen(const OpenRequest& request) override;
    std::optional<std::filesystem::path> chooseSave(const SaveRequest& request) override;
    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override;

    // The folder a dialog for files of `kind` opens in when its request names none.
    std::filesystem::path startFolder(const std::string& kind) const;
    // The kind of file a dialog offers: its extensions, in order.
    static std::string kind(const std::vector<FileType>& types);

private:
    void remember(const std::string& kind, const std::filesystem::path& folder);

    std::shared_ptr<FileDialogs> dialogs_;
    OpenCapture openCapture_;
    std::map<std::string, std::filesystem::path> lastUsed_;
};

} // namespace fennik
