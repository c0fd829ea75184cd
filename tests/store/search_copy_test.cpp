// The item search's copy of the catalogue is built once per catalogue, and never on the cashier's thread
// while a new catalogue is on its way: writing the new one beside the stored one keeps the copy current,
// and from the swap until the new copy is ready a search goes on with the old copy.

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tavrik {
namespace {

using nlohmann::json;
using SearchCopyTest = test::StoreTest;

json items(const std::string& name, std::int64_t from, std::int64_t count) {
    json out = json::array();
    for (std::int64_t id = from; id < from + count; ++id)
        out.push_back({{"id", id}, {"num", id}, {"nm", name + " " + std::to_string(id)}, {"price1", 1.5}});
    return out;
}

std::size_t found(Db& db, const std::string& query) {
    return db.searchItems(query, false).size();
}

TEST_F(SearchCopyTest, WritingANewCatalogueKeepsTheCurrentCopy) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    EXPECT_EQ(found(*db, "стар"), 3u);
    const std::uint64_t built = db->_searchCopiesBuilt();

    // Several parts of the new catalogue go in on the store's second connection; searches meanwhile
    // answer from the copy of the stored catalogue without building one.
    auto next = db->newCatalogue();
    for (const json& row : items("Нов хляб", 100, 2500))
        next->put(row);
    EXPECT_EQ(found(*db, "стар"), 3u);
    EXPECT_EQ(found(*db, "нов"), 0u);
    EXPECT_EQ(db->_searchCopiesBuilt(), built);

    // The commit builds the new copy; the searches after it use that one.
    next->commit(json::array());
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1);
    EXPECT_EQ(found(*db, "стар"), 0u);
    EXPECT_EQ(found(*db, "нов"), 40u);
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1);
}

TEST_F(SearchCopyTest, ASearchDuringTheSwapGoesOnWithTheOldCopy) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    EXPECT_EQ(found(*db, "стар"), 3u);
    const std::uint64_t built = db->_searchCopiesBuilt();

    // A search from another thread (the cashier's) right after the swap, before the new copy exists. It
    // must answer without waiting for that copy: a search that waited would still be waiting when the
    // bound below runs out, as the commit goes on only after this call returns.
    std::packaged_task<std::size_t()> search([&] { return found(*db, "стар"); });
    std::future<std::size_t> answer = search.get_future();
    std::thread cashier;
    std::future_status status = std::future_status::deferred;
    std::uint64_t builtMeanwhile = 0;
    db->_afterSwap = [&] {
        cashier = std::thread(std::move(search));
        status = answer.wait_for(std::chrono::seconds(30));
        builtMeanwhile = db->_searchCopiesBuilt();
    };
    db->replaceItems(items("Нов хляб", 100, 5), json::array());
    db->_afterSwap = nullptr;
    cashier.join();

    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_EQ(answer.get(), 3u); // the old catalogue's items, from the old copy
    EXPECT_EQ(builtMeanwhile, built);
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1);
    EXPECT_EQ(found(*db, "нов"), 5u);
}

TEST_F(SearchCopyTest, ASearchRightAfterAPartOfANewCatalogueCommittedBuildsNoCopy) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    EXPECT_EQ(found(*db, "стар"), 3u);
    const std::uint64_t built = db->_searchCopiesBuilt();

    // The cashier searches from another thread right when a part of the new catalogue has committed on
    // the second connection, which moved the data version. A search that took that for another
    // program's change would build a copy, and wait for the second connection the writer still holds.
    std::optional<std::future_status> status;
    std::size_t answer = 0;
    std::uint64_t builtMeanwhile = 0;
    std::thread cashier;
    db->_afterSecondWrite = [&] {
        if (status) return;
        std::packaged_task<std::size_t()> search([&] { return found(*db, "стар"); });
        std::future<std::size_t> result = search.get_future();
        cashier = std::thread(std::move(search));
        status = result.wait_for(std::chrono::seconds(5));
        builtMeanwhile = db->_searchCopiesBuilt();
        if (*status == std::future_status::ready) answer = result.get();
    };
    auto next = db->newCatalogue();
    for (const json& row : items("Нов хляб", 100, 2500))
        next->put(row);
    next->commit(json::array());
    db->_afterSecondWrite = nullptr;
    cashier.join(); // a search that waited goes on once the writer let the second connection go

    ASSERT_TRUE(status);
    EXPECT_EQ(*status, std::future_status::ready);
    EXPECT_EQ(answer, 3u);
    EXPECT_EQ(builtMeanwhile, built);
    EXPECT_EQ(found(*db, "нов"), 40u);
}

// A new catalogue expected to be the stored one makes no search copy of its items as they come; when it
// differs after all, its copy is read from the store at the commit, and the searches follow it.
TEST_F(SearchCopyTest, ACatalogueExpectedUnchangedThatChangedStillGetsItsCopy) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    EXPECT_EQ(found(*db, "стар"), 3u);
    const std::uint64_t built = db->_searchCopiesBuilt();
    auto next = db->newCatalogue(true);
    for (std::int64_t id = 1; id <= 4; ++id) {
        Item item;
        item.id = id;
        item.num = id;
        item.nm = "Нов хляб " + std::to_string(id);
        next->put(item);
    }
    next->commit(std::vector<Params>{});
    EXPECT_EQ(found(*db, "стар"), 0u);
    EXPECT_EQ(found(*db, "нов"), 4u);
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1);
}

} // namespace
} // namespace tavrik
