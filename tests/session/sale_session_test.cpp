// The sale session against fiscal-sim, driven with the intents the sale screen gives: the receipt whose
// outcome nobody could tell (its retry and its cancel), and line-by-line corrections, payment and cancel,
// checked against the device's paper and the store.

#include "base/loop.h"
#include "base/money.h"
#include "db/db.h"
#include "device_paper.h"
#include "fiscal/fiscal_service.h"
#include "session/sale_session.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "velm/sync.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrik {
namespace {

using nlohmann::json;

json catalogue() {
    return json::array({
        {{"id", 1}, {"num", 1}, {"nm", "Хляб бял"}, {"price1", 1.2}},
        {{"id", 2}, {"num", 2}, {"nm", "Кифла"}, {"price1", 0.8}, {"price2", 0.6}},
        {{"id", 3}, {"num", 3}, {"nm", "Сирене"}, {"price1", 12.8}, {"quantity_digits", 3}},
    });
}

// The screen's part: it remembers what it was asked and what it was told.
struct View : SaleSession::View {
    void changed() override {}
    void say(const std::string&, bool) override {}
    void showBusy(const std::optional<std::string>&) override {}
    void appended() override {}
    void finished() override { ++receipts; }
    void askSearch() override {}
    void askPayment() override { askedPayment = true; }
    void askCancel(const std::string&, const std::string& q) override { question = q; }
    void leave() override { left = true; }

    bool askedPayment = false;
    std::string question;
    bool left = false;
    int receipts = 0;
};

class SaleSessionTest : public ::testing::Test {
protected:
    void start(bool eachRow) {
        sim = std::make_unique<sim::FiscalSim>(std::vector<std::string>{
            "--protocol", "classic", "--time-scale", "0", "--quiet", "--last-receipt", "41"});
        db = Db::open();
        db->replaceItems(catalogue(), json::array());
        db->setSettings({{"fiscal_port", sim->linkSpec()},
                         {"fiscal_protocol", "classic"},
                         {"print_mode", eachRow ? "each_row" : "end"}});
        FiscalService::Options o;
        o.deviceClock = DeviceClock(std::chrono::milliseconds(30));
        fiscal = std::make_unique<FiscalService>(*db, loop, o);
        sync = std::make_unique<SyncService>(*db, loop);
        SaleSession::Setup setup;
        setup.device = true;
        setup.cashier = Cashier{7, "Мария"};
        session = std::make_unique<SaleSession>(*db, *fiscal, *sync, setup, view);
    }
    void TearDown() override {
        session.reset();
        sync.reset();
        fiscal.reset();
    }

    void key(EntryKey::Kind kind) {
        session->press(EntryKey::of(kind));
        idle();
    }
    // A code, Enter, a quantity (none: 1), Enter.
    void sell(const std::string& code, const std::string& qty = {}) {
        for (char c : code)
            session->press(EntryKey::typed(c - '0'));
        key(EntryKey::Kind::enter);
        for (char c : qty)
            session->press(c == '.' ? EntryKey::of(EntryKey::Kind::dot) : EntryKey::typed(c - '0'));
        key(EntryKey::Kind::enter);
    }
    // Q and the amount given in the payment dialog (the total).
    void pay() {
        view.askedPayment = false;
        key(EntryKey::Kind::finish);
        ASSERT_TRUE(view.askedPayment);
        session->paid(session->total());
        idle();
    }
    // Esc, confirmed.
    void cancel() {
        view.question.clear();
        session->escape();
        ASSERT_FALSE(view.question.empty());
        session->cancelAnswered(true);
        idle();
    }
    void idle() {
        ASSERT_TRUE(loop.runUntil([&] { return !session->busy(); }, std::chrono::seconds(30)))
            << "the device work did not end";
    }

    std::string statusOf(std::int64_t id) { return toTextOr(field(*db->receipt(id), "status")); }
    static Cents totalOf(const Row& receipt) { return toCents(std::stod(toTextOr(field(receipt, "total")))); }
    std::vector<test::PaperDoc> receiptsOnPaper() {
        std::vector<test::PaperDoc> out;
        for (auto& d : test::paperDocuments(sim->paper()))
            if (d.kind == "ФИСКАЛЕН БОН" && !d.annulled) out.push_back(d);
        return out;
    }

    test::TempDataHome home;
    ManualLoop loop;
    std::unique_ptr<sim::FiscalSim> sim;
    std::unique_ptr<Db> db;
    std::unique_ptr<FiscalService> fiscal;
    std::unique_ptr<SyncService> sync;
    View view;
    std::unique_ptr<SaleSession> session;
};

// A receipt printed whole whose payment answer is lost, the device then silent: nobody can tell whether it
// came out. The session keeps it as the device was given it; what the cashier does next decides.
struct FrozenCase {
    const char* name;
    bool paymentReached;               // the payment was carried out before its answer was lost
    bool refusedOnRetry;               // the first Q after it meets a refused sale
    bool cancel;                       // Esc instead of Q
    std::vector<std::string> statuses; // the store receipts at the end, by id
    int onPaper;                       // fiscal receipts that came out
    std::string message;               // how the last message begins
};

class FrozenReceiptTest : public SaleSessionTest, public ::testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenReceiptTest, IsAskedAgainOrCancelledAndNeverPrintedTwice) {
    const FrozenCase& c = GetParam();
    start(false);
    db->setSettings({{"fiscal_serial", "DT512345"}, {"fiscal_fm", "02512345"}});
    sell("1");
    sell("3", "0.5");
    sim->fault({{"type", "silence"}, {"cmd", 53}, {"execute", c.paymentReached}, {"count", 2}});
    sim->fault({{"type", "silence"}, {"cmd", 74}, {"skip", 1}, {"count", 1000}});
    pay();
    ASSERT_TRUE(session->unsettled()) << session->message();
    ASSERT_TRUE(session->openReceiptId());
    const std::int64_t first = *session->openReceiptId();
    EXPECT_EQ(statusOf(first), "open");
    EXPECT_EQ(session->lines().size(), 2u);
    // Its lines are what the device was given: nothing is typed, deleted or searched now.
    session->press(EntryKey::typed(1));
    session->press(EntryKey::of(EntryKey::Kind::remove));
    EXPECT_EQ(session->message(), "Бонът чака апарата: Q — опитай пак, Esc — откажи");
    EXPECT_TRUE(session->entry().code().empty());
    EXPECT_EQ(session->lines().size(), 2u);
    EXPECT_TRUE(session->refuseOtherKey());
    sim->clearFaults();

    if (c.refusedOnRetry) {
        sim->fault({{"type", "error"}, {"cmd", 49}});
        pay();
        EXPECT_EQ(session->message().rfind("Апаратът не отпечата бона: ", 0), 0u) << session->message();
        EXPECT_FALSE(session->unsettled());
        EXPECT_FALSE(session->openReceiptId()); // certainly not out: the next Q starts a new receipt
        EXPECT_EQ(session->lines().size(), 2u);
        sim->clearFaults();
    }
    if (c.cancel) {
        cancel();
        EXPECT_EQ(view.question, "Всички 2 реда ще се изтрият.");
    } else {
        pay();
    }

    std::vector<std::string> statuses;
    for (std::int64_t id = first; db->receipt(id); ++id)
        statuses.push_back(statusOf(id));
    EXPECT_EQ(statuses, c.statuses);
    const auto paper = receiptsOnPaper();
    ASSERT_EQ(static_cast<int>(paper.size()), c.onPaper);
    EXPECT_EQ(session->message().rfind(c.message, 0), 0u) << session->message();
    EXPECT_TRUE(session->lines().empty());
    EXPECT_FALSE(session->openReceiptId());
    EXPECT_FALSE(session->unsettled());
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
    if (c.onPaper == 1) {
        const Row stored = *db->receipt(first + static_cast<std::int64_t>(c.statuses.size()) - 1);
        EXPECT_EQ(toTextOr(field(stored, "fiscal_num")), paper[0].num);
        EXPECT_EQ(totalOf(stored), paper[0].total);
        EXPECT_EQ(paper[0].total, 120 + 640);
        EXPECT_NE(session->message().find(paper[0].num), std::string::npos) << session->message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Session, FrozenReceiptTest,
    ::testing::Values(
        FrozenCase{"PaidThenQ", true, false, false, {"closed"}, 1, "Фискален бон №"},
        FrozenCase{"PaidThenEsc",
                   true,
                   false,
                   true,
                   {"closed"},
                   1,
                   "Бонът вече беше платен — апаратът го приключи като №"},
        FrozenCase{"NotPaidThenQ", false, false, false, {"closed"}, 1, "Фискален бон №"},
        FrozenCase{"NotPaidThenEsc", false, false, true, {"cancelled"}, 0, "Бонът е отказан"},
        FrozenCase{"NotPaidRefusedThenQ", false, true, false, {"failed", "closed"}, 1, "Фискален бон №"}),
    [](const ::testing::TestParamInfo<FrozenCase>& info) { return std::string(info.param.name); });

// Line by line: a corrected line leaves the paper, the store and the screen agreeing; a receipt with a
// correction cancelled is annulled on the device and "cancelled" in the store.
TEST_F(SaleSessionTest, LineByLineCorrectionPaymentAndCancelAgreeWithThePaper) {
    start(true);
    sell("1");
    sell("2");
    sell("3", "0.5");
    ASSERT_EQ(session->lines().size(), 3u);
    const std::int64_t id = *session->openReceiptId();
    session->press(EntryKey::of(EntryKey::Kind::up));
    session->press(EntryKey::of(EntryKey::Kind::up));
    ASSERT_EQ(session->entry().selected(), 1);
    key(EntryKey::Kind::remove);
    EXPECT_EQ(session->message(), "Изтрит ред: Кифла");
    ASSERT_EQ(session->lines().size(), 2u);
    EXPECT_EQ(db->receiptRows(id).size(), 2u);
    pay();
    EXPECT_EQ(statusOf(id), "closed");
    auto paper = receiptsOnPaper();
    ASSERT_EQ(paper.size(), 1u);
    EXPECT_EQ(paper[0].total, 120 + 640);
    EXPECT_EQ(paper[0].lines, (std::map<std::string, std::int64_t>{{"Хляб бял", 120}, {"Сирене", 640}}));
    EXPECT_EQ(totalOf(*db->receipt(id)), paper[0].total);
    EXPECT_EQ(view.receipts, 1);

    sell("1");
    sell("2");
    const std::int64_t second = *session->openReceiptId();
    key(EntryKey::Kind::remove); // the last line
    ASSERT_EQ(session->lines().size(), 1u);
    cancel();
    EXPECT_EQ(view.question, "Редът ще се изтрие.");
    EXPECT_EQ(session->message(), "Бонът е отказан");
    EXPECT_EQ(statusOf(second), "cancelled");
    EXPECT_EQ(receiptsOnPaper().size(), 1u);
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
    EXPECT_FALSE(session->holdsReceipt());
    // Esc on the empty receipt leaves.
    session->escape();
    EXPECT_TRUE(view.left);
}

// Another program's SQL on the store's file (a trigger stands for a disk that refuses the write).
void onStoreFile(const Db& db, const std::string& sql) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().string().c_str(), &c), SQLITE_OK);
    sqlite3_busy_timeout(c, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(c);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The receipt is stored by the printing job: a store that refuses it prints nothing, keeps the lines and
// says why; once the store takes it, the same Q prints it once.
TEST_F(SaleSessionTest, AReceiptTheStoreRefusesIsNotPrintedAndIsPaidOnceItIsTaken) {
    start(false);
    sell("1");
    sell("2");
    onStoreFile(*db, "CREATE TRIGGER refuse BEFORE INSERT ON receipts BEGIN "
                     "SELECT RAISE(ABORT, 'дискът е пълен'); END");
    pay();
    EXPECT_NE(session->message().find("дискът е пълен"), std::string::npos) << session->message();
    EXPECT_EQ(session->lines().size(), 2u);
    EXPECT_FALSE(session->openReceiptId());
    EXPECT_TRUE(receiptsOnPaper().empty());
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
    EXPECT_EQ(db->count(Table::receipts), 0);
    EXPECT_EQ(view.receipts, 0);

    onStoreFile(*db, "DROP TRIGGER refuse");
    pay();
    EXPECT_EQ(view.receipts, 1);
    EXPECT_TRUE(session->lines().empty());
    ASSERT_EQ(receiptsOnPaper().size(), 1u);
    EXPECT_EQ(receiptsOnPaper()[0].total, 120 + 80);
    EXPECT_EQ(db->count(Table::receipts), 1);
}

} // namespace
} // namespace tavrik
