#include "Views/Desktop/DesktopShell.hpp"

#include "Views/Controls/Style.hpp"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace fennik {

namespace {

void openFolder(const std::filesystem::path& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(pathText(file.parent_path())));
}

} // namespace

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

void DesktopShell::reveal(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(files.front());
        return;
    }
    // Asynchronous, so a slow file manager does not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(revealMessage(files)));
    const std::filesystem::path first = files.front();
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [first](QDBusPendingCallWatcher* call) {
        if (call->isError()) openFolder(first);
        call->deleteLater();
    });
}

void DesktopShell::openWith(const std::filesystem::path& program, const std::filesystem::path& file) {
    // No shell: the paths go to the program as they are.
    QProcess::startDetached(pathText(program), {pathText(file)});
}

} // namespace fennik
