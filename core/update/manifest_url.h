#pragma once
// Where the update manifest is published.

#include <optional>
#include <string>

namespace tavrik {

// The built-in manifest address: HTTPS on the maker's file server, path "/tavrik/latest.json".
inline constexpr const char* kDefaultManifestUrl = "https://files.tavrik.bg/tavrik/latest.json";

// The value of CASHAPP_UPDATE_URL, trimmed; the built-in address when it is missing or blank.
std::string manifestUrlFrom(const std::optional<std::string>& environmentValue);

} // namespace tavrik
