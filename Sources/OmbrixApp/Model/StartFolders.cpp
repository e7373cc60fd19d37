/*
 * Wraps another set of file dialogs, filling in a start folder for any request that names none and
 * remembering the folder the user last picked from. Open and save dialogs key that memory by their
 * offered extensions, so dialogs offering the same extensions share a start folder. All folder
 * dialogs share one key. The memory is only updated after a dialog returns a choice.
 */
#include "Model/StartFolders.hpp"

#include <QDir>

#include <system_error>

namespace fennik {

namespace {

// The kind of the folder dialogs: one for all of them.
constexpr const char* folderKind = "/";

bool isFolder(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw: a missing or unreadable path is simply not a folder.
    return !path.empty() && std::filesystem::is_directory(path, error);
}

// The folder a chosen file or folder was picked from.
std::filesystem::path pickedFrom(const std::filesystem::path& chosen) {
    std::filesystem::path p = chosen.lexically_normal();
    // A path with a trailing separator ("/a/b/") has an empty filename. Stepping to its parent
    // first makes a chosen folder give the folder above it.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.parent_path();
}

} // namespace

StartFolders::StartFolders(std::shared_ptr<FileDialogs> dialogs, OpenCapture openCapture)
    : dialogs_(std::move(dialogs)), openCapture_(std::move(openCapture)) {}

std::string StartFolders::kind(const std::vector<FileType>& types) {
    std::string text;
    for (const FileType& type : types)
        for (const std::string& extension : type.extensions) text += extension + ";";
    return text;
}

std::filesystem::path StartFolders::startFolder(const std::string& kind) const {
    // The folder that holds the capture; for a folder of frames, its parent.
    if (const auto capture = openCapture_ ? openCapture_() : std::nullopt) {
        std::error_code error;
        const std::filesystem::path folder = pickedFrom(std::filesystem::absolute(*capture, error));
        if (!error && isFolder(folder)) return folder;
    }
    if (const auto last = lastUsed_.find(kind); last != lastUsed_.end() && isFolder(last->second))
        return last->second;
    return std::filesystem::path(QDir::homePath().toStdString());
}

void StartFolders::remember(const std::string& kind, const std::filesystem::path& folder) {
    if (!folder.empty()) lastUsed_[kind] = folder;
}

std::vector<std::filesystem::path> StartFolders::chooseOpen(const OpenRequest& request) {
    const std::string k = kind(request.types);
    OpenRequest asked = request;
    // Only a request without its own folder gets one; a folder given by the caller wins.
    if (!asked.folder) asked.folder = startFolder(k);
    auto chosen = dialogs_->chooseOpen(asked);
    if (!chosen.empty()) remember(k, pickedFrom(chosen.front()));
    return chosen;
}

std::optional<std::filesystem::path> StartFolders::chooseSave(const SaveRequest& request) {
    const std::string k = kind(request.types);
    SaveRequest asked = request;
    if (!asked.folder) asked.folder = startFolder(k);
    auto chosen = dialogs_->chooseSave(asked);
    if (chosen) remember(k, pickedFrom(*chosen));
    return chosen;
}

std::optional<std::filesystem::path> StartFolders::chooseFolder(const FolderRequest& request) {
    FolderRequest asked = request;
    if (!asked.folder) asked.folder = startFolder(folderKind);
    auto chosen = dialogs_->chooseFolder(asked);
    // The next folder dialog opens in the chosen folder itself.
    if (chosen) remember(folderKind, chosen->lexically_normal());
    return chosen;
}

} // namespace fennik
