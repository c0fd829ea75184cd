#pragma once
// The host's few platform pieces. On Windows (host_windows.cpp): attaching to the parent's console,
// COM for the thread, the dark or light title bar. Elsewhere they do nothing.

class QWidget;

namespace tavrik::host {

// Before anything else: the console of the parent process, COM. Returns an object whose end undoes them.
struct PlatformScope {
    PlatformScope();
    ~PlatformScope();
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

// The title bar in the user's dark or light mode.
void platformTitleBar(QWidget* window);

} // namespace tavrik::host
