// A small program for the process test: writes each of its arguments after the first, as Windows hands
// them over, one per line in UTF-8, to the file the first argument names, then "END".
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
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 2;
    const std::wstring partial = std::wstring(argv[1]) + L".part";
    FILE* out = _wfopen(partial.c_str(), L"wb");
    if (out == nullptr) return 3;
    for (int i = 2; i < argc; ++i)
        std::fprintf(out, "[%s]\n", utf8(argv[i]).c_str());
    std::fprintf(out, "END\n");
    std::fclose(out);
    // Appears whole: the test reads it only once it is complete.
    MoveFileExW(partial.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING);
    LocalFree(argv);
    return 0;
}
