#pragma once
// The model's desktop calls: showing files in the file manager and handing a
// file to another program.

#include "Model/Services.hpp"

#include <QDBusMessage>
#include <QString>

#include <functional>

class QProcess;

namespace fennik {

class DesktopShell final : public Desktop {
public:
    // Asks the file manager over D-Bus to show the files selected; when no
    // file manager answers, opens the first file's folder instead
    // (openFolder), and calls `failed` when that fails too, `shown` when
    // either showed them.
    void reveal(const std::vector<std::filesystem::path>& files, std::function<void()> failed,
                std::function<void()> shown) override;
    // Opens the folder with the desktop's folder handler (`handler`, started
    // with the folder as its one argument); calls `failed` in the event
    // loop when it cannot be started or ends unsuccessfully, `shown` when
    // it ends successfully. The process started, which deletes itself once
    // it has ended.
    static QProcess* openFolder(const std::filesystem::path& folder, std::function<void()> failed,
                                const QString& handler = QStringLiteral("xdg-open"),
                                std::function<void()> shown = {});
    // Starts the program with the file as its one argument, detached: false
    // when the program is missing or cannot be run.
    bool openWith(const std::filesystem::path& program, const std::filesystem::path& file) override;

    // The file manager's ShowItems call for the files: file:// URIs and an
    // empty start-up id.
    static QDBusMessage revealMessage(const std::vector<std::filesystem::path>& files);
    // A path's file:// URI, its bytes percent-encoded as they are (so a name
    // that is not UTF-8 reaches the file manager unchanged).
    static QString fileURI(const std::filesystem::path& path);
};

} // namespace fennik
