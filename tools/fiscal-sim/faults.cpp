/*
 * Turns JSON fault descriptions into checked Fault values and keeps the armed ones until they have
 * acted as often as asked. parseFault validates a description, and FaultBook::arm queues the
 * result. For each frame beginFrame must run first, because it numbers the frame and uses up
 * skips; take then hands out a matching fault of the requested type. The list and frame number are
 * shared under one mutex, locked separately by each call.
 */
#include "faults.h"

#include "protocols.h"

#include <cstdlib>

namespace fsim {
namespace {

// Accepts a code from 0 to 0xFFFF, as a JSON integer or as text.
std::optional<int> commandCode(const nlohmann::json& j) {
    if (j.is_number_integer()) {
        int v = j.get<int>();
        if (v >= 0 && v <= 0xFFFF) return v;
        return std::nullopt;
    }
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        char* end = nullptr;
        // Base 0 lets the prefix choose the notation, so "56", "0x38" and "070" all give 56. The
        // end pointer check refuses trailing characters.
        long v = std::strtol(s.c_str(), &end, 0);
        if (!s.empty() && end != nullptr && *end == '\0' && v >= 0 && v <= 0xFFFF) return static_cast<int>(v);
    }
    return std::nullopt;
}

// Pairs digits across separators, so "1B 40" and "1 B40" give the same two bytes. Empty text gives
// an empty result, while a leftover single digit is refused.
std::optional<std::string> hexBytes(const std::string& text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) {
            if (c == ' ' || c == ',' || c == ':') continue;
            return std::nullopt;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out += static_cast<char>(nibble * 16 + v);
            nibble = -1;
        }
    }
    if (nibble >= 0) return std::nullopt;
    return out;
}

} // namespace

// Count and skip are what remains, since take and beginFrame lower the stored values. Garbage is
// shown by length only, as its bytes need not be valid UTF-8, which JSON text requires.
nlohmann::json Fault::toJson() const {
    nlohmann::json j = {{"type", type}, {"count", count}, {"skip", skip}};
    if (cmd >= 0) j["cmd"] = cmd;
    if (type == "drop" || type == "silence") j["execute"] = execute;
    if (type == "syn" && forever)
        j["forever"] = true;
    else if (type == "syn" || type == "late")
        j["ms"] = ms;
    if (type == "error") j["code"] = code;
    if (type == "garbage") j["bytes"] = bytes.size();
    return j;
}

std::optional<Fault> parseFault(const nlohmann::json& j, std::string& error) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
        error = "a fault is an object with a \"type\"";
        return std::nullopt;
    }
    Fault f;
    f.type = j["type"].get<std::string>();
    static const char* kTypes[] = {"drop", "nak",     "silence", "error",        "syn",
                                   "late", "garbage", "garble",  "bad_checksum", "truncate"};
    bool known = false;
    for (const char* t : kTypes)
        known = known || f.type == t;
    if (!known) {
        error = "unknown fault type \"" + f.type + "\"";
        return std::nullopt;
    }
    if (j.contains("count")) {
        if (!j["count"].is_number_integer() || j["count"].get<int>() < 1) {
            error = "count must be a whole number from 1";
            return std::nullopt;
        }
        f.count = j["count"].get<int>();
    }
    if (j.contains("skip")) {
        if (!j["skip"].is_number_integer() || j["skip"].get<int>() < 0) {
            error = "skip must be a whole number from 0";
            return std::nullopt;
        }
        f.skip = j["skip"].get<int>();
    }
    // Set before "cmd" is read, so an explicit command in the object replaces this default.
    if (f.type == "late") f.cmd = 56;
    if (j.contains("cmd")) {
        auto c = commandCode(j["cmd"]);
        if (!c) {
            error = "cmd must be a command code";
            return std::nullopt;
        }
        f.cmd = *c;
    }
    if (j.contains("execute")) {
        if (!j["execute"].is_boolean()) {
            error = "execute must be true or false";
            return std::nullopt;
        }
        f.execute = j["execute"].get<bool>();
    }
    if (f.type == "syn" && j.contains("forever")) {
        if (!j["forever"].is_boolean()) {
            error = "forever must be true or false";
            return std::nullopt;
        }
        f.forever = j["forever"].get<bool>();
    }
    // Tested after "forever" is read, because an endless syn needs no duration.
    if ((f.type == "syn" && !f.forever) || f.type == "late") {
        if (!j.contains("ms") || !j["ms"].is_number_integer() || j["ms"].get<int>() < 0) {
            error = "ms (device milliseconds) is needed";
            return std::nullopt;
        }
        f.ms = j["ms"].get<int>();
    }
    if (f.type == "error") {
        if (j.contains("code")) {
            if (!j["code"].is_number_integer()) {
                error = "code must be a whole number";
                return std::nullopt;
            }
            f.code = j["code"].get<long>();
        }
        if (j.contains("status")) {
            // A status that is not a string ends up as no value, and so is refused like an unknown
            // name.
            auto e = j["status"].is_string() ? errForName(j["status"].get<std::string>()) : std::nullopt;
            if (!e) {
                error = "unknown status";
                return std::nullopt;
            }
            f.status = *e;
        }
    }
    if (f.type == "garbage") {
        // When both are given, a string "hex" wins over "text".
        if (j.contains("hex") && j["hex"].is_string()) {
            auto b = hexBytes(j["hex"].get<std::string>());
            if (!b) {
                error = "hex must be pairs of hexadecimal digits";
                return std::nullopt;
            }
            f.bytes = *b;
        } else if (j.contains("text") && j["text"].is_string()) {
            f.bytes = j["text"].get<std::string>();
        } else {
            error = "garbage needs hex or text";
            return std::nullopt;
        }
    }
    return f;
}

void FaultBook::arm(Fault f) {
    std::lock_guard lock(mu_);
    // Frame numbers start at 0 and only grow, so -1 matches no frame.
    faults_.push_back({std::move(f), -1});
}

void FaultBook::clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

nlohmann::json FaultBook::toJson() const {
    std::lock_guard lock(mu_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : faults_)
        list.push_back(a.fault.toJson());
    return list;
}

void FaultBook::beginFrame(int cmd) {
    std::lock_guard lock(mu_);
    ++frame_;
    for (auto& a : faults_) {
        if (a.fault.cmd >= 0 && a.fault.cmd != cmd) continue;
        // Every matching fault uses up a skip on the same frame, whatever its type or place in the
        // list.
        if (a.fault.skip > 0) {
            --a.fault.skip;
            a.passes = frame_;
        }
    }
}

std::optional<Fault> FaultBook::take(const std::string& type, int cmd) {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const Fault& f = it->fault;
        if (f.type != type || (f.cmd >= 0 && f.cmd != cmd)) continue;
        // Without the passes test, a fault with skip 1 would act on the very frame that lowered
        // its skip to 0. With it, frame 1 passes and frame 2 is hit.
        if (it->passes == frame_ || f.skip > 0) continue;
        // Copied before the erase below, which invalidates both the reference and the iterator.
        Fault out = f;
        if (--it->fault.count <= 0) faults_.erase(it);
        return out;
    }
    return std::nullopt;
}

} // namespace fsim
