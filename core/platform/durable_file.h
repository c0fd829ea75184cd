#pragma once
// A small file written so that a power cut leaves either the old content or the new one, never a mix:
// written beside, flushed to the disk, then renamed over the old file.

#include <filesystem>
#include <string_view>

namespace tavrik::platform {

// Throws std::runtime_error when the file cannot be written.
void writeFileDurably(const std::filesystem::path& path, std::string_view content);

} // namespace tavrik::platform
