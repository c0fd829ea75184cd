/*
 * Builds the JSON data of a simulated head office. demoState expands a table of product groups
 * into items, then adds vendors, cashiers, requests and messages that refer to them by id or by
 * position in the item list. largeCatalogue makes only an item array, of any length, computed from
 * the index so that the same arguments give the same list. Both take barcodes from ean13 and round
 * prices with cents.
 */
#include "demo.h"

#include "head_office.h"

#include <cmath>
#include <string>
#include <vector>

namespace velmsim {

namespace {

using nlohmann::json;

// Prices are sums of steps in binary floating point; rounding removes the tails they leave.
double cents(double x) {
    return std::round(x * 100) / 100;
}

// One row of the table, giving an item for every pair of name and variant. The price is basePrice
// + name index * nameStep + variant index * variantStep.
struct Group {
    std::vector<const char*> names;
    std::vector<const char*> variants; // appended to the name ("" = none)
    double basePrice;                  // first name, first variant
    double nameStep;                   // added per name
    double variantStep;                // added per variant
    int vendorCycle;                   // vendor ids cycle 0..vendorCycle (0 = none); -1 = always 0
    int fixedVendor;                   // used when vendorCycle is 0
    bool weighed;                      // sold by the kilogram (three quantity decimals)
    const char* taxDeal;
};

// The order is part of the data: ids, item numbers, barcodes, the withdrawn items and the request
// rows all follow from an item's position. The groups start at 0, 44, 66, 144, 180, 198 and 222,
// giving 224 items; a name or variant added in the middle shifts everything after it.
std::vector<Group> groups() {
    return {
        {{"Хляб Добруджа", "Хляб пълнозърнест", "Хляб ръжен", "Хляб типов", "Хляб бял", "Хляб с лимец",
          "Хляб с маслини", "Хляб със семена", "Хляб Здраве", "Хляб царевичен", "Хляб без глутен"},
         {"400 г", "500 г", "650 г", "нарязан 800 г"},
         1.10,
         0.12,
         0.35,
         0,
         1,
         false,
         "Б"},
        {{"Питка", "Багета", "Франзела", "Чабата", "Симит", "Земел", "Погача", "Питка с чесън",
          "Хлебчета за хамбургер 4 бр.", "Хляб за тост", "Гризини"},
         {"класик", "пълнозърнест"},
         0.60,
         0.15,
         0.20,
         -1,
         0,
         false,
         "Б"},
        {{"Баница със сирене",
          "Баница с праз",
          "Баница със спанак",
          "Баница с тиква",
          "Кроасан с шоколад",
          "Кроасан с масло",
          "Кроасан с ванилия",
          "Кифла с мармалад",
          "Кифла с локум",
          "Милинки",
          "Солени пръчици",
          "Пица парче",
          "Пирожка с кренвирш",
          "Пирожка с кашкавал",
          "Мекица",
          "Поничка с шоколад",
          "Поничка с ягода",
          "Бухта",
          "Тутманик",
          "Саралия",
          "Щрудел с ябълки",
          "Щрудел с вишни",
          "Наполеонка",
          "Козунак",
          "Козунак с орехи",
          "Козуначена плитка"},
         {"малка", "голяма", "порция"},
         0.90,
         0.08,
         0.60,
         -1,
         0,
         false,
         "Б"},
        {{"Торта Гараш", "Торта Шварцвалд", "Торта Бисквитена", "Еклер", "Еклер с карамел",
          "Торта Маскарпоне", "Паста Тиролска", "Паста Червена шапчица", "Баклава", "Тулумба", "Кадаиф",
          "Ореховки", "Меденки", "Макарони", "Мъфин с боровинки", "Мъфин шоколадов", "Чийзкейк", "Тирамису"},
         {"парче", "кутия"},
         2.20,
         0.15,
         9.50,
         0,
         2,
         false,
         "Б"},
        {{"Баница със сирене (на кг)", "Сладки асорти", "Бисквити с масло", "Курабии", "Целувки",
          "Солени бисквити", "Халва тахан", "Локум", "Бонбони асорти", "Сирене краве", "Кашкавал Витоша",
          "Маслини Каламата", "Ядки микс", "Орехи", "Стафиди", "Сусам", "Брашно тип 500", "Захар"},
         {""},
         8.90,
         0.55,
         0,
         3,
         0,
         true,
         "Б"},
        {{"Боза", "Айрян", "Кисело мляко", "Прясно мляко", "Вода минерална", "Кафе еспресо", "Кафе лате",
          "Капучино", "Чай билков", "Сок портокал", "Сок ябълка", "Лимонада"},
         {"малка", "голяма"},
         0.80,
         0.10,
         0.70,
         0,
         3,
         false,
         "Б"},
        {{"Торбичка хартиена", "Торбичка за хляб"}, {""}, 0.10, 0.05, 0, -1, 0, false, "А"},
    };
}

} // namespace

// Appends the check digit to twelve decimal digits, which are not verified. Digits weigh 1 and 3
// in turn from the left, and the check digit brings the sum to a multiple of ten. For
// "380100003737" the sum is 78, so 2 is added; the outer % 10 turns a 10 into 0 when the sum is
// already a multiple.
std::string ean13(const std::string& twelve) {
    int sum = 0;
    for (std::size_t i = 0; i < twelve.size(); ++i)
        sum += (twelve[i] - '0') * (i % 2 == 0 ? 1 : 3);
    return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
}

json demoState() {
    json items = json::array();
    int index = 0;
    for (const Group& g : groups()) {
        for (std::size_t n = 0; n < g.names.size(); ++n) {
            // index is not reset between names or groups, so it always equals the item's position
            // in the array.
            for (std::size_t v = 0; v < g.variants.size(); ++v, ++index) {
                std::string name = g.names[n];
                if (*g.variants[v]) name += std::string(" ") + g.variants[v];
                const int num = 101 + index;
                json item;
                item["id"] = 5000 + index;
                item["num"] = num;
                item["nm"] = name;
                // Goods sold by weight mostly carry no barcode; they are sold by item number.
                if (!g.weighed || n % 3 == 0) {
                    // The item number makes the code distinct: 101 * 37 = 3737 gives "100003737",
                    // which with "380" in front makes the twelve digits ean13 needs. In the
                    // weighed group every third name gets a code, 6 of 18.
                    std::string digits = std::to_string(100000000 + num * 37);
                    item["barcode"] = ean13("380" + digits.substr(digits.size() - 9));
                }
                // Index 5 is the second name in its second variant: 1.10 + 0.12 + 0.35 = 1.57.
                const double price = cents(g.basePrice + g.nameStep * static_cast<double>(n) +
                                           g.variantStep * static_cast<double>(v));
                // Index 3 costs 1.10 + 3 * 0.35 = 2.15; since 3 % 7 is 3, its price2 becomes 2.15
                // * 0.85, rounded to 1.83.
                item["price1"] = price;
                // Every seventh item has a staff price; one has a second price equal to the first.
                if (index % 7 == 3)
                    item["price2"] = cents(price * 0.85);
                else if (index == 12)
                    item["price2"] = price;
                else
                    item["price2"] = 0;
                item["tax_deal"] = g.taxDeal;
                item["quantity_digits"] = g.weighed ? 3 : 0;
                item["max_quantity"] = g.weighed ? 25.0 : 200;
                // -1 has to be tested before the modulo, where it would make the divisor zero.
                // With a cycle of 3 the names get vendors 0, 1, 2, 3, 0 and so on; all variants of
                // a name share one vendor.
                int vendor = g.vendorCycle == -1  ? 0
                             : g.vendorCycle == 0 ? g.fixedVendor
                                                  : static_cast<int>(n % (g.vendorCycle + 1));
                item["vendor_id"] = vendor;
                item["blocked"] = 0;
                items.push_back(std::move(item));
            }
        }
    }
    // Withdrawn from sale.
    items[3]["blocked"] = 1;                // Хляб Добруджа нарязан 800 г
    // Counted from the end: the last group holds two items, so the third from the end is the last
    // one of the group before it. Items added to the last group, or a group after it, would move
    // this to another product.
    items[items.size() - 3]["blocked"] = 1; // Лимонада голяма

    // These ids must cover the vendor ids used in groups(), 1 to 3; 0 has no record here.
    json vendors = json::array({
        {{"id", 1}, {"nm", "Мелница Добруджа ООД"}},
        {{"id", 2}, {"nm", "Сладкарница Роза ЕООД"}},
        {{"id", 3}, {"nm", "Млечни продукти Родопа АД"}},
    });

    // The section values are strings, so "0707" keeps its leading zero.
    json cashiers = json::array({
        {{"id", 1},
         {"user", "mivanova"},
         {"first_name", "Мария"},
         {"last_name", "Иванова"},
         {"full_name", "Мария Иванова"},
         {"section", "1234"}},
        {{"id", 2},
         {"user", "gpetrov"},
         {"first_name", "Георги"},
         {"last_name", "Петров"},
         {"full_name", "Георги Петров"},
         {"section", "4321"}},
        {{"id", 3},
         {"user", "edimitrova"},
         {"first_name", "Елена"},
         {"last_name", "Димитрова"},
         {"full_name", "Елена Димитрова"},
         {"section", "0707"}},
    });

    // Makes a request row from an item already in the list, so it can only be used once items is
    // filled. Net amounts are the gross ones divided by 1.2, whatever the item's tax_deal, and the
    // VAT is the remainder, so the two add up to the gross. Item 1 at 1.45 for 40 pieces: total
    // 58.00, net 48.333, VAT 9.667. The net total comes from the gross total, not from 40 times
    // the rounded 1.208, which would give 48.32.
    auto requestRow = [&](std::size_t itemIndex, double qty) {
        const json& item = items[itemIndex];
        double price = item["price1"].get<double>();
        double net = std::round(price / 1.2 * 1000) / 1000;
        double total = cents(price * qty);
        double totalNet = std::round(total / 1.2 * 1000) / 1000;
        return json{{"barcode", item.value("barcode", "")},
                    {"quantity", qty},
                    {"single_price_with_vat", price},
                    {"total_price_with_vat", total},
                    {"single_price", net},
                    {"single_vat", std::round((price - net) * 1000) / 1000},
                    {"total_price", totalNet},
                    {"total_vat", std::round((total - totalNet) * 1000) / 1000}};
    };
    // Read once, so all requests and messages carry the same time.
    const std::string createdon = nowText();
    // Each trans_num is built from the request's for_date, cash_id and curs, which keeps the four
    // distinct. Rows name items by position: 1, 2, 5, 9 and 10 are loaves, 44 is the first item of
    // the second group, 66 and 70 belong to the third. All of them are sold by the piece and so
    // have a barcode.
    json requests = json::array({
        {{"cash_id", "1"},
         {"trans_num", "ZR-" + today(1) + "-1-1"},
         {"for_date", today(1)},
         {"curs", 1},
         {"deleted", 0},
         {"created_from", 2},
         {"createdon", createdon},
         {"rows",
          json::array({requestRow(1, 40), requestRow(5, 25), requestRow(10, 12), requestRow(44, 30)})}},
        {{"cash_id", "1"},
         {"trans_num", "ZR-" + today(1) + "-1-2"},
         {"for_date", today(1)},
         {"curs", 2},
         {"deleted", 0},
         {"created_from", 2},
         {"createdon", createdon},
         {"rows", json::array({requestRow(1, 20), requestRow(66, 48), requestRow(70, 24)})}},
        {{"cash_id", "1"},
         {"trans_num", "ZR-" + today(2) + "-1-1"},
         {"for_date", today(2)},
         {"curs", 1},
         {"deleted", 0},
         {"created_from", 2},
         {"createdon", createdon},
         {"rows", json::array({requestRow(2, 30), requestRow(9, 10)})}},
        {{"cash_id", "2"},
         {"trans_num", "ZR-" + today(1) + "-2-1"},
         {"for_date", today(1)},
         {"curs", 1},
         {"deleted", 0},
         {"created_from", 2},
         {"createdon", createdon},
         {"rows", json::array({requestRow(1, 15)})}},
    });

    // The ids run on across both cashes instead of starting again for each.
    json messages = json::array({
        {{"cash_id", "1"},
         {"id", 501},
         {"message", "От утре първият курс пристига в 6:30."},
         {"createdon", createdon},
         {"created_from", 2},
         {"user", "Стела Маринова"}},
        {{"cash_id", "1"},
         {"id", 502},
         {"message", "Моля, пребройте остатъците от козунаци до 20 ч. и ги въведете като остатък."},
         {"createdon", createdon},
         {"created_from", 2},
         {"user", "Стела Маринова"}},
        {{"cash_id", "1"},
         {"id", 503},
         {"message", "Нова цена на Хляб Добруджа от понеделник."},
         {"createdon", createdon},
         {"created_from", 3},
         {"user", "Централа"}},
        {{"cash_id", "2"},
         {"id", 504},
         {"message", "Ревизия в събота от 8 ч."},
         {"createdon", createdon},
         {"created_from", 3},
         {"user", "Централа"}},
    });

    // The cashes listed are the ones the requests and messages are addressed to. The state starts
    // with nothing received and next_id at 1.
    return json{{"cashes", json::array({"1", "2"})},
                {"vendors", vendors},
                {"items", items},
                {"cashiers", cashiers},
                {"requests", requests},
                {"messages", messages},
                {"requests_form", "array"},
                {"empty_as_null", false},
                {"received", json::array()},
                {"next_id", 1}};
}

// Returns the bare item array, not a whole state like demoState. A count of 0 gives an empty
// array.
json largeCatalogue(std::size_t count, std::size_t vendors) {
    static const char* const words[] = {"Хляб",    "Баница", "Кифла",    "Кроасан", "Питка",  "Сладки",
                                        "Козунак", "Торта",  "Бисквити", "Багета",  "Мекица", "Симит"};
    static const char* const kinds[] = {"класик",    "пълнозърнест", "с маслини", "със сирене",
                                        "с шоколад", "с мармалад",   "с орехи",   "без глутен"};
    json items = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const bool weighed = i % 10 == 9;
        json item;
        item["id"] = i + 1;
        item["num"] = i + 1;
        // The first word changes with every item and the second after every 12, so a pair returns
        // after 96 items; the number keeps the names distinct. For i = 13 this gives "Баница
        // пълнозърнест №14".
        item["nm"] = std::string(words[i % 12]) + " " + kinds[(i / 12) % 8] + " №" + std::to_string(i + 1);
        if (!weighed) {
            // Ten digits after "38" make the twelve ean13 needs; i = 0 gives "381000000000" and
            // the check digit 2. Weighed items, every tenth, get no barcode.
            std::string digits = std::to_string(1000000000ULL + i);
            item["barcode"] = ean13("38" + digits.substr(digits.size() - 10));
        }
        // Prices run from 0.50 to 20.48 in steps of 0.01 and start again after 1999 items.
        item["price1"] = cents(0.5 + static_cast<double>(i % 1999) * 0.01);
        // Lower than price1 wherever it is set: i = 13 has 0.63 and 0.50.
        item["price2"] = i % 13 == 0 ? cents(0.4 + static_cast<double>(i % 1999) * 0.008) : 0.0;
        item["tax_deal"] = i % 50 == 0 ? "А" : "Б";
        item["quantity_digits"] = weighed ? 3 : 0;
        item["max_quantity"] = weighed ? 25.0 : 200.0;
        // One item in every vendors + 1 has vendor 0: with 3 vendors the ids go 0, 1, 2, 3, 0.
        item["vendor_id"] = vendors == 0 ? 0 : static_cast<int>(i % (vendors + 1));
        // The first blocked item is at index 996, so a shorter catalogue has none.
        item["blocked"] = i % 997 == 996 ? 1 : 0;
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace velmsim
