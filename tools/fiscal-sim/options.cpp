/*
 * Turns the argument list into SimOptions in one pass, followed by a step that fills in defaults.
 * The loop matches each option by name, checks its value and stops at the first mistake with a
 * message in error. Settings whose defaults depend on the protocol are held in locals until the
 * loop ends, so the order of options on the command line does not matter for them. A repeated
 * option replaces its earlier value, except for headers, status conditions and faults, which
 * accumulate.
 */
#include "options.h"

#include "faults.h"

#include <cmath>
#include <cstdlib>

namespace fsim {

// Printed to stdout for --help and to stderr after a parse error. The extern declaration in
// options.h gives this const external linkage; without it main could not link to it.
const char* const kUsage =
    "usage: fiscal-sim [--protocol classic|mx] [--host ADDR] [--port N] [--control-port N]\n"
    "                  [--control-host ADDR] [--no-pty]\n"
    "                  [--paper FILE] [--quiet] [--model TEXT] [--serial TEXT] [--fm TEXT]\n"
    "                  [--header LINE]... [--password PW] [--operator N:PW]... [--width N]\n"
    "                  [--clock \"YYYY-MM-DD HH:MM:SS\"] [--last-receipt N] [--z-counter N] [--cash AMOUNT]\n"
    "                  [--time-scale F] [--line-ms N] [--close-ms N] [--x-report-ms N] [--z-report-ms N]\n"
    "                  [--syn-ms N] [--status FLAG]... [--fault JSON]... [--keep-seq] [--state FILE]\n"
    "                  [--trace] [--unnumbered-reports]\n"
    "See tools/fiscal-sim/README.md.\n";

namespace {

// Accepts a decimal number only when strtol consumes the whole string, so "12x" is refused. A
// number too large for long comes back as LONG_MAX or LONG_MIN, which the ranges used in this file
// reject.
std::optional<long> whole(const std::string& s, long min, long max) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

// A finite number from 0 to max ("inf" and "nan" are no numbers here).
std::optional<double> real(const std::string& s, double max) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The test is written as !(v >= 0) so that it would refuse a NaN as well as a negative number.
    // Overflow in strtod gives infinity, which isfinite stops.
    if (*end != '\0' || !std::isfinite(v) || !(v >= 0) || v > max) return std::nullopt;
    return v;
}

} // namespace

std::optional<SimOptions> parseOptions(const std::vector<std::string>& args, std::string& error) {
    SimOptions o;
    // Empty means "not given", which has to be told apart from a given value until the protocol is
    // known.
    std::optional<std::string> model;
    std::optional<std::string> password;
    std::optional<int> width;
    std::vector<std::string> header;
    std::map<int, std::string> operators;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like: "--paper --quiet" makes "--quiet" the
        // file name. Advancing i here keeps the loop from treating the value as an option.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // Combines value and whole. Since a still refers to the option itself after i has moved
        // on, the message names the option and not its value.
        auto number = [&](long min, long max, long& out) {
            std::string v;
            if (!value(v)) return false;
            auto n = whole(v, min, max);
            if (!n) {
                error = a + ": " + v + " is not a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max);
                return false;
            }
            out = *n;
            return true;
        };
        std::string v;
        long n = 0;
        if (a == "--protocol") {
            if (!value(v)) return std::nullopt;
            if (v != "classic" && v != "mx") {
                error = "--protocol is classic or mx";
                return std::nullopt;
            }
            o.device.protocol = v == "mx" ? Protocol::mx : Protocol::classic;
        } else if (a == "--host") {
            if (!value(o.host)) return std::nullopt;
        } else if (a == "--control-host") {
            if (!value(o.controlHost)) return std::nullopt;
        } else if (a == "--port") {
            // 0 is allowed and asks the system for any free port.
            if (!number(0, 65535, n)) return std::nullopt;
            o.port = static_cast<int>(n);
        } else if (a == "--control-port") {
            if (!number(0, 65535, n)) return std::nullopt;
            o.controlPort = static_cast<int>(n);
        } else if (a == "--no-pty") {
            o.pty = false;
        } else if (a == "--paper") {
            if (!value(o.paper)) return std::nullopt;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--model") {
            if (!value(v)) return std::nullopt;
            model = v;
        } else if (a == "--serial") {
            if (!value(o.device.serial)) return std::nullopt;
        } else if (a == "--fm") {
            if (!value(o.device.fm)) return std::nullopt;
        } else if (a == "--header") {
            if (!value(v)) return std::nullopt;
            header.push_back(v);
        } else if (a == "--password") {
            if (!value(v)) return std::nullopt;
            password = v;
        } else if (a == "--operator") {
            if (!value(v)) return std::nullopt;
            // Splits at the first colon, so a password may itself contain colons: "3:a:b" gives
            // operator 3 the password "a:b". Without a colon op stays empty and the argument is
            // refused, so the substr after the check never works with npos.
            auto colon = v.find(':');
            auto op = colon == std::string::npos ? std::nullopt : whole(v.substr(0, colon), 1, 16);
            if (!op) {
                error = "--operator takes N:PASSWORD with N from 1 to 16";
                return std::nullopt;
            }
            operators[static_cast<int>(*op)] = v.substr(colon + 1);
        } else if (a == "--width") {
            if (!number(20, 80, n)) return std::nullopt;
            width = static_cast<int>(n);
        } else if (a == "--clock") {
            if (!value(v)) return std::nullopt;
            // A text that does not parse leaves the clock empty, which the next test reports as an
            // error.
            o.device.clock = parseIsoDateTime(v);
            if (!o.device.clock) {
                error = "--clock takes \"YYYY-MM-DD HH:MM:SS\"";
                return std::nullopt;
            }
        } else if (a == "--last-receipt") {
            if (!number(0, 9999999, n)) return std::nullopt;
            o.device.lastReceipt = n;
        } else if (a == "--z-counter") {
            if (!number(0, 9999, n)) return std::nullopt;
            o.device.zCounter = n;
        } else if (a == "--cash") {
            if (!value(v)) return std::nullopt;
            auto r = real(v, 1e9);
            if (!r) {
                error = "--cash takes an amount from 0 to 1000000000";
                return std::nullopt;
            }
            // Adding 0.5 before the cast rounds to the nearest cent. 0.29 * 100 comes out slightly
            // below 29 in binary floating point and would otherwise be cut to 28.
            o.device.cash = static_cast<Cents>(*r * 100 + 0.5);
        } else if (a == "--time-scale") {
            if (!value(v)) return std::nullopt;
            auto r = real(v, 1000);
            if (!r) {
                error = "--time-scale takes a number from 0 to 1000";
                return std::nullopt;
            }
            o.timeScale = *r;
        } else if (a == "--line-ms") {
            if (!number(0, 600000, n)) return std::nullopt;
            o.lineMs = static_cast<int>(n);
        } else if (a == "--close-ms") {
            if (!number(0, 600000, n)) return std::nullopt;
            o.timing.closeMs = static_cast<int>(n);
        } else if (a == "--x-report-ms") {
            if (!number(0, 600000, n)) return std::nullopt;
            o.timing.xReportMs = static_cast<int>(n);
        } else if (a == "--z-report-ms") {
            if (!number(0, 600000, n)) return std::nullopt;
            o.timing.zReportMs = static_cast<int>(n);
        } else if (a == "--syn-ms") {
            // The lower limit is 1 here, while the other durations also accept 0.
            if (!number(1, 60000, n)) return std::nullopt;
            o.synMs = static_cast<int>(n);
        } else if (a == "--status") {
            if (!value(v)) return std::nullopt;
            // Checked now, so that a misspelt condition stops the start with a message.
            if (!Device::knownCondition(v)) {
                error = "--status: unknown condition " + v;
                return std::nullopt;
            }
            o.conditions.push_back(v);
        } else if (a == "--fault") {
            if (!value(v)) return std::nullopt;
            // With the last argument false the parser does not throw on bad JSON but returns a
            // discarded value. Valid JSON that is not an object, such as 5 or [], is refused by
            // the same test.
            auto j = nlohmann::json::parse(v, nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
                error = "--fault takes a JSON object";
                return std::nullopt;
            }
            // A "status" fault is checked here by its condition names; other types go through
            // parseFault.
            if (j.value("type", "") == "status") {
                for (const char* key : {"set", "clear"}) {
                    // A missing "set" or "clear" yields an empty array, so the loop has nothing to
                    // check and the fault is accepted without that key.
                    for (const auto& name : j.value(key, nlohmann::json::array())) {
                        if (!name.is_string() || !Device::knownCondition(name.get<std::string>())) {
                            error = "--fault: unknown status condition " + name.dump();
                            return std::nullopt;
                        }
                    }
                }
            } else if (!parseFault(j, error)) {
                // parseFault has already put its reason into error; this only adds the option's
                // name in front.
                error = "--fault: " + error;
                return std::nullopt;
            }
            // The JSON object itself is stored; the result of parseFault served only as a check.
            o.faults.push_back(j);
        } else if (a == "--state") {
            if (!value(o.stateFile)) return std::nullopt;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--keep-seq") {
            o.keepSeq = true;
        } else if (a == "--unnumbered-reports") {
            o.device.numberedReports = false;
        } else {
            error = "unknown option " + a;
            return std::nullopt;
        }
    }
    // Only now is the protocol final. With "--width 40 --protocol mx" the width stays 40, and the
    // model, having no option of its own, takes the mx default.
    bool mx = o.device.protocol == Protocol::mx;
    o.device.model = model.value_or(mx ? "FP-700X" : "FP-2000");
    o.device.width = width.value_or(mx ? 42 : 36);
    // Given header lines replace the whole default header and are not added to it.
    o.device.header = header.empty() ? std::vector<std::string>{"МАГАЗИН ТАВРИК", "гр. София, ул. Витоша 1",
                                                                "ЕИК 201234567"}
                                     : header;
    // One password is first given to all sixteen operators and the individual ones are written
    // over it afterwards. The order of these two loops is what lets --operator win over
    // --password, wherever each stands on the command line.
    std::string pw = password.value_or(mx ? "2957" : "4718");
    for (int op = 1; op <= 16; ++op)
        o.device.passwords[op] = pw;
    for (const auto& [op, p] : operators)
        o.device.passwords[op] = p;
    return o;
}

} // namespace fsim
