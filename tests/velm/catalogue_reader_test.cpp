#include "velm/catalogue_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrik {
namespace {

using master_check::ItemFields;
using nlohmann::json;

// An item's fields as an object: each field given, as it was given.
json fieldsOf(const ItemFields& row) {
    json out = json::object();
    for (std::size_t k = 0; k < ItemFields::kCount; ++k) {
        const auto key = static_cast<ItemFields::Key>(k);
        out[std::string(ItemFields::nameOf(key))] = row[key];
    }
    return out;
}

struct Read {
    bool plain = false;
    std::vector<json> items;                         // fieldsOf each
    std::vector<std::optional<std::string>> checked; // the check of each item
    std::vector<json> vendors;
};

Read read(const std::string& text) {
    Read r;
    r.plain = catalogue_reader::read(
        text,
        [&](const ItemFields& row) {
            r.items.push_back(fieldsOf(row));
            Item item;
            r.checked.push_back(master_check::checkItem(row, item));
        },
        [&](json& row) { r.vendors.push_back(row); });
    return r;
}

TEST(CatalogueReader, HandsOverEveryElementAsTheWholeDocumentHasIt) {
    const std::string cases[] = {
        R"({"status":"ok","data":{"items":[{"id":1,"nm":"Хляб","price1":1.2,"num":18446744073709551615,
           "x":{"y":[1,{"z":[-2,null,true]}],"e":{}},"d":1,"d":2},{"id":2,"a":[]}],
           "vendors":[{"id":5,"nm":"М"}]}})",
        // The payload before the status, other keys around, no suppliers at all.
        R"({"data":{"other":[{"items":1}],"items":[{"id":3}],"n":{"vendors":7}},"message":{"data":1},
           "status":"ok"})",
        R"({"status":"ok","data":{"vendors":null,"items":[]}})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const json whole = json::parse(text);
        const Read r = read(text);
        EXPECT_TRUE(r.plain);
        const json& items = whole["data"]["items"];
        ASSERT_EQ(r.items.size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const json kept = fieldsOf(ItemFields::of(items[i]));
            EXPECT_EQ(r.items[i], kept);
            // The same kinds of number, not only equal values.
            EXPECT_EQ(r.items[i].dump(), kept.dump());
        }
        const json& vendors = whole["data"].value("vendors", json());
        ASSERT_EQ(r.vendors.size(), vendors.is_array() ? vendors.size() : 0u);
        for (std::size_t i = 0; i < r.vendors.size(); ++i)
            EXPECT_EQ(r.vendors[i], vendors[i]);
    }
}

// Each item's fields are bound as they are parsed, into fields reused from item to item: every value as
// the item's document has it (a later key replaces an earlier, a structure is kept whole, keys inside
// other values name no field, a field an item leaves out is null even when the item before had it), and
// so every check gives the same answer as on the document.
TEST(CatalogueReader, AnItemsFieldsAreTheDocumentsOwn) {
    const std::string items[] = {
        R"({"id":1,"num":2,"nm":"Хляб","barcode":"380","price1":1.25,"price2":"0.5","tax_deal":"Б",
            "quantity_digits":3,"max_quantity":25.0,"vendor_id":4,"blocked":0})",
        R"({"id":2})",
        R"({"id":-3,"num":18446744073709551615,"nm":7,"barcode":380,"price1":-1,"blocked":true})",
        R"({"id":"4","nm":null,"price1":"1e999","quantity_digits":1.0,"tax_deal":""})",
        R"({"id":5,"nm":"а","nm":"б","price1":1,"price1":"x"})",
        R"({"id":6,"nm":{"x":[1,{"nm":"скрит","id":9}]},"tax_deal":[1,"Б"],"barcode":{}})",
        R"({"id":7,"nm":{"x":1},"nm":"след обекта","barcode":[],"barcode":" "})",
        R"({"id":8,"nm":"преди обекта","nm":{"x":1},"tax_deal":{"id":99,"nm":"в"}})",
        R"({"x":{"id":10,"nm":"чужд"},"nm":"без id","y":[{"num":1}],"z":"id"})",
        R"({"id":11,"nm":"a\u0000b","tax_deal":"Бб","max_quantity":"1e3","vendor_id":false})",
        R"({})",
        R"({"id":12,"nm":"последен","barcode":"3800000000001","price2":0})",
    };
    std::string text = R"({"status":"ok","data":{"items":[)";
    for (const std::string& item : items)
        text += item + (&item == &items[std::size(items) - 1] ? "" : ",");
    text += "]}}";
    const Read r = read(text);
    ASSERT_TRUE(r.plain);
    ASSERT_EQ(r.items.size(), std::size(items));
    for (std::size_t i = 0; i < std::size(items); ++i) {
        SCOPED_TRACE(items[i]);
        json document = json::parse(items[i]);
        EXPECT_EQ(r.items[i].dump(), fieldsOf(ItemFields::of(document)).dump());
        EXPECT_EQ(r.checked[i], master_check::checkItem(document));
    }
    EXPECT_FALSE(r.checked[0]) << *r.checked[0];
    EXPECT_TRUE(r.checked[5]);
}

TEST(CatalogueReader, AnyOtherFormIsLeftToTheWholeDocument) {
    std::string deep = R"({"status":"ok","data":{"items":[{"id":1,"x":)";
    for (int i = 0; i < 70; ++i)
        deep += "[";
    for (int i = 0; i < 70; ++i)
        deep += "]";
    deep += "}]}}";
    const std::string cases[] = {
        R"({"status":"error","data":{"items":[]}})",
        R"({"data":{"items":[]}})",
        R"({"status":"ok","status":"ok","data":{"items":[]}})",
        R"({"status":{"v":"ok"},"data":{"items":[]}})",
        R"({"status":"ok","data":{"items":[{"id":1},2]}})",
        R"({"status":"ok","data":{"items":[[]]}})",
        R"({"status":"ok","data":{"vendors":[]}})",
        R"({"status":"ok","data":{"items":{}}})",
        R"({"status":"ok","data":{"items":[],"items":[]}})",
        R"({"status":"ok","data":{"items":[]},"data":{"items":[]}})",
        R"({"status":"ok","data":{"items":[],"vendors":"x"}})",
        R"({"status":"ok","data":{"items":[],"vendors":[1]}})",
        R"({"status":"ok","data":[]})",
        R"({"status":"ok","data":null})",
        R"([{"status":"ok","data":{"items":[]}}])",
        R"({"status":"ok","data":{"items":[{"id":1}]})",
        R"({"status":"ok","data":{"items":[]}} x)",
        "",
        deep,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read(text).plain);
    }
}

} // namespace
} // namespace tavrik
