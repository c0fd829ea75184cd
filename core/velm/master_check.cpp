#include "velm/master_check.h"

#include "base/tax_groups.h"
#include "base/text.h"
#include "velm/json_limits.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tavrik::master_check {

namespace {

using nlohmann::json;

const json& member(const json& row, const char* key) {
    static const json none;
    if (!row.is_object()) return none;
    auto it = row.find(key);
    return it == row.end() ? none : *it;
}

std::string bad(const char* key, const char* what) {
    return std::string("\"") + key + "\" " + what;
}

constexpr const char* kNotWhole = "не е цяло число в допустимите граници";
constexpr const char* kNotNumber = "не е число в допустимите граници";

std::optional<std::string> wholeField(const json& row, const char* key, std::int64_t min, std::int64_t max) {
    if (!whole(member(row, key), min, max)) return bad(key, kNotWhole);
    return std::nullopt;
}

std::optional<std::string> realField(const json& row, const char* key, double min, double max) {
    if (!real(member(row, key), min, max)) return bad(key, kNotNumber);
    return std::nullopt;
}

std::optional<std::string> idProblem(const json& id) {
    if (id.is_null()) return std::string("няма \"id\"");
    if (!whole(id, 1, kMaxId)) return bad("id", kNotWhole);
    return std::nullopt;
}

std::optional<std::string> idField(const json& row) {
    return idProblem(member(row, "id"));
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
    switch (v.type()) {
    case json::value_t::null:
        n = 0;
        break;
    case json::value_t::boolean:
        n = v.get<bool>() ? 1 : 0;
        break;
    case json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(kMaxId)) n = static_cast<std::int64_t>(u);
        break;
    }
    case json::value_t::number_integer:
        n = v.get<std::int64_t>();
        break;
    case json::value_t::number_float: {
        const double x = v.get<double>();
        // Beyond 2^53 a double is no exact whole number of the server's any more.
        if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) <= static_cast<double>(kMaxId))
            n = static_cast<std::int64_t>(x);
        break;
    }
    case json::value_t::string:
        n = parseWholeNumber(trim(v.get_ref<const std::string&>()));
        break;
    default:
        break;
    }
    if (!n || *n < min || *n > max) return std::nullopt;
    return n;
}

std::optional<double> real(const json& v, double min, double max) {
    std::optional<double> x;
    switch (v.type()) {
    case json::value_t::null:
        x = 0.0;
        break;
    case json::value_t::number_float:
        x = v.get_ref<const json::number_float_t&>();
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        x = v.get<double>();
        break;
    case json::value_t::string:
        x = parseReal(v.get_ref<const std::string&>());
        break;
    default:
        break;
    }
    if (!x || !std::isfinite(*x) || *x < min || *x > max) return std::nullopt;
    return x;
}

namespace {

std::optional<std::string> itemName(const json& nm) {
    if (!nm.is_string()) return bad("nm", "липсва или не е текст");
    const std::string& name = nm.get_ref<const std::string&>();
    // Characters of the name (valid UTF-8 by then), and whether any byte is below 20h: such bytes
    // reach the device as its own control codes (a receipt closed, a report run).
    std::size_t chars = 0;
    bool control = false;
    for (unsigned char c : name) {
        control = control || c < 0x20 || c == 0x7F;
        chars += (c & 0xC0) != 0x80;
    }
    if (control) return bad("nm", "съдържа управляващи знаци");
    if (isBlank(name)) return bad("nm", "е празно");
    if (chars > kMaxItemName)
        return bad("nm", ("е по-дълго от " + std::to_string(kMaxItemName) + " знака").c_str());
    return std::nullopt;
}

std::optional<std::string> taxGroup(const json& tax) {
    // None, or an empty text, is the default group.
    if (tax.is_null() || (tax.is_string() && tax.get_ref<const std::string&>().empty())) return std::nullopt;
    if (tax.is_string() && tax_groups::isGroup(tax.get_ref<const std::string&>())) return std::nullopt;
    std::string letters;
    for (std::string_view l : tax_groups::kLetters)
        letters += (letters.empty() ? "" : ", ") + std::string(l);
    return "\"tax_deal\" " + json_limits::brief(tax, 20) + " не е група на апарата (" + letters + ")";
}

// A text or nothing at all.
std::optional<std::string> textOrNone(const json& row, const char* key) {
    const json& v = member(row, key);
    if (v.is_null() || v.is_string()) return std::nullopt;
    return bad(key, "не е текст");
}

constexpr std::string_view kItemKeys[ItemFields::kCount] = {
    "id",           "num",       "nm",     "barcode", "price1", "price2", "tax_deal", "quantity_digits",
    "max_quantity", "vendor_id", "blocked"};

} // namespace

std::optional<ItemFields::Key> ItemFields::keyOf(std::string_view name) {
    for (std::size_t k = 0; k < kCount; ++k)
        if (name == kItemKeys[k]) return static_cast<Key>(k);
    return std::nullopt;
}

std::string_view ItemFields::nameOf(Key key) {
    return kItemKeys[key];
}

ItemFields ItemFields::of(const json& row) {
    ItemFields fields;
    if (!row.is_object()) return fields;
    for (std::size_t k = 0; k < kCount; ++k)
        if (auto it = row.find(kItemKeys[k]); it != row.end()) fields.place(static_cast<Key>(k)) = *it;
    return fields;
}

const json& ItemFields::none() {
    static const json value;
    return value;
}

json& ItemFields::place(Key key) {
    present_ = static_cast<std::uint16_t>(present_ | (1u << key));
    return values_[key];
}

void ItemFields::setText(Key key, json::string_t& text) {
    json& v = place(key);
    if (v.is_string())
        v.get_ref<json::string_t&>().swap(text);
    else
        v = std::move(text);
}

std::optional<std::string> checkItem(const ItemFields& row, Item& item) {
    using K = ItemFields;
    if (auto p = idProblem(row[K::id])) return p;
    const auto id = whole(row[K::id], 1, kMaxId);
    const auto num = whole(row[K::num], 0, kMaxId);
    if (!num) return bad("num", kNotWhole);
    if (auto p = itemName(row[K::nm])) return p;
    const auto price1 = real(row[K::price1], 0, kMaxPrice);
    if (!price1) return bad("price1", kNotNumber);
    const auto price2 = real(row[K::price2], 0, kMaxPrice);
    if (!price2) return bad("price2", kNotNumber);
    const json& tax = row[K::tax_deal];
    if (auto p = taxGroup(tax)) return p;
    const auto digits = whole(row[K::quantity_digits], 0, kMaxQuantityDigits);
    if (!digits) return bad("quantity_digits", kNotWhole);
    const auto maxQuantity = real(row[K::max_quantity], 0, kMaxQuantity);
    if (!maxQuantity) return bad("max_quantity", kNotNumber);
    const auto vendor = whole(row[K::vendor_id], 0, kMaxId);
    if (!vendor) return bad("vendor_id", kNotWhole);
    const auto blocked = whole(row[K::blocked], 0, 1);
    if (!blocked) return bad("blocked", kNotWhole);
    const json& barcode = row[K::barcode];
    const bool noBarcode =
        barcode.is_null() || (barcode.is_string() && isBlank(barcode.get_ref<const std::string&>()));
    if (!noBarcode && !barcode.is_string() && !barcode.is_number_integer())
        return bad("barcode", "не е текст");

    item.id = *id;
    item.num = *num;
    item.nm.assign(row[K::nm].get_ref<const std::string&>());
    if (noBarcode) {
        item.barcode.reset();
    } else {
        if (!item.barcode) item.barcode.emplace();
        if (barcode.is_string())
            item.barcode->assign(barcode.get_ref<const std::string&>());
        else
            *item.barcode = barcode.dump();
    }
    item.price1 = *price1;
    item.price2 = *price2;
    if (tax.is_string() && !tax.get_ref<const std::string&>().empty())
        item.taxDeal.assign(tax.get_ref<const std::string&>());
    else
        item.taxDeal.assign("Б");
    item.quantityDigits = static_cast<int>(*digits);
    item.maxQuantity = *maxQuantity;
    item.vendorId = *vendor;
    item.blocked = *blocked != 0;
    return std::nullopt;
}

std::optional<std::string> checkItem(json& item) {
    if (!item.is_object()) return std::string("не е обект");
    Item converted;
    auto problem = checkItem(ItemFields::of(item), converted);
    if (!problem && !converted.barcode) {
        // A blank barcode is no barcode.
        if (auto b = item.find("barcode"); b != item.end()) *b = nullptr;
    }
    return problem;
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

std::optional<std::string> requestDate(const json& v) {
    const auto text = codeText(v);
    if (!text || text->size() < 10) return std::nullopt;
    const std::string date = text->substr(0, 10);
    auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
        int out = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (date[i] < '0' || date[i] > '9') return std::nullopt;
            out = out * 10 + (date[i] - '0');
        }
        return out;
    };
    const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (!y || !m || !d || date[4] != '-' || date[7] != '-' || *y < 1) return std::nullopt;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*m < 1 || *m > 12) return std::nullopt;
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    const int last = days[*m - 1] + (*m == 2 && leap ? 1 : 0);
    if (*d < 1 || *d > last) return std::nullopt;
    return date;
}

std::optional<std::string> checkRequest(const json& request) {
    if (!request.is_object()) return std::string("не е обект");
    if (!requestDate(member(request, "for_date"))) return bad("for_date", "не е дата ГГГГ-ММ-ДД");
    // The acknowledgement names the request by it: a text or a whole number, never a structure.
    const json& trans = member(request, "trans_num");
    if (!((trans.is_string() && !trim(trans.get_ref<const std::string&>()).empty()) ||
          trans.is_number_integer()))
        return bad("trans_num", "липсва или не е текст или цяло число");
    auto problem = firstOf({
        wholeField(request, "curs", 0, kMaxId),
        wholeField(request, "deleted", 0, 1),
        wholeField(request, "created_from", 0, kMaxId),
        textOrNone(request, "createdon"),
    });
    if (problem) return problem;
    const json& rows = member(request, "rows");
    if (rows.is_null()) return std::nullopt;
    if (!rows.is_array()) return bad("rows", "не е списък");
    std::size_t line = 0;
    for (const json& row : rows) {
        ++line;
        const std::string where = "ред " + std::to_string(line) + " от \"rows\": ";
        if (!row.is_object()) return where + "не е обект";
        const json& barcode = member(row, "barcode");
        if (!barcode.is_null() && !barcode.is_string() && !barcode.is_number_integer())
            return where + bad("barcode", "не е текст");
        auto p = firstOf({
            realField(row, "quantity", 0, kMaxQuantity),
            realField(row, "single_price_with_vat", 0, kMaxAmount),
            realField(row, "total_price_with_vat", 0, kMaxAmount),
            realField(row, "single_price", 0, kMaxAmount),
            realField(row, "single_vat", 0, kMaxAmount),
            realField(row, "total_price", 0, kMaxAmount),
            realField(row, "total_vat", 0, kMaxAmount),
        });
        if (p) return where + *p;
    }
    return std::nullopt;
}

std::optional<std::string> checkMessage(const json& message) {
    if (!message.is_object()) return std::string("не е обект");
    if (auto p = idField(message)) return p;
    const json& text = member(message, "message");
    if (!text.is_string() || trim(text.get_ref<const std::string&>()).empty())
        return bad("message", "липсва или е празно");
    return firstOf({
        textOrNone(message, "createdon"),
        wholeField(message, "created_from", 0, kMaxId),
        textOrNone(message, "user"),
    });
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

namespace {

using PlaceTable = Duplicates::PlaceTable;

// A well-mixed hash of a whole number, so that ids or numbers with a common pattern (every thousandth,
// say) spread over the table.
std::uint64_t mixed(std::int64_t key) {
    auto x = static_cast<std::uint64_t>(key);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// The part of a key's hash a slot keeps: where the key's slot is looked for, and most slots of other
// keys are told apart by it without looking at their rows.
std::uint32_t tagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32);
}

std::uint64_t slotFor(std::uint32_t tag, std::uint32_t place) {
    return std::uint64_t{tag} << 32 | (place + 1);
}

// The slot of a key: the one that holds the place of a row with that key (isKey(place)), or the free
// one where such a place goes.
template <class IsKey> std::uint64_t& slotOf(PlaceTable& table, std::uint32_t tag, const IsKey& isKey) {
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        std::uint64_t& slot = table.slots[i];
        if (slot == 0 || (slot >> 32 == tag && isKey(static_cast<std::uint32_t>(slot) - 1))) return slot;
    }
}

// Room for `more` places more, the table kept at most half full.
void makeRoom(PlaceTable& table, std::size_t more = 1) {
    if ((table.used + more) * 2 <= table.slots.size()) return;
    std::size_t size = std::max<std::size_t>(64, table.slots.size() * 2);
    while (size < (table.used + more) * 2)
        size *= 2;
    std::vector<std::uint64_t> old(size);
    old.swap(table.slots);
    for (std::uint64_t slot : old)
        if (slot != 0)
            slotOf(table, static_cast<std::uint32_t>(slot >> 32), [](std::uint32_t) { return false; }) = slot;
}

} // namespace

std::optional<std::string> Duplicates::addItem(std::int64_t id, std::int64_t num,
                                               const std::optional<std::string>& barcode) {
    const auto place = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back({id, num, barcode && !barcode->empty() ? _keep(*barcode) : std::string_view()});
    replaced_.push_back(false);
    // An id above every id before it is new (catalogues usually come in the order of their ids).
    if (ascending_.empty() || id > keys_[ascending_.back()].id) {
        ascending_.push_back(place);
        return std::nullopt;
    }
    // The last row of an id that came out of that order is in the table; else it is an ascending one.
    makeRoom(byId_);
    const std::uint32_t tag = tagOf(mixed(id));
    std::uint64_t& slot = slotOf(byId_, tag, [&](std::uint32_t p) { return keys_[p].id == id; });
    std::optional<std::uint32_t> earlier;
    if (slot != 0) {
        earlier = static_cast<std::uint32_t>(slot) - 1;
    } else {
        ++byId_.used;
        const auto it =
            std::lower_bound(ascending_.begin(), ascending_.end(), id,
                             [&](std::uint32_t p, std::int64_t key) { return keys_[p].id < key; });
        if (it != ascending_.end() && keys_[*it].id == id) earlier = *it;
    }
    slot = slotFor(tag, place);
    if (!earlier) return std::nullopt;
    replaced_[*earlier] = true;
    ++replacedRows_;
    return "Артикул id " + std::to_string(id) + " идва повече от веднъж: важи последният ред";
}

std::vector<Duplicates::Replaced> Duplicates::conflicts() {
    // Numbers, or barcodes, that rise from each final row to the next are all different: none of them
    // can be a conflict (catalogues usually come in the order of their numbers).
    bool numbersRise = true, barcodesRise = true;
    std::int64_t lastNum = 0;
    std::string_view lastBarcode;
    for (std::uint32_t place = 0; place < keys_.size(); ++place) {
        if (replaced_[place]) continue;
        const Keys& keys = keys_[place];
        if (keys.num > 0) {
            numbersRise = numbersRise && keys.num > lastNum;
            lastNum = keys.num;
        }
        if (!keys.barcode.empty()) {
            barcodesRise = barcodesRise && (lastBarcode.empty() || keys.barcode > lastBarcode);
            lastBarcode = keys.barcode;
        }
    }
    // The final rows from the last back: a row stays unless a row that stays holds one of its keys.
    PlaceTable byNum, byBarcode;
    if (!numbersRise) makeRoom(byNum, keys_.size());
    if (!barcodesRise) makeRoom(byBarcode, keys_.size());
    const std::hash<std::string_view> textHash;
    std::vector<Replaced> lost; // from the last back
    for (auto place = static_cast<std::uint32_t>(keys_.size());
         place-- > 0 && !(numbersRise && barcodesRise);) {
        if (replaced_[place]) continue;
        const Keys& keys = keys_[place];
        std::uint64_t* numSlot = nullptr;
        std::uint64_t* barcodeSlot = nullptr;
        std::uint32_t numTag = 0, barcodeTag = 0;
        std::optional<std::string> warning;
        const auto holder = [&](std::uint64_t slot) {
            return std::to_string(keys_[static_cast<std::uint32_t>(slot) - 1].id);
        };
        if (keys.num > 0 && !numbersRise) {
            numTag = tagOf(mixed(keys.num));
            numSlot = &slotOf(byNum, numTag, [&](std::uint32_t p) { return keys_[p].num == keys.num; });
            if (*numSlot != 0)
                warning = "Артикулите id " + std::to_string(keys.id) + " и id " + holder(*numSlot) +
                          " са с един номер " + std::to_string(keys.num) + ": важи по-късният (id " +
                          holder(*numSlot) + ")";
        }
        if (!warning && !keys.barcode.empty() && !barcodesRise) {
            barcodeTag = tagOf(textHash(keys.barcode));
            barcodeSlot = &slotOf(byBarcode, barcodeTag,
                                  [&](std::uint32_t p) { return keys_[p].barcode == keys.barcode; });
            if (*barcodeSlot != 0)
                warning = "Артикулите id " + std::to_string(keys.id) + " и id " + holder(*barcodeSlot) +
                          " са с един баркод " + std::string(keys.barcode) + ": важи по-късният (id " +
                          holder(*barcodeSlot) + ")";
        }
        if (warning) {
            lost.push_back({keys.id, std::move(*warning)});
            continue;
        }
        if (numSlot) {
            *numSlot = slotFor(numTag, place);
            ++byNum.used;
        }
        if (barcodeSlot) {
            *barcodeSlot = slotFor(barcodeTag, place);
            ++byBarcode.used;
        }
    }
    std::reverse(lost.begin(), lost.end());
    conflicted_ = static_cast<std::int64_t>(lost.size());
    return lost;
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

namespace {

struct KindText {
    const char* what;    // "Артикул"
    const char* refused; // "отхвърлен"
    const char* idKey;   // the key that names the row
};

KindText textOf(ListCheck::Kind kind) {
    switch (kind) {
    case ListCheck::Kind::items:
        return {"Артикул", "отхвърлен", "id"};
    case ListCheck::Kind::vendors:
        return {"Доставчик", "отхвърлен", "id"};
    case ListCheck::Kind::cashiers:
        return {"Касиер", "отхвърлен", "id"};
    case ListCheck::Kind::requests:
        return {"Заявка", "отхвърлена", "trans_num"};
    case ListCheck::Kind::messages:
        return {"Съобщение", "отхвърлено", "id"};
    }
    return {"Ред", "отхвърлен", "id"};
}

} // namespace

bool ListCheck::add(json& row) {
    if (kind_ == Kind::items) {
        if (!row.is_object()) return _refuse(row, "не е обект");
        Item item;
        const bool kept = add(ItemFields::of(row), item);
        // A blank barcode is no barcode.
        if (kept && !item.barcode)
            if (auto b = row.find("barcode"); b != row.end()) *b = nullptr;
        return kept;
    }
    ++line_;
    const KindText text = textOf(kind_);
    std::optional<std::string> problem;
    switch (kind_) {
    case Kind::items:
        break;
    case Kind::vendors:
        problem = checkVendor(row);
        break;
    case Kind::cashiers:
        problem = checkCashier(row);
        break;
    case Kind::requests:
        problem = checkRequest(row);
        break;
    case Kind::messages:
        problem = checkMessage(row);
        break;
    }
    if (problem) return _refused(member(row, text.idKey), *problem);
    ++accepted_;
    if (kind_ == Kind::requests || kind_ == Kind::messages) return true;
    const std::int64_t id = *whole(member(row, "id"), 1, kMaxId);
    for (const auto& r : seen_.addId(id, text.what)) {
        warnings_.push_back(r.warning);
        ++refused_;
    }
    if (kind_ == Kind::cashiers)
        if (auto w = seen_.sameCode(id, *codeText(member(row, "section")))) warnings_.push_back(*w);
    return true;
}

bool ListCheck::add(const ItemFields& row, Item& item) {
    ++line_;
    if (auto problem = checkItem(row, item)) return _refused(row[ItemFields::id], *problem);
    ++accepted_;
    if (auto w = seen_.addItem(item.id, item.num, item.barcode)) {
        warnings_.push_back(*w);
        ++refused_;
    }
    return true;
}

bool ListCheck::_refuse(const json& row, const std::string& problem) {
    ++line_;
    return _refused(member(row, textOf(kind_).idKey), problem);
}

bool ListCheck::_refused(const json& key, const std::string& problem) {
    const KindText text = textOf(kind_);
    ++refused_;
    const std::string shown = key.is_null() ? "без " + std::string(text.idKey)
                                            : std::string(text.idKey) + " " + json_limits::brief(key, 30);
    warnings_.push_back(std::string(text.what) + " на ред " + std::to_string(line_) + " (" + shown + ") е " +
                        text.refused + ": " + problem);
    return false;
}

std::vector<std::int64_t> ListCheck::finish() {
    std::vector<std::int64_t> dropped;
    if (kind_ != Kind::items) return dropped;
    for (auto& r : seen_.conflicts()) {
        warnings_.push_back(std::move(r.warning));
        dropped.push_back(r.id);
        ++refused_;
    }
    return dropped;
}

std::int64_t ListCheck::kept() const {
    // Each id counts once: a later row of it replaced the earlier.
    switch (kind_) {
    case Kind::items:
        return seen_.keptItems();
    case Kind::vendors:
    case Kind::cashiers:
        return seen_.keptIds();
    case Kind::requests:
    case Kind::messages:
        break;
    }
    return accepted_;
}

namespace {

Checked checkList(const json& list, ListCheck::Kind kind) {
    Checked out;
    if (!list.is_array()) return out;
    ListCheck check(kind);
    const bool byId = kind != ListCheck::Kind::requests && kind != ListCheck::Kind::messages;
    std::vector<json> kept;
    std::unordered_map<std::int64_t, std::size_t> lastOf; // id -> place of its last row in kept
    for (const json& original : list) {
        json row = original;
        if (!check.add(row)) continue;
        if (byId) lastOf[*whole(member(row, "id"), 1, kMaxId)] = kept.size();
        kept.push_back(std::move(row));
    }
    std::unordered_set<std::int64_t> dropped;
    for (std::int64_t id : check.finish())
        dropped.insert(id);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (byId) {
            const std::int64_t id = *whole(member(kept[i], "id"), 1, kMaxId);
            if (lastOf.at(id) != i || dropped.count(id)) continue;
        }
        out.rows.push_back(std::move(kept[i]));
    }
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

Checked requests(const json& list) {
    return checkList(list, ListCheck::Kind::requests);
}

Checked messages(const json& list) {
    return checkList(list, ListCheck::Kind::messages);
}

bool mayReplace(std::int64_t refused, std::int64_t kept, std::int64_t stored, std::int64_t minPercent) {
    if (refused <= 0) return true;
    if (kept <= 0) return false;
    // kept / stored < minPercent / 100, without a division.
    return kept * 100 >= stored * std::clamp<std::int64_t>(minPercent, 0, 100);
}

} // namespace tavrik::master_check
