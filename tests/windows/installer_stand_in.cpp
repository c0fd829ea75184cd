// A stand-in for the Inno Setup installer in the run under Wine (scripts/check-windows-gui): appends the
// arguments it was started with, one per line in UTF-8 between brackets, and then "END", to the file
// that the environment variable TAVRIK_STAND_IN_LOG names, and ends. It installs nothing.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

int main() {
    const wchar_t* log = _wgetenv(L"TAVRIK_STAND_IN_LOG");
    if (log == nullptr || *log == L'\0') return 2;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 2;
    FILE* out = _wfopen(log, L"ab");
    if (out == nullptr) return 3;
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "[%s]\n", utf8(argv[i]).c_str());
    std::fprintf(out, "END\n");
    std::fclose(out);
    LocalFree(argv);
    return 0;
}
