// The synchronisation service against velm-sim and a real store: push, pull, the one-key run, the
// background runs with their schedule, mutual exclusion and the connection test.

#include "velm/sync.h"

#include "store_fixture.h"
#include "velm_sim_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tavrik {
namespace {

const char* const kNoSettings = "Няма настройки за сървъра (Настройки › Сървър)";
const char* const kSetRetail = "RPC.tavrik.TavrikRetails.setRetail";
const char* const kSetReport = "RPC.tavrik.RetailsReport.setReport";
const char* const kCashRequests = "RPC.tavrik.Requests.createCashRequests";
const char* const kStoreIn = "RPC.tavrik.Requests.createStoreInForPo";

class SyncTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        db->setSetting("server", sim.url() + "/");
        db->setSetting("token", "demo-token");
        db->setSetting("cash_id", "1");
        // Time limits of 60 s last 3 s here.
        sync = std::make_unique<SyncService>(*db, loop, SyncService::Options{{50ms, nullptr}});
    }
    void TearDown() override { sync.reset(); }

    template <class T> Result<T> wait(const Future<T>& future) {
        auto out = waitFor(loop, future, 20s);
        EXPECT_TRUE(out.has_value());
        return out.value_or(Result<T>::failure(std::make_exception_ptr(std::runtime_error("no answer"))));
    }
    SyncService::PushResult push() { return wait(sync->push()).value(); }
    Result<SyncService::PullResult> pull(bool force = false) { return wait(sync->pull(force)); }

    std::int64_t closedReceipt(const std::string& num, double price = 1.1, double qty = 3) {
        Item it = item(10, 101, "Хляб Добруджа", price);
        it.barcode = "3801000037372";
        std::int64_t id = db->openReceipt(Cashier{3, "Мария"}, {SaleLine{it, qty}}, price * qty);
        db->closeReceipt(id, "2025-03-07 09:05:10", "02000001", num, "DT123456");
        return id;
    }
    std::vector<DocLine> lines() {
        Item it = item(10, 101, "Хляб Добруджа");
        it.barcode = "3801000037372";
        return {DocLine::fromItem(it, 4)};
    }
    void addReport() {
        db->addReport({{"serial_num", std::string("DT123456")},
                       {"num", std::string("0000050")},
                       {"z_num", std::string("0012")},
                       {"total", 10.0},
                       {"a", 0.0},
                       {"b", 10.0},
                       {"created_from", std::int64_t{3}}});
    }
    std::vector<std::string> eventsAt(const std::string& level) {
        std::vector<std::string> out;
        for (const Row& e : db->events())
            if (toTextOr(field(e, "level")) == level) out.push_back(toTextOr(field(e, "text")));
        return out;
    }
    int callsTo(const std::string& method, bool checksum) {
        int n = 0;
        for (const json& c : sim.control().calls())
            if (c["method"] == method && c["query"].contains("checksum") == checksum) ++n;
        return n;
    }
    // Executes SQL on the store's file as another program would.
    void sql(const std::string& text) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db->path().string().c_str(), &h), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
    }

    velmsim::SimProcess sim;
    ManualLoop loop;
    std::unique_ptr<SyncService> sync;
};

TEST_F(SyncTest, PushSendsEveryKindOnceAndMarksItSent) {
    closedReceipt("0000042");
    addReport();
    db->saveRequest("2025-03-08", 1, 3, lines());
    db->saveDoc(DocKind::delivery, "2025-03-07", 3, lines(), "1", std::nullopt, 2);
    db->saveDoc(DocKind::delivery, "2025-03-06", 3, {}, "1", std::nullopt, 2); // nothing delivered
    db->saveDoc(DocKind::waste, "2025-03-07", 3, lines(), "1", std::nullopt, 0);
    ASSERT_EQ(db->unsentCount(), 6);

    int notified = 0;
    sync->addListener([&] { ++notified; });
    auto r = push();
    EXPECT_EQ(r.sent, 6);
    EXPECT_EQ(r.failed, 0);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(db->unsentCount(), 0);
    EXPECT_EQ(sync->unsent(), 0);
    EXPECT_FALSE(sync->busy());
    EXPECT_GE(notified, 2); // started, ended
    EXPECT_EQ(db->setting("last_push"), db->now());

    auto control = sim.control();
    json receipts = control.received(kSetRetail);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0]["accepted"].get<bool>()) << receipts[0].dump();
    EXPECT_EQ(receipts[0]["body"]["pos_code"], "1");
    EXPECT_EQ(receipts[0]["body"]["num"], "0000042");
    EXPECT_EQ(control.received(kSetReport).size(), 1u);
    json cashRequests = control.received(kCashRequests);
    ASSERT_EQ(cashRequests.size(), 2u);
    EXPECT_EQ(cashRequests[0]["body"]["tp"], "tavrik_request");
    EXPECT_EQ(cashRequests[1]["body"]["tp"], "waste");
    ASSERT_EQ(control.received(kStoreIn).size(), 1u) << "the empty delivery is not sent";

    // Nothing left: a second push sends nothing and leaves last_push alone.
    db->setSetting("last_push", "earlier");
    EXPECT_EQ(push().sent, 0);
    EXPECT_EQ(db->setting("last_push"), "earlier");
    EXPECT_EQ(control.received().size(), 5u);
}

TEST_F(SyncTest, RefusedDocumentsWaitAndTheRunGoesOn) {
    closedReceipt("0000042");
    closedReceipt("0000043");
    addReport();
    auto control = sim.control();
    control.fault({{"kind", "refuse"}, {"method", kSetRetail}, {"times", 1}, {"message", "Касата е спряна"}});

    auto r = push();
    EXPECT_EQ(r.sent, 2);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.error, "VELM: Касата е спряна");
    EXPECT_EQ(sync->lastError(), "VELM: Касата е спряна");
    EXPECT_EQ(sync->unsent(), 1);
    auto waiting = db->unsentReceipts();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(toTextOr(field(waiting[0].fields, "fiscal_num")), "0000042");
    EXPECT_EQ(toTextOr(field(waiting[0].fields, "sync_error")), "VELM: Касата е спряна");
    EXPECT_EQ(eventsAt("error"), std::vector<std::string>{"Не минаха 1 документа: VELM: Касата е спряна"});

    // The next run sends it and clears the error.
    r = push();
    EXPECT_EQ(r.sent, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_FALSE(sync->lastError());
    EXPECT_EQ(db->unsentCount(), 0);
}

TEST_F(SyncTest, AcceptanceOfReceiptsAndReports) {
    struct Case {
        const char* method;
        std::string answer; // the envelope the office answers with
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {kSetRetail, R"({"status":"ok","data":"OK"})", std::nullopt},
        {kSetRetail, R"({"status":"ok","data":{"data":"OK"}})", std::nullopt},
        {kSetRetail, R"({"status":"ok","data":"ok"})", "VELM не прие бона: ok"},
        {kSetRetail, R"({"status":"ok","data":{"data":"NO"}})", R"(VELM не прие бона: {"data":"NO"})"},
        {kSetRetail, R"({"status":"ok"})", "VELM не прие бона: null"},
        {kSetRetail, R"({"status":"ok","data":"ключът demo-token е отнет"})",
         "VELM не прие бона: ключът *** е отнет"},
        {kSetReport, R"({"status":"ok","data":"whatever"})", std::nullopt},
        {kSetReport, R"({"status":"ok","data":{"status":"ok","id":1}})", std::nullopt},
        {kSetReport, R"({"status":"ok","data":{"status":"error","message":"Z 12 вече е приет"}})",
         R"(VELM не прие отчета: {"message":"Z 12 вече е приет","status":"error"})"},
        {kSetReport, R"({"status":"ok","data":{"id":1}})", R"(VELM не прие отчета: {"id":1})"},
    };
    auto control = sim.control();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.answer);
        if (std::string(c.method) == kSetRetail)
            closedReceipt(std::to_string(100 + n++));
        else
            addReport();
        control.fault({{"kind", "raw"}, {"method", c.method}, {"times", 1}, {"body", c.answer}});
        auto r = push();
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.sent + r.failed, 1);
        if (c.error) {
            // Clear the refused one for the next case.
            for (const Record& rec : db->unsentReceipts())
                db->markSent(Table::receipts, toInt(field(rec.fields, "id")));
            for (const Row& rep : db->unsentReports())
                db->markSent(Table::reports, toInt(field(rep, "id")));
        }
    }
}

TEST_F(SyncTest, MissingSettingsStopBeforeAnyTraffic) {
    closedReceipt("0000042");
    for (const char* key : {"server", "token", "cash_id"}) {
        SCOPED_TRACE(key);
        std::string saved = db->setting(key).value_or("");
        db->setSetting(key, "");
        auto pushed = wait(sync->push());
        EXPECT_EQ(pushed.errorText(), kNoSettings);
        EXPECT_EQ(pull().errorText(), kNoSettings);
        db->setSetting(key, saved);
    }
    EXPECT_TRUE(sim.control().calls().empty());
    EXPECT_EQ(db->unsentCount(), 1);
}

TEST_F(SyncTest, AStockDocumentOfNoKnownKindFailsThePush) {
    closedReceipt("0000042");
    std::int64_t good = db->saveDoc(DocKind::waste, "2025-03-07", 3, lines(), "1", std::nullopt, 0);
    std::int64_t odd = db->saveDoc(DocKind::revision, "2025-03-07", 3, lines(), "1", std::nullopt, 0);
    std::int64_t after = db->saveDoc(DocKind::stay, "2025-03-07", 3, lines(), "1", std::nullopt, 0);
    sql("UPDATE docs SET kind = 'gift' WHERE id = " + std::to_string(odd));
    auto pushed = wait(sync->push());
    EXPECT_EQ(pushed.errorText(), "Документ " + std::to_string(odd) + " е от непознат вид \"gift\"");
    // What was handled before stays handled; the rest waits.
    auto waiting = db->unsentDocs();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(toInt(field(waiting[0].fields, "id")), odd);
    EXPECT_EQ(toInt(field(waiting[1].fields, "id")), after);
    EXPECT_TRUE(db->unsentReceipts().empty());
    json sent = sim.control().received(kCashRequests);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["id"], good);
}

TEST_F(SyncTest, PullStoresEverythingAndAcknowledges) {
    auto r = pull().value();
    EXPECT_EQ(r.items, 224);
    EXPECT_EQ(r.cashiers, 3);
    EXPECT_EQ(r.requests, 3);
    EXPECT_EQ(r.messages, 3);
    EXPECT_EQ(db->count(Table::items), 224);
    EXPECT_EQ(db->count(Table::vendors), 3);
    ASSERT_TRUE(db->login("0707"));
    EXPECT_EQ(db->login("0707")->fullName, "Елена Димитрова");
    EXPECT_FALSE(db->login("707"));
    EXPECT_EQ(db->setting("last_sync"), db->now());
    EXPECT_FALSE(db->setting("items_checksum").value_or("").empty());
    EXPECT_FALSE(db->setting("cashiers_checksum").value_or("").empty());
    EXPECT_EQ(db->unsentCount(), 0) << "requests from the office are not sent back";

    auto control = sim.control();
    json acks = control.received("RPC.cash.CashApi.getRequestsResp");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["body"]["cash_id"], "1");
    EXPECT_EQ(acks[0]["body"]["trans_nums"].size(), 3u);
    json msgAcks = control.received("RPC.cash.CashApi.getAllMessagesResp");
    ASSERT_EQ(msgAcks.size(), 1u);
    EXPECT_EQ(msgAcks[0]["body"]["msg_ids"], json({501, 502, 503}));

    // Nothing new: the lists are not downloaded again and nothing is acknowledged.
    control.clearCalls();
    r = pull().value();
    EXPECT_EQ(r.items, 224);
    EXPECT_EQ(r.cashiers, 3);
    EXPECT_EQ(r.requests, 0);
    EXPECT_EQ(r.messages, 0);
    EXPECT_EQ(callsTo("RPC.cash.CashApi.getAllItems", false), 0);
    EXPECT_EQ(callsTo("RPC.tavrik.Cashiers.getAllCashiers", false), 0);
    EXPECT_EQ(control.received().size(), 2u);

    // Forced: downloaded anyway.
    EXPECT_EQ(pull(true).value().items, 224);
    EXPECT_EQ(callsTo("RPC.cash.CashApi.getAllItems", false), 1);
    EXPECT_EQ(callsTo("RPC.tavrik.Cashiers.getAllCashiers", false), 1);
}

TEST_F(SyncTest, ChangedChecksumOrEmptyTableDownloads) {
    pull().value();
    auto control = sim.control();
    control.generateItems(50);
    control.clearCalls();
    EXPECT_EQ(pull().value().items, 50);
    EXPECT_EQ(db->count(Table::items), 50);
    EXPECT_EQ(callsTo("RPC.tavrik.Cashiers.getAllCashiers", false), 0);

    // The same checksum, but the local table is empty.
    db->replaceCashiers(json::array());
    EXPECT_EQ(pull().value().cashiers, 3);
    EXPECT_EQ(db->count(Table::cashiers), 3);
}

TEST_F(SyncTest, WithoutChecksumsEveryPullDownloads) {
    auto control = sim.control();
    control.patch({{"checksums", false}}); // answers the full lists to the checksum requests
    pull().value();
    EXPECT_EQ(db->setting("items_checksum"), "");
    EXPECT_EQ(db->setting("cashiers_checksum"), "");
    control.clearCalls();
    pull().value();
    EXPECT_EQ(callsTo("RPC.cash.CashApi.getAllItems", false), 1);
    EXPECT_EQ(callsTo("RPC.tavrik.Cashiers.getAllCashiers", false), 1);

    // A checksum request that fails costs a download, not the run.
    control.patch({{"checksums", true}});
    control.fault({{"kind", "status"}, {"times", 1}, {"method", "RPC.cash.CashApi.getAllItems"}});
    control.clearCalls();
    EXPECT_EQ(pull().value().items, 224);
    EXPECT_EQ(callsTo("RPC.cash.CashApi.getAllItems", false), 1);
    EXPECT_EQ(db->setting("items_checksum"), "");
    EXPECT_FALSE(db->setting("cashiers_checksum").value_or("").empty());
}

TEST_F(SyncTest, RequestsInAResultObjectAndEmptyAnswers) {
    auto control = sim.control();
    control.patch({{"requests_form", "result"}, {"empty_as_null", true}});
    EXPECT_EQ(pull().value().requests, 3);
    EXPECT_EQ(control.received("RPC.cash.CashApi.getRequestsResp").size(), 1u);
    EXPECT_TRUE(db->request(isoDate(std::chrono::system_clock::now() + 24h), 2).has_value());

    // {"result": null} and a null message list: nothing stored, nothing acknowledged.
    control.clearReceived();
    auto r = pull().value();
    EXPECT_EQ(r.requests, 0);
    EXPECT_EQ(r.messages, 0);
    EXPECT_TRUE(control.received().empty());
}

// The catalogue is read as it arrives. An answer found to be of another form only after its first items
// went into the new catalogue is fetched again and read as a whole document, as an answer of that form
// read whole from the start is: the same error, or the same catalogue.
TEST_F(SyncTest, ACatalogueThatTurnsIrregularHalfWayIsReadWhole) {
    pull().value();
    const std::string first = R"({"id":1,"num":1,"nm":"Първи","price1":1.5})";
    struct Case {
        std::string body;
        bool again;         // fetched again
        std::string error;  // empty: stored
        std::int64_t items; // in the store afterwards
    };
    const Case cases[] = {
        // Valid, but a key given twice: the later list is the catalogue, as a whole document has it.
        {R"({"status":"ok","data":{"items":[)" + first +
             R"(],"items":[{"id":2,"num":2,"nm":"Втори","price1":2},{"id":3,"num":3,"nm":"Трети","price1":3}]}})",
         true, "", 2},
        {R"({"data":{"items":[)" + first + R"(]},"status":"error","message":"Касата е спряна"})", true,
         R"(VELM: {"items":[{"id":1,"nm":"Първи","num":1,"price1":1.5}]})", 2},
        {R"({"status":"ok","data":{"items":[)" + first + R"(,7]}})", true,
         "VELM върна неочакван отговор: елемент на артикулите не е обект", 2},
        {R"({"status":"ok","data":{"items":[)" + first + R"(]})", true, "VELM върна нещо, което не е JSON",
         2},
        // Refused before any item went out: read whole from what came, once.
        {R"({"status":"error","message":"Касата е спряна"})", false, "VELM: Касата е спряна", 2},
    };
    auto control = sim.control();
    const VelmApi api(sim.url(), db->setting("token").value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // For the checksum's request, the download, and the download again: the answer after the pull
        // tells whether the third was taken.
        control.fault(
            {{"kind", "raw"}, {"method", "RPC.cash.CashApi.getAllItems"}, {"times", 3}, {"body", c.body}});
        const auto pulled = pull(true);
        if (c.error.empty())
            EXPECT_TRUE(pulled.ok()) << pulled.errorText();
        else
            EXPECT_EQ(pulled.errorText(), c.error);
        EXPECT_EQ(api.getText("RPC.cash.CashApi.getAllItems", {{"cash_id", "1"}}) != c.body, c.again);
        control.clearFaults();
        EXPECT_EQ(db->count(Table::items), c.items);
    }
}

TEST_F(SyncTest, AFailedPullKeepsWhatWasStoredAndAcknowledged) {
    auto control = sim.control();
    control.fault({{"kind", "status"}, {"status", 502}, {"method", "RPC.cash.CashApi.getAllMessages"}});
    EXPECT_EQ(pull().errorText(), "VELM отговори с 502");
    EXPECT_EQ(db->count(Table::items), 224);
    EXPECT_EQ(control.received("RPC.cash.CashApi.getRequestsResp").size(), 1u);
    EXPECT_FALSE(db->setting("last_sync"));

    // A payload of the wrong shape fails the pull as well.
    control.clearFaults();
    control.fault({{"kind", "raw"},
                   {"method", "RPC.cash.CashApi.getAllMessages"},
                   {"body", R"({"status":"ok","data":{"id":1}})"}});
    EXPECT_EQ(pull().errorText().rfind("VELM върна неочакван отговор", 0), 0u);
}

TEST_F(SyncTest, SyncAllSumsUpPushAndForcedPull) {
    auto control = sim.control();
    control.generateItems(120);
    json cashiers = json::array();
    for (int i = 1; i <= 5; ++i)
        cashiers.push_back({{"id", i},
                            {"user", "u" + std::to_string(i)},
                            {"full_name", "К" + std::to_string(i)},
                            {"section", std::to_string(1000 + i)}});
    control.patch({{"cashiers", cashiers}, {"requests", json::array()}});
    closedReceipt("0000001");
    closedReceipt("0000002");
    closedReceipt("0000003");
    control.fault({{"kind", "refuse"}, {"method", kSetRetail}, {"times", 1}});

    auto out = wait(sync->syncAll());
    EXPECT_EQ(out.value(), "изпратени 2 документа · 1 чакат · 120 артикула, 5 касиери · 3 нови съобщения");

    // Without settings the push fails and so does the whole run.
    db->setSetting("cash_id", "");
    EXPECT_EQ(wait(sync->syncAll()).errorText(), kNoSettings);
}

TEST_F(SyncTest, QuietRecordsTheFailureInsteadOfRaisingIt) {
    closedReceipt("0000042");
    db->setSetting("token", "");
    bool done = false;
    sync->quiet(sync->pushAction(), [&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    EXPECT_EQ(sync->lastError(), kNoSettings);
    EXPECT_EQ(eventsAt("error"), std::vector<std::string>{std::string("Синхронизация: ") + kNoSettings});
    EXPECT_EQ(sync->unsent(), 1);

    // A later successful push clears it.
    db->setSetting("token", "demo-token");
    done = false;
    sync->quiet(sync->pushAction(), [&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    EXPECT_FALSE(sync->lastError());
    EXPECT_EQ(sync->unsent(), 0);
}

// After a run that found no server, the push after each sale is left to the schedule; an explicit push
// still runs and, once it reaches the server, the pushes after sales resume.
TEST_F(SyncTest, PushesAfterSalesWaitWhileTheServerIsUnreachable) {
    closedReceipt("0000042");
    db->setSetting("server", "http://127.0.0.1:1"); // nothing listens there
    auto quietPush = [&] {
        bool done = false;
        sync->quiet(sync->pushAction(), [&] { done = true; });
        EXPECT_TRUE(loop.runUntil([&] { return done; }));
    };
    quietPush();
    ASSERT_TRUE(sync->lastError().has_value());
    const std::string unreachable = *sync->lastError();
    EXPECT_NE(unreachable.find("Няма връзка със сървъра"), std::string::npos) << unreachable;

    db->setSetting("server", sim.url());
    closedReceipt("0000043");
    quietPush();
    EXPECT_TRUE(sim.control().calls().empty()) << "no push after the sale";
    EXPECT_EQ(sync->lastError(), unreachable);
    EXPECT_EQ(sync->unsent(), 2);

    const auto r = push();
    EXPECT_EQ(r.sent, 2);
    closedReceipt("0000044");
    quietPush();
    EXPECT_EQ(sim.control().received(kSetRetail).size(), 3u);
    EXPECT_FALSE(sync->lastError());
    EXPECT_EQ(sync->unsent(), 0);
}

// A backlog longer than one page of the queue is sent whole, each receipt once.
TEST_F(SyncTest, ABacklogOfSeveralPagesIsSentOnce) {
    const int n = 2 * kUnsentPage + 3;
    db->transaction([&] {
        for (int i = 0; i < n; ++i)
            closedReceipt(std::to_string(1000 + i));
    });
    sim.control().fault({{"kind", "refuse"}, {"method", kSetRetail}, {"times", 1}});
    const auto r = push();
    EXPECT_EQ(r.sent, n - 1);
    EXPECT_EQ(r.failed, 1);
    const json received = sim.control().received(kSetRetail);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(n - 1));
    std::set<std::string> nums;
    for (const json& e : received)
        nums.insert(e["body"]["num"].get<std::string>());
    EXPECT_EQ(nums.size(), received.size()) << "no receipt twice";
    EXPECT_EQ(nums.count("1000"), 0u) << "the refused first one waits";
    EXPECT_EQ(db->unsentReceipts().size(), 1u);
}

TEST_F(SyncTest, PeriodicRunsFollowTheVirtualClock) {
    db->setSetting("sync_minutes", "0"); // one minute
    sync->start();
    sync->start();
    EXPECT_EQ(loop.pendingTimers(), 1u) << "a second start replaces the timer";
    closedReceipt("0000042");
    EXPECT_EQ(sync->unsent(), 0) << "counted at start, before the receipt";

    loop.advance(59s);
    EXPECT_FALSE(sync->busy());
    loop.advance(1s);
    EXPECT_TRUE(sync->busy());
    ASSERT_TRUE(
        loop.runUntil([&] { return !sync->busy() && sim.control().received(kSetRetail).size() == 1; }));
    // The tick pushed and then pulled.
    ASSERT_TRUE(loop.runUntil([&] { return db->count(Table::items) == 224 && !sync->busy(); }));
    loop.runPending();
    EXPECT_EQ(sync->unsent(), 0);
    EXPECT_EQ(loop.pendingTimers(), 1u) << "the next tick is due";

    sync->stop();
    EXPECT_EQ(loop.pendingTimers(), 0u);
    loop.advance(10min);
    EXPECT_FALSE(sync->busy());
}

TEST_F(SyncTest, ALaterCallerRunsAfterTheRunningOne) {
    auto control = sim.control();
    control.fault(
        {{"kind", "slow"}, {"delay_ms", 400}, {"method", "RPC.cash.CashApi.getAllMessages"}, {"times", 1}});
    closedReceipt("0000042");
    std::vector<std::string> order;
    sync->pull(false).then(
        [&](const Result<SyncService::PullResult>& o) { order.push_back(o.ok() ? "pull" : o.errorText()); });
    sync->push().then(
        [&](const Result<SyncService::PushResult>& o) { order.push_back(o.ok() ? "push" : o.errorText()); });
    EXPECT_TRUE(sync->busy());
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"pull", "push"}));
    EXPECT_FALSE(sync->busy());
    json calls = control.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2]["method"], "RPC.cash.CashApi.getAllMessagesResp");
    EXPECT_EQ(calls.back()["method"], kSetRetail);
}

TEST_F(SyncTest, ConnectionTest) {
    auto run = [&](const std::string& server, const std::string& token, const std::string& cash) {
        return wait(sync->test(server, token, cash));
    };
    EXPECT_EQ(run(sim.url(), "demo-token", "1").value(), "Връзката е наред: каса 1 има 224 артикула");
    EXPECT_EQ(run(sim.url(), "demo-token", "99").errorText(),
              "Сървърът отговаря, но за каса 99 няма нито един артикул — провери номера на касата");
    EXPECT_EQ(run(sim.url(), "wrong", "1").errorText(), "VELM: Невалиден API ключ на касата");

    // It does not wait for a running synchronisation.
    sim.control().fault({{"kind", "slow"}, {"delay_ms", 1500}, {"method", "RPC.cash.CashApi.getRequests"}});
    bool pulled = false;
    sync->pull(false).then([&](const auto&) { pulled = true; });
    auto tested = waitFor(loop, sync->test(sim.url(), "demo-token", "1"), 20s);
    ASSERT_TRUE(tested.has_value());
    EXPECT_TRUE(tested->ok());
    EXPECT_FALSE(pulled);
    ASSERT_TRUE(loop.runUntil([&] { return pulled; }));
}

TEST_F(SyncTest, GoingAwayAbandonsTheCallInProgress) {
    sim.control().fault({{"kind", "slow"}, {"delay_ms", 60000}});
    bool called = false;
    sync->pull(true).then([&](const auto&) { called = true; });
    std::this_thread::sleep_for(200ms); // the worker is waiting for the server
    auto start = std::chrono::steady_clock::now();
    sync.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    loop.runPending();
    EXPECT_FALSE(called) << "no callback after the service is gone";
}

} // namespace
} // namespace tavrik
