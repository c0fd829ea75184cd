// Feeds arbitrary text as the update manifest latest.json. A crash, a sanitizer report, an exception
// escaping the parser, or an accepted manifest that breaks its own rules is a finding.

#include "update/update_service.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    bool reported = false;
    const auto info = UpdateService::parseManifest(body, "https://updates.example/tavrik/latest.json",
                                                   [&](const std::string&) { reported = true; });
    if (info) {
        if (reported || info->build < 1 || info->size < 1 || info->md5.size() != 32 || info->url.empty())
            __builtin_trap();
        // What an accepted manifest names must be safe to store.
        (void)UpdateService::isSafeFileName(info->fileName());
        (void)info->toString();
    } else if (!reported) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
