// Windows-only host pieces.
#include "host_platform.h"

#include <QWidget>

#include <cstdio>

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>

namespace tavrik::host {

namespace {
bool g_comInitialised = false;

void redirectStdStreams() {
    FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
}
} // namespace

PlatformScope::PlatformScope() {
    // Started from a command prompt: print there. Under a debugger without one: a console of our own.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        redirectStdStreams();
    } else if (IsDebuggerPresent() && AllocConsole()) {
        redirectStdStreams();
    }
    g_comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

PlatformScope::~PlatformScope() {
    if (g_comInitialised) CoUninitialize();
}

void platformTitleBar(QWidget* window) {
    DWORD light = 1;
    DWORD size = sizeof light;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
        return; // unreadable: the title bar stays as it is
    const BOOL dark = light == 0 ? TRUE : FALSE;
    constexpr DWORD kImmersiveDarkMode = 20;
    DwmSetWindowAttribute(reinterpret_cast<HWND>(window->winId()), kImmersiveDarkMode, &dark, sizeof dark);
}

} // namespace tavrik::host
