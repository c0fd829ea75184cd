#pragma once
// The numbering series of documents and requests. Private to the store.

namespace tavrik::numbering {

// The greatest number of each series; the table and kinds are the program's own texts.
inline constexpr const char* kRevisionMax =
    "SELECT MAX(CAST(num AS INTEGER)) m FROM docs WHERE kind IN ('revision')";
inline constexpr const char* kStockMax =
    "SELECT MAX(CAST(num AS INTEGER)) m FROM docs WHERE kind IN ('waste','return','stay')";
inline constexpr const char* kRequestMax = "SELECT MAX(CAST(num AS INTEGER)) m FROM requests";

// Numbers of a series start at this one and never go down.
inline constexpr long long kFirst = 100000;

} // namespace tavrik::numbering
