/*
 * Both calls do nothing here, so callers need no platform check.
 */
#include "platform/owner_only.h"

namespace tavrik::platform {

void ownerOnly(const std::filesystem::path&) {}

void ownerOnlyFolder(const std::filesystem::path&) {}

} // namespace tavrik::platform
