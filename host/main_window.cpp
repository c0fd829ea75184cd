#include "main_window.h"

#include "windows/host_platform.h"

#include <QEvent>

namespace tavrik::host {

MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("Tavrik Cash"));
    setGeometry(10, 10, 1280, 720);
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void MainWindow::show() {
    if (isMinimized())
        showNormal();
    else
        QMainWindow::show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
    platformTitleBar(this);
}

void MainWindow::setFullScreen(bool on) {
    if (on == QMainWindow::isFullScreen()) return;
    if (on)
        showFullScreen();
    else
        showNormal();
}

void MainWindow::changeEvent(QEvent* event) {
    // Windows announces a switch between dark and light mode as a palette change.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange)
        platformTitleBar(this);
    QMainWindow::changeEvent(event);
}

} // namespace tavrik::host
