#include "main_window.h"

#include "windows/host_platform.h"

#include <QEvent>
#include <QScreen>

#include <algorithm>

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
    _fitToScreen();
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
    _fitToScreen();
}

void MainWindow::_fitToScreen() {
    const QScreen* s = screen();
    if (s == nullptr || !isVisible() || isFullScreen() || isMaximized() || fitting_) return;
    fitting_ = true;
    const QRect room = s->availableGeometry();
    // The title bar and borders are known once the window is shown.
    const QSize border = frameGeometry().size() - size();
    const QSize fitted = size().boundedTo(room.size() - border);
    if (fitted != size()) resize(fitted);
    const QRect frame = frameGeometry();
    const int x = std::clamp(frame.x(), room.left(), std::max(room.left(), room.right() + 1 - frame.width()));
    const int y = std::clamp(frame.y(), room.top(), std::max(room.top(), room.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != frame.topLeft()) move(x, y);
    fitting_ = false;
}

// The window manager frames the window some time after it is shown; once the frame is known, the whole
// window, title bar included, is kept inside the screen's free area.
void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    _fitToScreen();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    _fitToScreen();
}

void MainWindow::changeEvent(QEvent* event) {
    // Windows announces a switch between dark and light mode as a palette change.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange)
        platformTitleBar(this);
    // By the time the window is first activated, the window manager has framed it.
    if (event->type() == QEvent::ActivationChange) _fitToScreen();
    QMainWindow::changeEvent(event);
}

} // namespace tavrik::host
