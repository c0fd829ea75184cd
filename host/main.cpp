// TavrikCash: the host program of the till. It holds no business logic: it opens the main window,
// loads the application library "app.so" from the folder "data" beside the executable, hands it the
// window and the command-line arguments, and runs the event loop until the window is closed.
//
// Exit code: 0 after a normal close; 1 when the window or the application cannot be created.

#include "host_api.h"
#include "main_window.h"
#include "windows/host_platform.h"

#include <QApplication>
#include <QDir>
#include <QLibrary>

#include <cstdio>

int main(int argc, char** argv) {
    tavrik::host::PlatformScope platform;
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TavrikCash"));
    QApplication::setOrganizationName(QStringLiteral("Tavrik"));

    const QString libPath =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
    QLibrary library(libPath);
    const auto entry = reinterpret_cast<TavrikAppMain>(library.resolve(kTavrikAppMainSymbol));
    if (entry == nullptr) {
        std::fprintf(stderr, "TavrikCash: cannot load %s: %s\n", qPrintable(libPath),
                     qPrintable(library.errorString()));
        return 1;
    }
    tavrik::host::MainWindow window;
    if (entry(&window, argc, argv) != 0) return 1;
    // Closing the window ends the event loop; the application may end it earlier with its own code.
    return QApplication::exec();
}
