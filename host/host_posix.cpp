// Outside Windows the host has no platform pieces of its own.
#include "windows/host_platform.h"

namespace tavrik::host {
PlatformScope::PlatformScope() = default;
PlatformScope::~PlatformScope() = default;
void platformTitleBar(QWidget*) {}
} // namespace tavrik::host
