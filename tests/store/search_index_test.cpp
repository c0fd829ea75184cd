// The item search answers from sorted views of its copy instead of ranking every item. Its answers
// must be exactly those of ranking the whole unblocked catalogue: checked here against a plain ranking
// written from the rules, over a catalogue made to collide (repeated numbers and names, barcodes that
// begin like numbers, words after hyphens and dots, suppliers on some items only).

#include "base/text.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tavrik {
namespace {

using nlohmann::json;

const char* const kWords[] = {"Хляб",  "хлебче", "бял", "Ръжен",  "кифла",  "мак",   "кроасан",
                              "Мляко", "1",      "12",  "сирене", "ябълка", "зелен", "хл"};

struct Plain {
    std::int64_t id, num;
    std::string nm;
    std::optional<std::string> barcode;
    std::int64_t vendor;
    bool blocked;
};

bool isSep(char c) {
    return c == ' ' || c == '\t' || c == '.' || c == ',' || c == '-';
}

// The ranking as the rules give it, over every item.
std::vector<std::int64_t> plainSearch(const std::vector<Plain>& items, const std::string& query,
                                      bool vendorOnly) {
    const std::string q = lowerUtf8(trim(query));
    if (q.empty()) return {};
    struct Hit {
        int rank;
        std::int64_t num, id;
    };
    std::vector<Hit> hits;
    for (const Plain& it : items) {
        if (it.blocked || (vendorOnly && it.vendor <= 0)) continue;
        const std::string numText = std::to_string(it.num);
        const std::string code = it.barcode ? *it.barcode : numText;
        const std::string name = lowerUtf8(it.nm);
        auto starts = [&](const std::string& s) {
            return s.compare(0, q.size(), q) == 0 && s.size() >= q.size();
        };
        int rank = -1;
        if (numText == q || code == q)
            rank = 0;
        else if (starts(numText) || starts(code))
            rank = 1;
        else if (starts(name))
            rank = 2;
        else {
            for (std::size_t i = 0; i < name.size() && rank < 0; ++i)
                if ((i == 0 || isSep(name[i - 1])) && !isSep(name[i]) && name.compare(i, q.size(), q) == 0 &&
                    name.size() - i >= q.size())
                    rank = 3;
            if (rank < 0 && name.find(q) != std::string::npos) rank = 4;
        }
        if (rank >= 0) hits.push_back({rank, it.num, it.id});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.num != b.num ? a.num < b.num : a.id < b.id;
    });
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < hits.size() && i < 40; ++i)
        ids.push_back(hits[i].id);
    return ids;
}

class SearchIndexTest : public test::StoreTest {};

TEST_F(SearchIndexTest, AnswersAsRankingEveryItem) {
    std::mt19937 rng(7);
    std::vector<Plain> items;
    json list = json::array();
    for (int id = 1; id <= 3000; ++id) {
        Plain p{id,           static_cast<std::int64_t>(rng() % 1500), "",
                std::nullopt, static_cast<std::int64_t>(rng() % 3),    rng() % 29 == 0};
        // Some names begin with a separator, a few hold no word at all.
        const int words = rng() % 97 == 0 ? 0 : 1 + static_cast<int>(rng() % 4);
        for (int w = 0; w < words; ++w) {
            if (w || rng() % 13 == 0) p.nm += " -.,"[rng() % 4];
            p.nm += kWords[rng() % std::size(kWords)];
        }
        if (words == 0 && rng() % 2) p.nm = "-.";
        if (rng() % 3) p.barcode = std::to_string(rng() % 2 ? 12 : 380) + std::to_string(rng() % 100000);
        items.push_back(p);
        list.push_back({{"id", p.id},
                        {"num", p.num},
                        {"nm", p.nm},
                        {"barcode", p.barcode ? json(*p.barcode) : json()},
                        {"vendor_id", p.vendor},
                        {"blocked", p.blocked ? 1 : 0}});
    }
    db->replaceItems(list, json::array());

    std::vector<std::string> queries = {
        "1",    "12",   "123",   "0",  "хл",           "Хляб", "ХЛЯБ ", "ляб",     "б", "мак",
        "к м",  "-",    "бял-м", "зз", "380",          "3801", "12 ",   " а",      "р", "1 хл",
        "лко.", "хлеб", "кра",   "е",  "ябълка зелен", ".м",   "-х",    "примамка"};
    for (int i = 0; i < 40; ++i) { // pieces of real names, of every length
        const std::string& nm = items[rng() % items.size()].nm;
        const std::string lower = lowerUtf8(nm);
        std::size_t from = rng() % lower.size(), len = 1 + rng() % 8;
        while (from > 0 && (static_cast<unsigned char>(lower[from]) & 0xC0) == 0x80)
            --from;
        std::size_t to = std::min(lower.size(), from + len);
        while (to < lower.size() && (static_cast<unsigned char>(lower[to]) & 0xC0) == 0x80)
            ++to;
        queries.push_back(lower.substr(from, to - from));
    }
    const auto sameAnswers = [&] {
        for (const std::string& q : queries)
            for (bool vendorOnly : {false, true}) {
                std::vector<std::int64_t> got;
                for (const Item& it : db->searchItems(q, vendorOnly))
                    got.push_back(it.id);
                EXPECT_EQ(got, plainSearch(items, q, vendorOnly))
                    << "\"" << q << "\" vendorOnly " << vendorOnly;
            }
    };
    sameAnswers();

    // After a change of the catalogue the answers follow it.
    items[0].nm = "Уникален артикул";
    list[0]["nm"] = items[0].nm;
    db->replaceItems(list, json::array());
    EXPECT_EQ(plainSearch(items, "уникален", false), std::vector<std::int64_t>{1});
    ASSERT_EQ(db->searchItems("уникален", false).size(), 1u);
    EXPECT_EQ(db->searchItems("уникален", false)[0].id, 1);

    // A changed catalogue written item by item as a pull writes it, its copy made from the items as they
    // came: in no order, some ids first given otherwise (blocked, or under another name and number) and
    // given again, some given and dropped, some dropped before they are given.
    items[1].nm = "Друг артикул";
    items[2].blocked = !items[2].blocked;
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    auto next = db->newCatalogue();
    for (std::size_t i : order) {
        const Plain& p = items[i];
        Item it;
        it.id = p.id;
        it.num = p.num;
        it.nm = p.nm;
        it.barcode = p.barcode;
        it.vendorId = p.vendor;
        it.blocked = p.blocked;
        if (rng() % 5 == 0) {
            Item decoy = it;
            decoy.nm = "Примамка";
            decoy.num = static_cast<std::int64_t>(rng() % 1500);
            decoy.blocked = rng() % 2;
            next->put(decoy);
        }
        if (rng() % 11 == 0) next->drop(it.id);
        next->put(it);
        if (rng() % 7 == 0) {
            Item gone = it;
            gone.id += 100000;
            next->put(gone);
            next->drop(gone.id);
        }
    }
    const std::uint64_t built = db->_searchCopiesBuilt();
    next->commit(std::vector<Params>{});
    EXPECT_EQ(db->count(Table::items), static_cast<std::int64_t>(items.size()));
    queries.push_back("друг");
    sameAnswers();
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1) << "the copy made at the commit serves the searches";
}

} // namespace
} // namespace tavrik
