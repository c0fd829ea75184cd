#pragma once
// The generated catalogue the benchmarks share: n items with three-word Bulgarian names, 10-digit
// barcodes on three items in four, a second price on every seventh, every tenth sold by weight, suppliers
// 1 and 2 on two items in three, every 97th blocked. The same seed gives the same catalogue every run.

#include <nlohmann/json.hpp>

#include <iterator>
#include <random>
#include <string>

namespace tavrik::bench {

using nlohmann::json;

inline const char* const kWords[] = {"хляб",    "бял",     "ръжен",   "пълнозърнест", "кифла",
                                     "баничка", "сирене",  "масло",   "козунак",      "питка",
                                     "багета",  "кроасан", "шоколад", "мак",          "сусам",
                                     "тиква",   "ябълка",  "мляко",   "брашно",       "точен"};

inline json catalogue(int n) {
    std::mt19937 rng(42);
    json items = json::array();
    for (int i = 1; i <= n; ++i) {
        std::string nm;
        for (int w = 0; w < 3; ++w) {
            if (w) nm += rng() % 3 == 0 ? "-" : " ";
            nm += kWords[rng() % std::size(kWords)];
        }
        items.push_back({{"id", i},
                         {"num", i},
                         {"nm", nm + " " + std::to_string(i)},
                         {"barcode", i % 4 == 0 ? json(nullptr) : json("380" + std::to_string(1000000 + i))},
                         {"price1", 0.5 + (i % 300) / 10.0},
                         {"price2", i % 7 == 0 ? 1.0 : 0.0},
                         {"tax_deal", "Б"},
                         {"quantity_digits", i % 10 == 0 ? 3 : 0},
                         {"max_quantity", 0},
                         {"vendor_id", i % 3},
                         {"blocked", i % 97 == 0 ? 1 : 0}});
    }
    return items;
}

inline json vendors() {
    return json::array({{{"id", 1}, {"nm", "Мелница"}}, {{"id", 2}, {"nm", "Мандра"}}});
}

} // namespace tavrik::bench
