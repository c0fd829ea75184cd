#include "velm/catalogue_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrik {
namespace {

using nlohmann::json;

struct Read {
    bool plain = false;
    std::vector<json> items;
    std::vector<json> vendors;
};

Read read(const std::string& text) {
    Read r;
    r.plain = catalogue_reader::read(
        text, [&](json& row) { r.items.push_back(row); }, [&](json& row) { r.vendors.push_back(row); });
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
            EXPECT_EQ(r.items[i], items[i]);
            // The same kinds of number, not only equal values.
            EXPECT_EQ(r.items[i].dump(), items[i].dump());
        }
        const json& vendors = whole["data"].value("vendors", json());
        ASSERT_EQ(r.vendors.size(), vendors.is_array() ? vendors.size() : 0u);
        for (std::size_t i = 0; i < r.vendors.size(); ++i)
            EXPECT_EQ(r.vendors[i], vendors[i]);
    }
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
