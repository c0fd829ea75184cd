#pragma once
// What a simulated printer has done, read from fiscal-sim's own records (its state and its paper roll),
// and the device faults the fault matrix and the shop simulator arm on it. The device's records are the
// truth the store is checked against. Link the CMake target fiscal_sim_client.

#include "fiscal/format.h"
#include "sim_process.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrik::test {

inline std::int64_t centsOf(double amount) {
    return std::llround(amount * 100);
}

// What the device has done so far, from the simulator's records.
struct Paper {
    std::int64_t receipts = 0;  // fiscal receipts paid on paper (the total line comes with the payment)
    std::int64_t reversals = 0; // reversal receipts made since the last Z report
    std::int64_t total = 0;     // the day's sales, cents
    std::int64_t cash = 0;      // every cash payment printed, cents
    std::int64_t zCount = 0;
    std::int64_t reports = 0; // X and Z reports run
    std::int64_t serviceIn = 0;
    std::int64_t slips = 0; // service receipts closed
    std::string last;
    std::string open; // "" or what is open
    std::string roll;
    nlohmann::json state; // the whole state, for what the fields above do not name
};

inline std::int64_t countOf(const std::string& roll, const std::string& what) {
    std::int64_t n = 0;
    for (auto at = roll.find(what); at != std::string::npos; at = roll.find(what, at + 1))
        ++n;
    return n;
}

// `sim`: fiscal-sim as a process (sim::FiscalSim) or anything with its state() and paper().
template <class Sim> Paper readPaper(Sim& sim) {
    Paper p;
    p.state = sim.state();
    const auto& st = p.state;
    p.roll = sim.paper();
    p.receipts = countOf(p.roll, "ОБЩА СУМА");
    p.slips = countOf(p.roll, "СЛУЖЕБЕН БОН");
    // "В БРОЙ" then the amount at the end of the line.
    std::istringstream in(p.roll);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("В БРОЙ", 0) != 0) continue;
        const auto space = line.find_last_of(' ');
        if (const auto c = parseAmountCents(line.substr(space + 1))) p.cash += *c;
    }
    p.reversals = st["day"]["storno_receipts"].get<std::int64_t>();
    p.total = centsOf(st["day"]["total"].get<double>());
    p.zCount = st["z_counter"].get<std::int64_t>();
    p.reports = st["executed"].value("69", 0);
    p.serviceIn = centsOf(st["service_in"].get<double>());
    p.last = st["last_receipt"].get<std::string>();
    const auto& open = st["receipt"]["open"];
    p.open = open.is_string() ? open.get<std::string>() : "";
    return p;
}

// One document on the paper roll: a fiscal or reversal receipt, a service receipt, a report.
struct PaperDoc {
    std::string kind; // "ФИСКАЛЕН БОН", "СТОРНО БОН", "СЛУЖЕБЕН БОН", "Z ОТЧЕТ", "X ОТЧЕТ"
    std::string num;        // seven digits; empty for a report without a number
    std::int64_t total = 0; // the total line, cents
    std::int64_t cash = 0;  // every cash payment on it, cents
    bool annulled = false;
    // Its sale lines, corrections netted: item name -> cents (names whose lines net to nothing left out).
    std::map<std::string, std::int64_t> lines;
};

// The sale line "Name   4.20 Б" (a correction: after "КОРЕКЦИЯ", with a negative amount): the name and the
// amount; none for any other line.
inline std::optional<std::pair<std::string, std::int64_t>> saleLineOf(const std::string& line) {
    static const std::vector<std::string> kGroups{"А", "Б", "В", "Г", "Д", "Е", "Ж", "З"};
    const auto lastSpace = line.find_last_of(' ');
    if (lastSpace == std::string::npos || lastSpace == 0) return std::nullopt;
    const std::string group = line.substr(lastSpace + 1);
    if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) return std::nullopt;
    const auto amountStart = line.find_last_of(' ', lastSpace - 1);
    if (amountStart == std::string::npos) return std::nullopt;
    const auto amount = parseAmountCents(line.substr(amountStart + 1, lastSpace - amountStart - 1));
    if (!amount) return std::nullopt;
    std::string name = line.substr(0, amountStart);
    name.erase(name.find_last_not_of(' ') + 1);
    return std::pair{name, *amount};
}

// The documents of a roll, in the order they came out (each ends with its number, its kind and the
// device's serial).
inline std::vector<PaperDoc> paperDocuments(const std::string& roll) {
    static const char* kKinds[] = {"ФИСКАЛЕН БОН", "СТОРНО БОН", "СЛУЖЕБЕН БОН", "Z ОТЧЕТ", "X ОТЧЕТ"};
    const auto amount = [](const std::string& line) {
        const auto space = line.find_last_of(' ');
        return parseAmountCents(line.substr(space + 1)).value_or(0);
    };
    std::vector<PaperDoc> docs;
    PaperDoc cur;
    std::string num;
    std::istringstream in(roll);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(' ');
        const auto last = line.find_last_not_of(' ');
        const std::string t = first == std::string::npos ? "" : line.substr(first, last - first + 1);
        if (t.rfind("ОБЩА СУМА", 0) == 0) cur.total = amount(t);
        if (t.rfind("В БРОЙ", 0) == 0) cur.cash += amount(t);
        if (t == "*** АНУЛИРАН БОН ***") cur.annulled = true;
        if (const auto sale = saleLineOf(line)) {
            auto& net = cur.lines[sale->first];
            net += sale->second;
            if (net == 0) cur.lines.erase(sale->first);
        }
        if (line.rfind("№", 0) == 0) num = line.substr(std::string("№").size(), 7);
        for (const char* k : kKinds) {
            if (t != k) continue;
            cur.kind = k;
            cur.num = num;
            docs.push_back(cur);
            cur = PaperDoc{};
            num.clear();
        }
    }
    return docs;
}

// The device faults, by name, on the `skip`+1-th frame of command `cmd`; `secondMs` is the driver's device
// second in real milliseconds, for the simulator at time scale 0.001.
inline const std::vector<std::string>& deviceFaultKinds() {
    static const std::vector<std::string> kinds{
        "lost", "lostTwice", "garbled",     "garbledThrice", "garbledThenSilent", "checksum", "late",
        "nak3", "busy",      "busyForever", "truncated",     "dropped",           "paperOut"};
    return kinds;
}

inline std::vector<nlohmann::json> deviceFaults(const std::string& kind, int cmd, int skip, int secondMs) {
    const nlohmann::json at = {{"cmd", cmd}, {"skip", skip}};
    const auto with = [&](nlohmann::json extra) {
        nlohmann::json f = at;
        f.update(extra);
        return f;
    };
    // Device milliseconds of the simulator (time scale 0.001) for a span of the driver's seconds.
    const auto simMs = [&](double seconds) { return static_cast<std::int64_t>(seconds * secondMs / 0.001); };
    const bool longCommand = cmd == 56 || cmd == 69;
    if (kind == "lost") return {with({{"type", "silence"}, {"execute", true}})};
    if (kind == "lostTwice") return {with({{"type", "silence"}, {"execute", true}, {"count", 2}})};
    if (kind == "garbled") return {with({{"type", "garble"}})};
    if (kind == "garbledThrice") return {with({{"type", "garble"}, {"count", 3}})};
    if (kind == "garbledThenSilent")
        return {with({{"type", "garble"}}), {{"type", "silence"}, {"cmd", cmd}, {"skip", skip + 1}}};
    if (kind == "checksum") return {with({{"type", "bad_checksum"}})};
    if (kind == "late") return {with({{"type", "late"}, {"ms", simMs(longCommand ? 65 : 6)}})};
    if (kind == "nak3") return {with({{"type", "nak"}, {"count", 3}})};
    // Busy longer than the answer's time-out, answered within the cap.
    if (kind == "busy") return {with({{"type", "syn"}, {"ms", simMs(8)}})};
    if (kind == "busyForever") return {with({{"type", "syn"}, {"forever", true}})};
    if (kind == "truncated") return {with({{"type", "truncate"}})};
    // The link goes down after the device carried the command out (a power cycle of the link).
    if (kind == "dropped") return {with({{"type", "drop"}, {"execute", true}})};
    // The paper runs out: the command is refused, and the next two tries too, until the paper is back.
    if (kind == "paperOut")
        return {with({{"type", "error"}, {"status", "paper_out"}, {"code", -103002}, {"count", 3}})};
    throw std::invalid_argument("no such device fault: " + kind);
}

// Whether a fault acted on a frame (of command `cmd`, unless 0) since the frame log was last cleared
// (`refused`: a refusal counts too, for a fault that makes the device refuse).
template <class Sim> bool faultMet(Sim& sim, bool refused = false, int cmd = 0) {
    for (const auto& f : sim.frames()) {
        const std::string outcome = f.value("outcome", "");
        if (cmd != 0 && f.value("cmd", 0) != cmd) continue;
        if (f.contains("fault") || outcome == "nak" || outcome == "busy" || (refused && outcome == "refused"))
            return true;
    }
    return false;
}

} // namespace tavrik::test
