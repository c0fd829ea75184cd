// The item search's copy of the catalogue is built once per catalogue, and never on the cashier's thread
// while a new catalogue is on its way: writing the new one beside the stored one keeps the copy current,
// and from the swap until the new copy is ready a search goes on with the old copy.

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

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

// The lookups a cashier waits for read the store as last committed: a write transaction of another
// thread (a pull's swap, a push's marks, a Z report, each with its sync to the disk) does not hold
// them up, and the writing thread itself sees what it wrote.
TEST_F(SearchCopyTest, LookupsDoNotWaitForAWriteOfAnotherThread) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    EXPECT_EQ(found(*db, "стар"), 3u);

    std::promise<void> written;
    std::promise<void> release;
    std::optional<Item> seenByWriter;
    std::thread writer([&] {
        db->transaction([&] {
            db->addServiceSum(7, 10, 10);
            db->log("записът е започнат");
            seenByWriter = db->findItem("2");
            written.set_value();
            release.get_future().wait();
        });
    });
    written.get_future().wait();

    // From another thread while the transaction holds the store: each lookup must answer before the
    // writer lets go, which happens only after these checks.
    std::packaged_task<std::tuple<std::optional<Item>, std::optional<Item>, std::size_t>()> lookups(
        [&] { return std::make_tuple(db->findItem("3"), db->itemById(1), found(*db, "хляб")); });
    auto answer = lookups.get_future();
    std::thread cashier(std::move(lookups));
    const auto status = answer.wait_for(std::chrono::seconds(30));
    release.set_value();
    writer.join();
    cashier.join();

    ASSERT_EQ(status, std::future_status::ready);
    const auto [byCode, byId, searched] = answer.get();
    ASSERT_TRUE(byCode);
    EXPECT_EQ(byCode->nm, "Стар хляб 3");
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->nm, "Стар хляб 1");
    EXPECT_EQ(searched, 3u);
    ASSERT_TRUE(seenByWriter);
    EXPECT_EQ(seenByWriter->num, 2);
}

// Inside its own transaction a thread reads what the transaction wrote; other threads see it only
// once it is committed.
TEST_F(SearchCopyTest, AnItemWrittenInATransactionIsFoundThereAndElsewhereOnlyAfterTheCommit) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    std::optional<Item> inside;
    std::packaged_task<std::optional<Item>()> lookup([&] { return db->findItem("101"); });
    auto outside = lookup.get_future();
    std::thread other;
    std::future_status status = std::future_status::deferred;
    db->transaction([&] {
        db->replaceItems(items("Нов хляб", 100, 2), json::array());
        inside = db->findItem("101");
        other = std::thread(std::move(lookup));
        status = outside.wait_for(std::chrono::seconds(30));
    });
    other.join();
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->nm, "Нов хляб 101");
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_FALSE(outside.get());
    const auto after = db->findItem("101");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->nm, "Нов хляб 101");
}

// Preparing the search (the search dialog does it off the cashier's thread as it opens) builds the copy
// only when it does not stand for the stored catalogue, and leaves nothing to build for the search.
TEST_F(SearchCopyTest, PreparingTheSearchBuildsTheCopyOnlyWhenItIsNotCurrent) {
    db->replaceItems(items("Стар хляб", 1, 3), json::array());
    EXPECT_EQ(found(*db, "стар"), 3u);
    const std::uint64_t built = db->_searchCopiesBuilt();
    db->prepareSearch();
    EXPECT_EQ(db->_searchCopiesBuilt(), built);

    // Another program changes the catalogue in the file.
    {
        Connection other(db->path());
        other.run("UPDATE items SET nm = ? WHERE id = 2", {std::string("Друг хляб")});
    }
    db->prepareSearch();
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1);
    EXPECT_EQ(found(*db, "друг"), 1u);
    EXPECT_EQ(db->_searchCopiesBuilt(), built + 1);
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
