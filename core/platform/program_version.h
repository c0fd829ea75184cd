#pragma once
// The version of the running program: "1.0.0+5", the release's version, "+" and its build number. The
// build is what the update service compares with the published one.

#include <string>
#include <string_view>

namespace tavrik::platform {

// Windows: the "ProductVersion" text of the executable's version resource. Linux: the version the
// program was built with. Throws std::runtime_error when it cannot be read.
std::string programVersion();

// The build of a version text: the whole number after the last "+"; 0 when there is none or it is not a
// whole number.
int buildOfVersion(std::string_view version);

} // namespace tavrik::platform
