// Feeds arbitrary bytes as the head office's list of requests (a bare list, or {"result": [...]}) through
// the requests' check. Besides a crash or a sanitizer report, a finding is a request let through that
// the store could not take exactly: no calendar date, a run that is no whole number, an acknowledgement
// key that is no text or whole number, rows that are no list, or a request refused and taken at once.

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
    json list = payload->is_object() ? payload->value("result", json()) : *payload;
    const auto checked = master_check::requests(list);
    if (!list.is_array()) {
        require(checked.rows.empty() && checked.refused == 0);
        return 0;
    }
    require(checked.rows.size() + static_cast<std::size_t>(checked.refused) == list.size());
    require(checked.warnings.size() == static_cast<std::size_t>(checked.refused));
    for (const json& r : checked.rows) {
        require(!master_check::checkRequest(r));
        const auto date = master_check::requestDate(r.at("for_date"));
        require(date && date->size() == 10);
        require(master_check::whole(r.value("curs", json()), 0, master_check::kMaxId).has_value());
        const json& trans = r.at("trans_num");
        require(trans.is_string() || trans.is_number_integer());
        const json rows = r.value("rows", json());
        require(rows.is_null() || rows.is_array());
        for (const json& row : rows.is_array() ? rows : json::array()) {
            require(row.is_object());
            require(
                master_check::real(row.value("quantity", json()), 0, master_check::kMaxQuantity).has_value());
        }
    }
    return 0;
}
