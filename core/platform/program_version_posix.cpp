/*
 * The text is a compile-time macro, so nothing is read here.
 */
#include "platform/program_version.h"

#include "tavrik_version.h"

namespace tavrik::platform {

std::string programVersion() {
    return TAVRIK_VERSION_TEXT;
}

} // namespace tavrik::platform
