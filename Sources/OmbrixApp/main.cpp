// Ombrix: stacking of planetary, lunar and solar captures.
//
// Makes the one model and the one main window, opens the first file named on
// the command line and runs the event loop. The model outlives the window and
// goes before the application object, so work still running is cancelled and
// waited for while Qt and the engine are still there.

#include "Model/AppModel.hpp"
#include "Views/Desktop/DesktopDialogs.hpp"
#include "Views/Desktop/DesktopShell.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Shell/MainWindow.hpp"
#include "Views/Shell/Startup.hpp"

#include "Basics/Version.hpp"

#include <QApplication>
#include <QTimer>

#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ombrix"));
    QApplication::setApplicationVersion(QString::fromLatin1(fennik::ombrixVersion));
    // Lets the desktop match the window to its desktop entry and icon.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(fennik::ombrixApplicationID));
    QApplication::setWindowIcon(fennik::Icons::application());

    // QApplication has taken its own options out of argv by now.
    const auto handedOver = fennik::handedOverFiles(argc, argv);

    int status = 0;
    {
        fennik::Services services;
        services.dialogs = std::make_shared<fennik::DesktopDialogs>();
        services.desktop = std::make_shared<fennik::DesktopShell>();
        services.clock = std::make_shared<fennik::SystemClock>();
        fennik::AppModel model(services);
        fennik::MainWindow window(model);
        window.show();
        // Once the event loop runs: to the front, then the file.
        QTimer::singleShot(0, &window, [&window, &handedOver] {
            window.raise();
            window.activateWindow();
            window.openHandedOver(handedOver);
        });
        status = QApplication::exec();
    }
    return status;
}
