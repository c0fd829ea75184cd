// Feeds arbitrary bytes as the body of a head office's answer: the envelope check, then the payload
// through the checks of the catalogue, suppliers and cashiers, and the short rendering of error texts.
// A crash, a sanitizer report, a hang or any exception other than VelmError is a finding.

#include "velm/json_limits.h"
#include "velm/master_check.h"
#include "velm/velm_api.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace tavrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const VelmApi api("http://127.0.0.1:1", "fuzz-token");
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    nlohmann::json payload;
    try {
        payload = api._unwrap(200, body);
    } catch (const VelmError&) {
        return 0;
    }
    (void)json_limits::brief(payload, 300);
    (void)master_check::items(payload);
    (void)master_check::cashiers(payload);
    if (payload.is_object()) {
        if (auto items = payload.find("items"); items != payload.end()) (void)master_check::items(*items);
        if (auto vendors = payload.find("vendors"); vendors != payload.end())
            (void)master_check::vendors(*vendors);
        if (auto result = payload.find("result"); result != payload.end())
            (void)json_limits::brief(*result, 40);
    }
    return 0;
}
