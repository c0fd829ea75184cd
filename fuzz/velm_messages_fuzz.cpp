// Feeds arbitrary bytes as the head office's list of messages through the messages' check. Besides a
// crash or a sanitizer report, a finding is a message let through whose id is no whole number in
// 1..2^53-1 or whose text is missing, or a message refused and taken at once.

#include "velm/json_limits.h"
#include "velm/master_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavrik;
using nlohmann::json;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto payload = json_limits::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!payload) return 0;
    const auto checked = master_check::messages(*payload);
    if (!payload->is_array()) {
        require(checked.rows.empty() && checked.refused == 0);
        return 0;
    }
    require(checked.rows.size() + static_cast<std::size_t>(checked.refused) == payload->size());
    for (const json& m : checked.rows) {
        require(!master_check::checkMessage(m));
        const auto id = master_check::whole(m.at("id"), 1, master_check::kMaxId);
        require(id && *id >= 1 && *id <= master_check::kMaxId);
        const json& text = m.at("message");
        require(text.is_string() && !text.get_ref<const std::string&>().empty());
        (void)json_limits::brief(m, 60);
    }
    return 0;
}
