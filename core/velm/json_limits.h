#pragma once
// Limits on JSON that comes from outside the till (the head office's answers), shared by every parser
// of it, whole-document or streaming.
//
// Depth: the deepest real answer (a request with its rows inside the envelope) is four levels; 64 leaves
// plenty of room and keeps every recursive walk of a document far from the end of a thread's stack.
// Size: every answer read as a whole document stays within 32 MiB, so that document stays a few hundred
// megabytes at worst. Only the catalogue (a few hundred bytes per item; 32 MiB is about 160,000 items)
// may be larger, up to kMaxCatalogueBytes, and only when it is read as a stream.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::json_limits {

inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxAnswerBytes = 32u * 1024u * 1024u;
// The catalogue is read from the transfer as it arrives, straight into the store's rows, and is never
// held whole, as text or as a document, so its size costs the till next to nothing beyond the rows. 256 MiB
// holds about 1.3 million items, four times the biggest shop foreseen (300,000 items, about 60 MiB), and
// still bounds what a hostile server can make the till hold. A catalogue answer above kMaxAnswerBytes that is
// not of the plain form is refused, not read whole.
inline constexpr std::size_t kMaxCatalogueBytes = 256u * 1024u * 1024u;

// True when no array or object in the text is nested deeper than maxDepth levels (brackets inside
// strings do not count). Meant to run before a parser that recurses; a streaming parser counts the
// same levels itself against kMaxDepth.
bool depthWithin(std::string_view text, int maxDepth = kMaxDepth);

// The parsed document; none when the text is not JSON or is nested deeper than kMaxDepth.
std::optional<nlohmann::json> parse(std::string_view text);

// A short readable rendering of a value for an error text: a text as it stands, anything else written
// as JSON; never more than about maxChars bytes (cut on a character boundary and ended with "…"),
// however big the value is, and without walking more of it than it shows.
std::string brief(const nlohmann::json& value, std::size_t maxChars = 300);

} // namespace tavrik::json_limits
