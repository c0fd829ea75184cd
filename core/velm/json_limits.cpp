/*
 * Bounds the work spent on JSON in both directions. Incoming text has its open brackets counted in
 * a flat scan before the parser builds anything. An outgoing value is written piece by piece
 * against one byte budget; once that runs out, every pending step returns false and the walk
 * unwinds without visiting the rest.
 */
#include "velm/json_limits.h"

namespace tavrik::json_limits {

namespace {

using nlohmann::json;

// Appends to out while the budget lasts; false once it ran out.
class BoundedWriter {
public:
    explicit BoundedWriter(std::size_t budget)
        : budget_(budget) {}

    // With a budget of 10 and 8 bytes written, a 5-byte piece adds its first 2 and sets full_. A
    // piece that ends exactly on the budget leaves full_ unset.
    bool put(std::string_view s) {
        if (full_) return false;
        if (out_.size() + s.size() <= budget_) {
            out_ += s;
            return true;
        }
        out_ += s.substr(0, budget_ - out_.size());
        full_ = true;
        return false;
    }

    bool value(const json& v, int depth) {
        if (full_) return false;
        switch (v.type()) {
        case json::value_t::object: {
            // At this level even an empty container becomes a marker, which bounds the recursion.
            if (depth >= kMaxDepth) return put("{…}");
            if (!put("{")) return false;
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first && !put(",")) return false;
                first = false;
                if (!put(json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace)) || !put(":") ||
                    !value(it.value(), depth + 1))
                    return false;
            }
            return put("}");
        }
        case json::value_t::array: {
            if (depth >= kMaxDepth) return put("[…]");
            if (!put("[")) return false;
            bool first = true;
            for (const json& e : v) {
                if (!first && !put(",")) return false;
                first = false;
                if (!value(e, depth + 1)) return false;
            }
            return put("]");
        }
        case json::value_t::string: {
            // A long text is cut before it is escaped, so a huge one is never copied whole.
            const auto& s = v.get_ref<const std::string&>();
            const std::size_t room = budget_ > out_.size() ? budget_ - out_.size() : 0;
            if (s.size() > room) {
                // Quotes and escapes only lengthen the text, so its first room bytes are enough to
                // fill the budget. The cut may split a character, on which dump would throw
                // without the replace handler.
                put(json(s.substr(0, room)).dump(-1, ' ', false, json::error_handler_t::replace));
                full_ = true;
                return false;
            }
            return put(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
        }
        default:
            return put(v.dump());
        }
    }

    std::string take() { return std::move(out_); }
    bool full() const { return full_; }

private:
    std::string out_;
    std::size_t budget_;
    bool full_ = false;
};

// Cuts s to at most n bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string s, std::size_t n) {
    if (s.size() <= n) return s;
    std::size_t end = n;
    // s[end] is the first byte dropped; while it continues a character, the cut moves back. For
    // "aé" (3 bytes) and n = 2 it ends at 1, leaving "a".
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    s.resize(end);
    return s;
}

} // namespace

bool depthWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            // An unbalanced closer is the parser's to refuse.
            if (depth > 0) --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    // Text nested too deep gives none, just as malformed text does.
    if (!depthWithin(text)) return std::nullopt;
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string brief(const nlohmann::json& value, std::size_t maxChars) {
    // A top-level string goes out without quotes or escapes; the mark comes on top of maxChars,
    // which counts bytes.
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.size() <= maxChars) return s;
        return cutUtf8(s, maxChars) + "…";
    }
    BoundedWriter w(maxChars);
    w.value(value, 0);
    const bool cut = w.full();
    std::string out = cutUtf8(w.take(), maxChars);
    if (cut) out += "…";
    return out;
}

} // namespace tavrik::json_limits
