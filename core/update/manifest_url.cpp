/*
 * Chooses between the configured manifest address and the built-in one, treating an all-blank
 * setting as missing.
 */
#include "update/manifest_url.h"

#include "base/text.h"

namespace tavrik {

std::string manifestUrlFrom(const std::optional<std::string>& environmentValue) {
    const std::string v = environmentValue ? trim(*environmentValue) : std::string();
    return v.empty() ? std::string(kDefaultManifestUrl) : v;
}

} // namespace tavrik
