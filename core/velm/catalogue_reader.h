#pragma once
// Reads the head office's catalogue answer as it is parsed: every item is handed over as the fields the
// till keeps of it and every supplier as a small document of its own, so the catalogue never exists
// whole in memory beside the store's rows.

#include "velm/master_check.h"
#include "velm/velm_api.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace tavrik::catalogue_reader {

// An item's fields, valid during the call only (the next item reuses them).
using ItemRow = std::function<void(const master_check::ItemFields& item)>;
using Row = std::function<void(nlohmann::json& row)>;

// Reads text, an answer already known to be strict UTF-8 and nested no deeper than json_limits allow.
// True when it is the plain form of a good answer: {"status": "ok", "data": {"items": [...],
// "vendors": [...]}} with the keys in any order but each once, every element of the lists an object,
// "vendors" absent, null or a list; onItem and onVendor then got every element in order. False for
// anything else, at the first sign of it: the caller reads the answer as a whole document instead,
// which gives the refusal or the error the answer deserves. What the callbacks throw goes through.
bool read(std::string_view text, const ItemRow& onItem, const Row& onVendor);
// The same from an answer as it arrives, one that was not checked beforehand: a text that is not strict
// UTF-8 or is nested too deep is not of the plain form either (the parser and the reader refuse it).
// The stream lets go of what it read when the first element goes out.
bool read(BodyStream& answer, const ItemRow& onItem, const Row& onVendor);

} // namespace tavrik::catalogue_reader
