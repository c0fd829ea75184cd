#pragma once
// The per-user folder that holds the till's data (the store, the key of the protected settings).

#include <filesystem>

namespace tavrik::platform {

inline constexpr const char* kCompanyName = "Tavrik";
inline constexpr const char* kProductName = "TavrikCash";

// Linux: $XDG_DATA_HOME, else ~/.local/share; Windows: %APPDATA%; then the company and product
// subfolders. The folder is not created here.
std::filesystem::path dataDir();

} // namespace tavrik::platform
