#pragma once
// What crosses between the host program and the application library: the host owns the main window and
// its window management; the application builds its pages into it. Nothing else is shared.

class QMainWindow;

namespace tavrik {

class HostWindow {
public:
    virtual ~HostWindow() = default;
    // The main window "Tavrik Cash", hidden until show() is called.
    virtual QMainWindow* window() = 0;
    // Shows the window (restored when minimised, activated) and gives it the keyboard focus.
    virtual void show() = 0;
    virtual void setFullScreen(bool on) = 0;
    virtual bool isFullScreen() const = 0;
};

} // namespace tavrik

// The one entry point of the application library. Builds the application into the host's window and
// returns 0, or returns 1 when it cannot start (the host then ends with that code). The application may
// end the run with QCoreApplication::exit(code) — for instance 1 after telling that the store cannot be
// opened.
extern "C" {
using TavrikAppMain = int (*)(tavrik::HostWindow* host, int argc, char** argv);
}
inline constexpr const char* kTavrikAppMainSymbol = "tavrik_app_main";
