/*
 * Builds the data folder's path from APPDATA, read as wide text so that non-ASCII user names
 * survive; unset or empty throws.
 */
#include "platform/data_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace tavrik::platform {

std::filesystem::path dataDir() {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (appData == nullptr || *appData == L'\0')
        throw std::runtime_error("Не е намерена папката APPDATA на потребителя");
    return std::filesystem::path(appData) / kCompanyName / kProductName;
}

} // namespace tavrik::platform
