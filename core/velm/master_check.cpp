#include "velm/master_check.h"

#include "base/text.h"
#include "velm/json_limits.h"

#include <algorithm>
#include <cmath>

namespace tavrik::master_check {

namespace {

using nlohmann::json;

const json& member(const json& row, const char* key) {
    static const json none;
    if (!row.is_object()) return none;
    auto it = row.find(key);
    return it == row.end() ? none : *it;
}

std::string shownId(const json& row) {
    const json& id = member(row, "id");
    return id.is_null() ? std::string("без id") : "id " + json_limits::brief(id, 30);
}

std::string bad(const char* key, const char* what) {
    return std::string("\"") + key + "\" " + what;
}

std::optional<std::string> wholeField(const json& row, const char* key, std::int64_t min, std::int64_t max) {
    if (!whole(member(row, key), min, max)) return bad(key, "не е цяло число в допустимите граници");
    return std::nullopt;
}

std::optional<std::string> realField(const json& row, const char* key, double min, double max) {
    if (!real(member(row, key), min, max)) return bad(key, "не е число в допустимите граници");
    return std::nullopt;
}

std::optional<std::string> idField(const json& row) {
    if (member(row, "id").is_null()) return std::string("няма \"id\"");
    return wholeField(row, "id", 1, kMaxId);
}

std::optional<std::string> firstOf(std::initializer_list<std::optional<std::string>> checks) {
    for (const auto& c : checks)
        if (c) return c;
    return std::nullopt;
}

// The text form of a code as the store keeps it: a text as it is, a number in decimal.
std::optional<std::string> codeText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return formatReal(v.get<double>());
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> whole(const json& v, std::int64_t min, std::int64_t max) {
    std::optional<std::int64_t> n;
    if (v.is_null()) {
        n = 0;
    } else if (v.is_boolean()) {
        n = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(kMaxId)) n = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
        const double x = v.get<double>();
        // Beyond 2^53 a double is no exact whole number of the server's any more.
        if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) <= static_cast<double>(kMaxId))
            n = static_cast<std::int64_t>(x);
    } else if (v.is_string()) {
        n = parseWholeNumber(trim(v.get<std::string>()));
    }
    if (!n || *n < min || *n > max) return std::nullopt;
    return n;
}

std::optional<double> real(const json& v, double min, double max) {
    std::optional<double> x;
    if (v.is_null())
        x = 0.0;
    else if (v.is_number())
        x = v.get<double>();
    else if (v.is_string())
        x = parseReal(v.get<std::string>());
    if (!x || !std::isfinite(*x) || *x < min || *x > max) return std::nullopt;
    return x;
}

std::optional<std::string> checkItem(json& item) {
    if (!item.is_object()) return std::string("не е обект");
    auto problem = firstOf({
        idField(item),
        wholeField(item, "num", 0, kMaxId),
        realField(item, "price1", 0, kMaxPrice),
        realField(item, "price2", 0, kMaxPrice),
        wholeField(item, "quantity_digits", 0, kMaxQuantityDigits),
        realField(item, "max_quantity", 0, kMaxQuantity),
        wholeField(item, "vendor_id", 0, kMaxId),
        wholeField(item, "blocked", 0, 1),
    });
    if (problem) return problem;
    const json& barcode = member(item, "barcode");
    if (barcode.is_string() && trim(barcode.get<std::string>()).empty())
        item["barcode"] = nullptr;
    else if (!barcode.is_null() && !barcode.is_string() && !barcode.is_number_integer())
        return bad("barcode", "не е текст");
    return std::nullopt;
}

std::optional<std::string> checkVendor(const json& vendor) {
    if (!vendor.is_object()) return std::string("не е обект");
    return idField(vendor);
}

std::optional<std::string> checkCashier(const json& cashier) {
    if (!cashier.is_object()) return std::string("не е обект");
    if (auto p = idField(cashier)) return p;
    const auto code = codeText(member(cashier, "section"));
    if (!code || trim(*code).empty()) return std::string("няма код за вход");
    return std::nullopt;
}

void Duplicates::_drop(std::int64_t id) {
    auto it = keysOf_.find(id);
    if (it == keysOf_.end()) return;
    const Keys& keys = it->second;
    if (keys.num > 0) {
        auto n = byNum_.find(keys.num);
        if (n != byNum_.end() && n->second == id) byNum_.erase(n);
    }
    if (!keys.barcode.empty()) {
        auto b = byBarcode_.find(keys.barcode);
        if (b != byBarcode_.end() && b->second == id) byBarcode_.erase(b);
    }
    keysOf_.erase(it);
}

std::string_view Duplicates::_keep(const std::string& barcode) {
    constexpr std::size_t kBlock = 64 * 1024;
    if (barcodeBlocks_.empty() || blockSize_ - blockUsed_ < barcode.size()) {
        blockSize_ = std::max(kBlock, barcode.size());
        barcodeBlocks_.push_back(std::make_unique<char[]>(blockSize_));
        blockUsed_ = 0;
    }
    char* at = barcodeBlocks_.back().get() + blockUsed_;
    std::copy(barcode.begin(), barcode.end(), at);
    blockUsed_ += barcode.size();
    return {at, barcode.size()};
}

std::vector<Duplicates::Replaced> Duplicates::addItem(std::int64_t id, std::int64_t num,
                                                      const std::optional<std::string>& barcode) {
    std::vector<Replaced> out;
    const std::string self = "id " + std::to_string(id);
    if (keysOf_.count(id)) {
        out.push_back({id, "Артикул " + self + " идва повече от веднъж: важи последният ред"});
        _drop(id);
    }
    if (num > 0) {
        if (auto n = byNum_.find(num); n != byNum_.end()) {
            const std::int64_t other = n->second;
            out.push_back({other, "Артикулите id " + std::to_string(other) + " и " + self +
                                      " са с един номер " + std::to_string(num) + ": важи по-късният (" +
                                      self + ")"});
            _drop(other);
        }
    }
    const bool hasBarcode = barcode && !barcode->empty();
    if (hasBarcode) {
        if (auto b = byBarcode_.find(*barcode); b != byBarcode_.end()) {
            const std::int64_t other = b->second;
            out.push_back({other, "Артикулите id " + std::to_string(other) + " и " + self +
                                      " са с един баркод " + *barcode + ": важи по-късният (" + self + ")"});
            _drop(other);
        }
    }
    Keys keys{num, hasBarcode ? _keep(*barcode) : std::string_view()};
    if (num > 0) byNum_[num] = id;
    if (hasBarcode) byBarcode_[keys.barcode] = id;
    keysOf_[id] = keys;
    return out;
}

std::vector<Duplicates::Replaced> Duplicates::addId(std::int64_t id, const char* what) {
    std::vector<Replaced> out;
    if (!ids_.insert(id).second)
        out.push_back({id, std::string(what) + " id " + std::to_string(id) +
                               " идва повече от веднъж: важи последният ред"});
    return out;
}

std::optional<std::string> Duplicates::sameCode(std::int64_t id, const std::string& code) {
    auto [it, inserted] = codes_.emplace(code, id);
    if (inserted || it->second == id) return std::nullopt;
    return "Касиерите id " + std::to_string(it->second) + " и id " + std::to_string(id) +
           " са с един и същ код за вход: влиза този с по-малкия id";
}

bool ListCheck::add(json& row, std::vector<std::int64_t>& dropped) {
    ++line_;
    const char* what = kind_ == Kind::items ? "Артикул" : kind_ == Kind::vendors ? "Доставчик" : "Касиер";
    const auto problem = kind_ == Kind::items     ? checkItem(row)
                         : kind_ == Kind::vendors ? checkVendor(row)
                                                  : checkCashier(row);
    if (problem) {
        ++refused_;
        warnings_.push_back(std::string(what) + " на ред " + std::to_string(line_) + " (" + shownId(row) +
                            ") е отхвърлен: " + *problem);
        return false;
    }
    const std::int64_t id = *whole(member(row, "id"), 1, kMaxId);
    std::vector<Duplicates::Replaced> replaced;
    if (kind_ == Kind::items) {
        const json& b = member(row, "barcode");
        std::optional<std::string> barcode;
        if (!b.is_null()) barcode = codeText(b);
        replaced = seen_.addItem(id, *whole(member(row, "num"), 0, kMaxId), barcode);
    } else {
        replaced = seen_.addId(id, what);
        if (kind_ == Kind::cashiers)
            if (auto w = seen_.sameCode(id, *codeText(member(row, "section")))) warnings_.push_back(*w);
    }
    // Every row replaced was kept until now, each named once.
    for (const auto& r : replaced) {
        warnings_.push_back(r.warning);
        dropped.push_back(r.id);
        ++refused_;
    }
    return true;
}

namespace {

Checked checkList(const json& list, ListCheck::Kind kind) {
    Checked out;
    if (!list.is_array()) return out;
    ListCheck check(kind);
    std::vector<json> kept;
    std::map<std::int64_t, std::size_t> indexOf; // id -> place in kept
    std::vector<bool> dropped;
    std::vector<std::int64_t> replaced;
    for (const json& original : list) {
        json row = original;
        replaced.clear();
        if (!check.add(row, replaced)) continue;
        for (std::int64_t id : replaced) {
            auto at = indexOf.find(id);
            dropped[at->second] = true;
            indexOf.erase(at);
        }
        indexOf[*whole(member(row, "id"), 1, kMaxId)] = kept.size();
        kept.push_back(std::move(row));
        dropped.push_back(false);
    }
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (!dropped[i]) out.rows.push_back(std::move(kept[i]));
    out.refused = check.refused();
    out.warnings = check.takeWarnings();
    return out;
}

} // namespace

Checked items(const json& list) {
    return checkList(list, ListCheck::Kind::items);
}

Checked vendors(const json& list) {
    return checkList(list, ListCheck::Kind::vendors);
}

Checked cashiers(const json& list) {
    return checkList(list, ListCheck::Kind::cashiers);
}

} // namespace tavrik::master_check
