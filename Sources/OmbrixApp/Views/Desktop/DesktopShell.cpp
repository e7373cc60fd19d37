#include "Views/Desktop/DesktopShell.hpp"

#include "Views/Controls/Style.hpp"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <utility>

namespace fennik {

QString DesktopShell::fileURI(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    const QByteArray bytes = QByteArray::fromStdString(absolute.lexically_normal().native());
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

QDBusMessage DesktopShell::revealMessage(const std::vector<std::filesystem::path>& files) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    QStringList uris;
    for (const auto& file : files) uris << fileURI(file);
    message << uris << QString();
    return message;
}

void DesktopShell::reveal(const std::vector<std::filesystem::path>& files, std::function<void()> failed,
                          std::function<void()> shown) {
    if (files.empty()) return;
    const std::filesystem::path folder = files.front().parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(folder, std::move(failed), QStringLiteral("xdg-open"), std::move(shown));
        return;
    }
    // Asynchronous, so a slow file manager does not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(revealMessage(files)));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [folder, failed = std::move(failed), shown = std::move(shown)](QDBusPendingCallWatcher* call) mutable {
            if (call->isError())
                openFolder(folder, std::move(failed), QStringLiteral("xdg-open"), std::move(shown));
            else if (shown)
                shown();
            call->deleteLater();
        });
}

QProcess* DesktopShell::openFolder(const std::filesystem::path& folder, std::function<void()> failed,
                                   const QString& handler, std::function<void()> shown) {
    // Started by hand rather than through QDesktopServices, which reports a
    // handler that started as success: xdg-open ends with a status of its
    // own when no program takes the folder or the one it found failed. It
    // may wait for the program it starts, so its end is awaited in the
    // event loop; it is never stopped by us.
    auto* process = new QProcess;
    // Its own messages go where the program's go.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Called once at most, whichever of the two signals tells first.
    auto report = std::make_shared<std::function<void()>>(std::move(failed));
    const auto fail = [report] {
        if (auto call = std::exchange(*report, nullptr)) call();
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, fail, shown = std::move(shown)](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0)
                             fail();
                         else if (shown)
                             shown();
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, fail](QProcess::ProcessError error) {
        // Any other error is followed by finished.
        if (error != QProcess::FailedToStart) return;
        fail();
        process->deleteLater();
    });
    process->start(handler, {pathText(folder)});
    return process;
}

bool DesktopShell::openWith(const std::filesystem::path& program, const std::filesystem::path& file) {
    // No shell: the paths go to the program as they are. The start reports
    // a program that is missing or cannot be run (its exec failed).
    return QProcess::startDetached(pathText(program), {pathText(file)});
}

} // namespace fennik
