#pragma once
// The host's main window: "Tavrik Cash" at (10, 10), 1280 × 720 logical pixels (Qt scales them to the
// monitor's DPI), created hidden. On a smaller screen it is made to fit the screen's free area when shown;
// the pages never make it grow (they scroll inside it).

#include "host_api.h"

#include <QMainWindow>

namespace tavrik::host {

class MainWindow final : public QMainWindow, public HostWindow {
public:
    MainWindow();
    QMainWindow* window() override { return this; }
    void show() override;
    void setFullScreen(bool on) override;
    bool isFullScreen() const override { return QMainWindow::isFullScreen(); }

protected:
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _fitToScreen();
    bool fitting_ = false;
};

} // namespace tavrik::host
