#pragma once
// Starting another program, and what the till knows of its own executable: where it is and where a
// downloaded installer may be kept (its version: program_version.h).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::platform {

// Starts the program with the arguments as a new process and returns once it has started (not when it
// ends). Each argument reaches the program exactly as given. Throws std::runtime_error when it cannot
// be started.
void startProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Lowers the calling thread's scheduling priority below that of the user interface's thread, so that
// background work (a catalogue pull, a push, a download) yields the processor to the cashier's keys.
// Does nothing where the system refuses.
void lowerThreadPriority();

// The resolved path of the running executable.
std::filesystem::path executablePath();

// The user's own folder for downloads the till keeps only for a while (not a shared temporary folder).
std::filesystem::path updateDownloadBase();

// Whether a downloaded installer of this name can be started here (Windows: it must end in ".exe").
bool installerNameAllowed(std::string_view fileName);

} // namespace tavrik::platform
