// The back-office functions of the menu driven with real key events: the reversal, the X and Z reports,
// the service sums, the messages and the enquiries, against fiscal-sim in both protocols and the
// head-office simulator.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "screens/enquiry_screens.h"
#include "screens/menu_screen.h"
#include "screens/messages_screen.h"
#include "screens/reversal_screen.h"
#include "screens/service_sums_screen.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"
#include "velm_sim_process.h"

#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using nlohmann::json;
using test::press;
using test::typeDigits;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One till wired to two simulators, the printer and the head office, and run once for each printer
// protocol. Tests open a screen in the window, send it key events and then compare three records:
// what the screen says, what the store holds and what the simulators took.
class BackOfficeFixture : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The device starts after receipt 41, so the first sale prints as 0000042, the number the
        // reversal tests type, and its reversal as 0000043.
        sim = std::make_unique<sim::FiscalSim>(std::vector<std::string>{
            "--protocol", GetParam(), "--time-scale", "0", "--quiet", "--last-receipt", "41"});
        auto store = Db::open();
        store->replaceItems(
            json::array(
                {{{"id", 1}, {"num", 1}, {"nm", "Хляб бял"}, {"price1", 1.2}},
                 {{"id", 3}, {"num", 3}, {"nm", "Сирене"}, {"price1", 12.8}, {"quantity_digits", 3}}}),
            json::array());
        // The protocol name comes from the same test parameter as the simulator's, so both ends of
        // the link speak alike.
        store->setSettings({{"cash_id", "1"},
                            {"server", office.url()},
                            {"token", "demo-token"},
                            {"fiscal_port", sim->linkSpec()},
                            {"fiscal_protocol", GetParam()}});
        // Taken before the store is moved into Cash below; the services and the tests go on using
        // this pointer, which is good only until cash is reset.
        db = store.get();
        FiscalService::Options o;
        o.deviceClock = DeviceClock(std::chrono::milliseconds(30));
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop),
                                      std::make_unique<FiscalService>(*db, loop, o), loop, nullptr);
        cash->reload();
        cash->cashier = Cashier{7, "Мария"};
        window.resize(1280, 720);
        new QVBoxLayout(&window);
        window.layout()->setContentsMargins(0, 0, 0, 0);
        // The key helpers send to the focused widget of this window, so the window has to be
        // active before a screen sets its focus.
        test::showActive(&window);
    }
    // A job still running may report to the screen, so up to about ten seconds are given for it to
    // end. Then the order matters: the screen refers to Cash, and Cash talks to the simulator, so
    // each goes before what it uses.
    void TearDown() override {
        for (int i = 0; i < 2000 && screen && screen->findChild<ui::CashScaffold*>()->isBusy(); ++i)
            QTest::qWait(5);
        delete screen;
        cash.reset();
        sim.reset();
    }

    // A receipt printed through the fiscal service, as the sale screen prints it; its store id.
    std::int64_t sold() {
        // The sale the expected sums come from: 2 × 1.20 = 2.40 for the bread and 0.450 × 12.80 =
        // 5.76 for the cheese, 8.16 together. Changing a price or quantity here changes the texts
        // expected in the tests below.
        SaleLine bread;
        bread.item.id = 1;
        bread.item.num = 1;
        bread.item.nm = "Хляб бял";
        bread.item.price1 = 1.2;
        bread.item.taxDeal = "Б";
        bread.qty = 2;
        SaleLine cheese = bread;
        cheese.item.id = 3;
        cheese.item.num = 3;
        cheese.item.nm = "Сирене";
        cheese.item.price1 = 12.8;
        cheese.item.taxDeal = "Б";
        cheese.qty = 0.45;
        const std::vector<SaleLine> lines{bread, cheese};
        const auto id = db->openReceipt(*cash->cashier, lines, 10);
        const auto printed = cash->fiscal().printReceipt(id, lines, 10);
        // The printing ends through the event loop, so the wait has to keep that loop turning;
        // blocking here would hold up the result.
        EXPECT_TRUE(until([&] { return printed.ready(); }));
        EXPECT_TRUE(printed.ready() && printed.result().ok());
        return id;
    }
    // Replaces the screen shown before, which is deleted at once: a pointer from an earlier call
    // must not be used after the next one. The closed flag starts over too, so it speaks of the
    // new screen only.
    template <class S> S* open() {
        delete screen;
        closed = false;
        auto* s = new S(
            *cash, [this] { closed = true; }, &window);
        screen = s;
        window.layout()->addWidget(s);
        s->show();
        // Without the focus on the frame, press() would fall back to the window itself and the
        // screen would miss the keys.
        s->frame()->setFocus();
        return s;
    }
    // Looked up on each call, because open() puts another screen in place.
    ui::CashScaffold* frame() { return screen->findChild<ui::CashScaffold*>(); }
    void key(int k, const QString& text = {}) { press(&window, k, text); }
    void enter() { key(Qt::Key_Return, QStringLiteral("\r")); }
    // Takes a capital A to Z. 'Q' becomes Qt::Key_Q (Key_A + 16) with the text "q" and the scan
    // code of the physical Q key, so a screen may recognise it by position as well as by letter.
    // Only the press is sent, no release.
    void letter(char c) {
        QKeyEvent down = test::physicalLetter(c, Qt::Key_A + (c - 'A'), QString(QChar(c).toLower()));
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QApplication::sendEvent(target, &down);
    }
    // Waits in steps of 5 ms with qWait, which runs the event loop, so timers and results from
    // other threads arrive meanwhile. The condition is asked first, and once more at the end, so
    // it must bear being called repeatedly; the answer is false when the time ran out.
    bool until(const std::function<bool()>& done, int ms = 20000) {
        for (int waited = 0; waited < ms && !done(); waited += 5)
            QTest::qWait(5);
        return done();
    }
    // The last of the window's open dialogs, or null when there is none; tests use the null to
    // show that a key opened nothing.
    ui::CashDialog* dialog() {
        auto open = ui::CashDialog::openDialogs(&window);
        return open.empty() ? nullptr : open.back();
    }
    // The dialog's label texts joined with "|", so a searched phrase has to lie within one label.
    // Empty when no dialog is open.
    QString dialogText() {
        QStringList out;
        if (auto* d = dialog())
            for (auto* l : d->findChildren<QLabel*>())
                out << l->text();
        return out.join(u'|');
    }
    // The documents of a kind the head office has taken.
    json received(const char* method) {
        // Documents the head office refused are left out, so waiting on this list waits for
        // acceptance and not merely for a request.
        json out = json::array();
        for (const json& r : office.control().received(method))
            if (r.value("accepted", false)) out.push_back(r["body"]);
        return out;
    }

    // Declared first, so the data folder is set before SetUp opens the store and is removed after
    // the other members are gone.
    test::TempDataHome home;
    velmsim::SimProcess office{{"--token", "demo-token"}};
    ui::QtLoop loop;
    std::unique_ptr<sim::FiscalSim> sim;
    Db* db = nullptr;
    std::unique_ptr<Cash> cash;
    QWidget window;
    // A QPointer turns null when the widget is deleted elsewhere, so TearDown neither waits on nor
    // deletes a dead screen.
    QPointer<QWidget> screen;
    bool closed = false;
};

// ---------------------------------------------------------------- reversal

TEST_P(BackOfficeFixture, AReversalIsPrintedAnnulledAndSentToTheHeadOffice) {
    const auto id = sold();
    auto* s = open<screens::ReversalScreen>();
    typeDigits(&window, "12345678"); // an eighth digit has no effect
    EXPECT_EQ(s->number(), "1234567");
    // Clears the seven digits that were taken; the eighth never entered the field.
    for (int i = 0; i < 7; ++i)
        key(Qt::Key_Backspace);
    typeDigits(&window, "99");
    enter();
    EXPECT_EQ(frame()->status(), "Не е намерена касова бележка №99 за апарат DT512345");
    EXPECT_TRUE(frame()->statusIsError());
    letter('Q');
    EXPECT_EQ(dialog(), nullptr); // nothing shown, nothing to reverse

    typeDigits(&window, "0042"); // a digit after a failed search starts over only with a receipt shown
    EXPECT_EQ(s->number(), "990042");
    // The failed search left "99" in the field and the new digits were added to it, so six
    // characters have to go before the number is typed afresh.
    for (int i = 0; i < 6; ++i)
        key(Qt::Key_Backspace);
    typeDigits(&window, "0042");
    enter();
    ASSERT_TRUE(s->shown());
    EXPECT_FALSE(frame()->statusIsError());
    ASSERT_TRUE(cash->work().unsaved()); // a reversal on the screen holds off an update
    EXPECT_EQ(cash->work().unsaved()->what, "сторното");
    const auto* table = s->table();
    ASSERT_EQ(table->rows().size(), 2U);
    // The weighed line keeps three decimals in its quantity, and 12.80 × 0.450 gives the 5.76 of
    // the last column.
    EXPECT_EQ(table->rows()[1], (QStringList{"3", "Сирене", "12.80", "0.450", "5.76"}));
    // The receipt's time as the cashier reads it, not "2026-12-16 05:44:10".
    EXPECT_TRUE(QRegularExpression(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d$)")
                    .match(s->findChild<QLabel*>("date")->text())
                    .hasMatch())
        << s->findChild<QLabel*>("date")->text().toStdString();

    // R leads to the confirmation with the complaint or return reason, which is stored as
    // storno_reason 1 below.
    letter('R');
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->title(), "Сторно на бон №0000042");
    EXPECT_THAT(dialogText().toStdString(), HasSubstr("Сума 8.16 €, причина: рекламация / връщане."));
    enter();
    // Enter only starts the reversal. Its outcome comes later in a second dialog, and the Enter
    // that dismisses that one closes the screen.
    ASSERT_TRUE(until([&] { return !frame()->isBusy(); }));
    ASSERT_NE(dialog(), nullptr);
    EXPECT_THAT(dialogText().toStdString(), HasSubstr("Бон №0000042 е сторниран (сторно бон №0000043)."));
    enter();
    EXPECT_TRUE(until([&] { return closed; }, 2000));

    EXPECT_EQ(toInt(field(*db->receipt(id), "is_annul")), 1);
    EXPECT_EQ(toInt(field(*db->receipt(id), "storno_reason")), 1);
    EXPECT_EQ(sim->state()["day"]["storno_receipts"], 1);
    // A reversal takes the next number in the same run as sales receipts: 42 was the sale, 43 is
    // its reversal.
    EXPECT_EQ(sim->state()["last_receipt"], "0000043");
    // The head office gets the receipt again, annulled.
    ASSERT_TRUE(until([&] {
        // The same receipt may have been sent before, not yet annulled, so a document with the
        // flag set is awaited. Searching the dumped text finds the flag at whatever depth it is
        // nested.
        for (const json& b : received("RPC.tavrik.TavrikRetails.setRetail"))
            if (b.dump().find("\"is_annul\":1") != std::string::npos) return true;
        return false;
    }));

    // Found again: already reversed; only Enter and Esc are offered, Q and R do nothing.
    open<screens::ReversalScreen>();
    typeDigits(&window, "42");
    enter();
    EXPECT_EQ(frame()->status(), "Бележка №42 вече е сторнирана");
    EXPECT_TRUE(frame()->statusIsError());
    letter('Q');
    EXPECT_EQ(dialog(), nullptr);
    // Still one: the refused keys sent nothing more to the device.
    EXPECT_EQ(sim->state()["day"]["storno_receipts"], 1);
}

TEST_P(BackOfficeFixture, AReversalWhoseAnswerIsLostIsNeverPrintedTwice) {
    const auto id = sold();
    auto* s = open<screens::ReversalScreen>();
    typeDigits(&window, "42");
    enter();
    // The close runs, its answer is lost, and the device goes silent.
    sim->fault({{"type", "silence"}, {"cmd", 56}, {"execute", true}, {"count", 20}});
    // Lets the first frames of command 74 through, two in "mx" and one in "classic", so the
    // reversal gets as far as the close before the silence starts. A smaller skip would stop it
    // earlier and test another case.
    sim->fault({{"type", "silence"}, {"cmd", 74}, {"skip", GetParam() == "mx" ? 2 : 1}, {"count", 400}});
    letter('Q');
    enter();
    ASSERT_TRUE(until([&] { return !frame()->isBusy(); }));
    // The device has printed the reversal, but the till cannot know that yet, so the store must
    // not mark the receipt as annulled.
    EXPECT_THAT(frame()->status().toStdString(), StartsWith("Сторното не мина: "));
    EXPECT_EQ(toInt(field(*db->receipt(id), "is_annul")), 0);
    // Asked again while the device is silent: refused, and the screen says why.
    key(Qt::Key_Backspace);
    // Backspace and "2" put 42 together again, so that Enter makes a new search.
    typeDigits(&window, "2");
    enter();
    ASSERT_TRUE(s->shown());
    // The receipt appears first and the reason follows once the device has been tried, so the
    // bracket in the status is what to wait for.
    ASSERT_TRUE(until([&] { return frame()->status().contains(QStringLiteral("(")); }));
    EXPECT_THAT(frame()->status().toStdString(), HasSubstr("е започнато, но още не е изяснено с апарата"));
    letter('Q');
    EXPECT_EQ(dialog(), nullptr);
    // One reversal on the device, from the first try. A second one here would mean the customer's
    // money was given back twice on paper.
    EXPECT_EQ(sim->state()["day"]["storno_receipts"], 1);

    // The device answers again: finding the receipt settles the reversal by the device's counter.
    sim->post("/faults/clear");
    // The same number is searched again without retyping; this time the device answers, the store
    // catches up with it, and the count on the device stays at one.
    enter();
    ASSERT_TRUE(until([&] { return frame()->status() == QStringLiteral("Бележка №42 вече е сторнирана"); }))
        << frame()->status().toStdString();
    EXPECT_EQ(toInt(field(*db->receipt(id), "is_annul")), 1);
    EXPECT_EQ(sim->state()["day"]["storno_receipts"], 1);
}

TEST_P(BackOfficeFixture, ReversalWithoutADevice) {
    // Sold while the port is still set, since the sale is printed on the device; the port is
    // emptied only afterwards.
    sold();
    db->setSetting("fiscal_port", "");
    cash->reload();
    db->setSetting("fiscal_serial", "DT512345"); // the device printed receipts before it was taken away
    open<screens::ReversalScreen>();
    typeDigits(&window, "42");
    // The receipt is found by the stored serial, so it is Q that meets the missing device: a
    // status text and no confirmation dialog.
    enter();
    letter('Q');
    EXPECT_EQ(frame()->status(), "Няма зададен фискален апарат");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(sim->state()["day"]["storno_receipts"], 0);
}

// ---------------------------------------------------------------- reports

class MenuFixture : public BackOfficeFixture {
protected:
    // The menu in place of open(), as its constructor takes other callbacks. It is stored in
    // screen as well, so that TearDown waits for it and deletes it.
    screens::MenuScreen* menu() {
        auto* m = new screens::MenuScreen(
            *cash, [] {}, [] {},
            [this](QWidget* w, std::function<void()>) {
                // Kept so that a test can tell whether a menu key opened a screen.
                pushed = w;
                w->setParent(&window);
                w->show();
            },
            [](QWidget* w) { w->deleteLater(); }, &window);
        screen = m;
        window.layout()->addWidget(m);
        m->show();
        m->frame()->setFocus();
        return m;
    }
    QPointer<QWidget> pushed;
};

TEST_P(MenuFixture, ZAndXReportsFromTheMenu) {
    sold();
    auto* m = menu();
    typeDigits(&window, "4");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->title(), "Отчети");
    typeDigits(&window, "2"); // X: at once, no confirmation
    ASSERT_TRUE(until([&] { return !m->frame()->isBusy(); }));
    EXPECT_EQ(m->frame()->status(), "X отчет — 8.16 €");
    // An X report leaves the Z counter alone; only the confirmed Z further down moves it to 1.
    EXPECT_EQ(sim->state()["z_counter"], 0);

    typeDigits(&window, "4");
    typeDigits(&window, "1");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->title(), "Z отчет");
    key(Qt::Key_Escape); // declined: nothing runs
    EXPECT_EQ(sim->state()["z_counter"], 0);
    // The old status still stands, so declining did not even touch the screen's message.
    EXPECT_EQ(m->frame()->status(), "X отчет — 8.16 €");

    typeDigits(&window, "4");
    typeDigits(&window, "1");
    enter();
    // Checked with no wait after Enter: the overlay has to be up before the event loop turns
    // again, or a quick second key could still reach the menu.
    EXPECT_TRUE(m->frame()->isBusy());
    typeDigits(&window, "9"); // keys do nothing while the report runs
    EXPECT_EQ(pushed, nullptr);
    ASSERT_TRUE(until([&] { return !m->frame()->isBusy(); }));
    // The report's number as the device gives it ("0001" in the classic protocol).
    EXPECT_THAT(m->frame()->status().toStdString(),
                ::testing::MatchesRegex("Z отчет №0*1 — 8\\.16 € \\(записан, отива в VELM\\)"));
    EXPECT_FALSE(m->frame()->statusIsError());
    EXPECT_EQ(sim->state()["z_counter"], 1);
    // The report goes to the head office separately from the printing, so its arrival is awaited
    // after the screen is already free.
    ASSERT_TRUE(until([&] { return !received("RPC.tavrik.RetailsReport.setReport").empty(); }));
    const json z = received("RPC.tavrik.RetailsReport.setReport").back();
    EXPECT_THAT(z.dump(), HasSubstr("\"z_num\""));
    EXPECT_THAT(z.dump(), HasSubstr("8.16"));
}

TEST_P(MenuFixture, ALostZAnswerIsNotCalledAFailure) {
    sold();
    auto* m = menu();
    // The report runs, its answer is lost twice: the device's memory gives its number and totals.
    sim->fault({{"type", "silence"}, {"cmd", 69}, {"execute", true}, {"count", 20}});
    typeDigits(&window, "4");
    typeDigits(&window, "1");
    enter();
    ASSERT_TRUE(until([&] { return !m->frame()->isBusy(); }));
    EXPECT_THAT(
        m->frame()->status().toStdString(),
        ::testing::MatchesRegex("Z отчет №0*1 — 8\\.16 € \\(записан, отива в VELM\\) \\(отговорът на апарата "
                                "се загуби.*"));
    EXPECT_FALSE(m->frame()->statusIsError());
    // Exactly one: asking again after the lost answer must not run a second Z report, which would
    // close an empty day.
    EXPECT_EQ(sim->state()["z_counter"], 1);
    // Stored, so it reaches the head office (the push may already have taken it from the store).
    ASSERT_TRUE(until([&] { return !received("RPC.tavrik.RetailsReport.setReport").empty(); }));
    EXPECT_THAT(received("RPC.tavrik.RetailsReport.setReport").back().dump(), HasSubstr("8.16"));
}

// A device busy for long keeps the overlay, which says so with the seconds waited; the report then ends
// as usual once the device answers.
TEST_P(MenuFixture, ADeviceThatKeepsTheTillWaitingIsShownWithTheSeconds) {
    sold();
    auto* m = menu();
    sim->fault({{"type", "syn"}, {"cmd", 69}, {"forever", true}});
    typeDigits(&window, "4");
    typeDigits(&window, "1");
    enter();
    // The waiting text comes only after the device has been busy for a while, so it is polled for.
    // The line naming the report stays above it.
    ASSERT_TRUE(until([&] { return m->frame()->busyText().contains("Апаратът е зает… "); }))
        << m->frame()->busyText().toStdString();
    EXPECT_TRUE(m->frame()->busyText().startsWith("Z отчет…\nАпаратът е зает… "));
    sim->post("/faults/clear");
    ASSERT_TRUE(until([&] { return !m->frame()->isBusy(); }));
    EXPECT_THAT(m->frame()->status().toStdString(), ::testing::MatchesRegex("Z отчет №0*1 — 8\\.16 € .*"));
    // The long wait must not have led to the report being sent and run again.
    EXPECT_EQ(sim->state()["z_counter"], 1);
}

TEST_P(MenuFixture, ReportsWithoutADevice) {
    db->setSetting("fiscal_port", "");
    cash->reload();
    auto* m = menu();
    for (const char* choice : {"1", "2"}) {
        typeDigits(&window, "4");
        typeDigits(&window, choice);
        // Covers both choices: a confirmation is accepted if one is shown, and otherwise the
        // status is already on its way.
        if (dialog()) enter();
        ASSERT_TRUE(until([&] { return !m->frame()->status().isEmpty(); }));
        EXPECT_EQ(m->frame()->status(), "Няма зададен фискален апарат — отчет не може да се пусне");
        EXPECT_TRUE(m->frame()->statusIsError());
        // Emptied so that the second round waits for its own message and does not pass on the
        // first one's.
        m->frame()->setStatus({});
    }
}

// ---------------------------------------------------------------- service sums

TEST_P(BackOfficeFixture, ServiceSumsAreStoredAsTheDeviceRegistersThem) {
    auto* s = open<screens::ServiceSumScreen>();
    // With nothing typed, Q asks for a sum and registers none.
    letter('Q');
    EXPECT_EQ(frame()->status(), "Въведи сума");
    // A point typed first gets a zero before it, so two Backspaces are needed to empty the field
    // again.
    key(Qt::Key_Period, ".");
    EXPECT_EQ(s->amountText(), "0.");
    key(Qt::Key_Backspace);
    key(Qt::Key_Backspace);
    EXPECT_FALSE(cash->work().unsaved()); // nothing typed: nothing an update would lose
    typeDigits(&window, "12");
    ASSERT_TRUE(cash->work().unsaved());
    EXPECT_EQ(cash->work().unsaved()->what, "сумата");
    key(Qt::Key_Period, ".");
    typeDigits(&window, "345"); // a third decimal is not taken
    key(Qt::Key_Period, ".");
    EXPECT_EQ(s->amountText(), "12.34");
    // Minus turns the sum into a paying out and plus turns it back, whatever digits are already
    // there; the sum below therefore goes in.
    key(Qt::Key_Minus, "-");
    key(Qt::Key_Plus, "+");
    EXPECT_FALSE(s->out());
    letter('Q');
    ASSERT_TRUE(until([&] { return !s->busy(); }));
    EXPECT_THAT(frame()->status().toStdString(), StartsWith("Служебно въведени 12.34 € · в касата 12.34 €"));

    typeDigits(&window, "5");
    key(Qt::Key_Minus, "-");
    EXPECT_TRUE(s->out());
    enter();
    ASSERT_TRUE(until([&] { return !s->busy(); }));
    EXPECT_EQ(frame()->status(), "Служебно изведени 5.00 € · в касата 7.34 €");
    // The direction falls back to "in" after each sum, so a minus does not carry over to the next
    // one.
    EXPECT_FALSE(s->out());
    // Newest first, with the direction in the sign: the 5.00 paid out is stored as -5.0.
    const Rows sums = db->serviceSums(cash->today());
    ASSERT_EQ(sums.size(), 2U);
    EXPECT_DOUBLE_EQ(d(field(sums[0], "amount")), -5.0);
    EXPECT_DOUBLE_EQ(d(field(sums[1], "amount")), 12.34);
    // The device's own drawer agrees with the screen: 12.34 - 5.00 = 7.34.
    EXPECT_NEAR(sim->state()["cash"].get<double>(), 7.34, 1e-9);
    ASSERT_EQ(s->todayLines().size(), 2);
    EXPECT_THAT(s->todayLines()[0].toStdString(), HasSubstr("   изведени 5.00 €   · в касата 7.34 €"));

    // "2,5" in every layout is 2.50 (the BDS comma is the Q key, which used to put 2 through); that key
    // puts the sum through only when nothing is typed.
    double drawer = 7.34;
    // In the BDS layout q and comma are the same event, so one key has to act by what is typed: on
    // an empty field it tries to register, after a digit it is the decimal point.
    for (const test::Layout& layout : test::kLayouts) {
        SCOPED_TRACE(layout.name);
        press(&window, layout.q);
        EXPECT_EQ(frame()->status(), "Въведи сума");
        typeDigits(&window, "2");
        press(&window, layout.comma);
        typeDigits(&window, "5");
        EXPECT_EQ(s->amountText(), "2.5");
        enter();
        ASSERT_TRUE(until([&] { return !s->busy(); }));
        // Each layout adds 2.50 to the same drawer: 7.34, then 9.84, 12.34 and 14.84.
        drawer += 2.5;
        EXPECT_EQ(
            frame()->status(),
            QString("Служебно въведени 2.50 € · в касата %1 €").arg(QString::fromStdString(money(drawer))));
    }
}

// ---------------------------------------------------------------- messages

TEST_P(BackOfficeFixture, MessagesAreMarkedReadPerCashier) {
    db->putMessages(json::array(
        {{{"id", 1}, {"message", "Стара"}, {"createdon", "2026-03-01 08:00:00"}, {"user", "Офис"}},
         {{"id", 2}, {"message", "Нова"}, {"createdon", "2026-03-02 09:30:00"}, {"user", "Офис"}}}));
    // Counted for the cashier signed in by SetUp, number 7.
    EXPECT_EQ(cash->frame().unreadMessages(), 2);
    auto* s = open<screens::MessagesScreen>();
    ASSERT_EQ(s->messages().size(), 2U);
    EXPECT_EQ(toTextOr(field(s->messages()[0], "message")), "Нова");
    // Opening the screen marks the messages as read, yet this first showing must still set both
    // apart as new; the marks are gone at the next opening.
    EXPECT_EQ(s->findChildren<QFrame*>("newMessage").size(), 2);
    EXPECT_EQ(cash->frame().unreadMessages(), 0);
    // Opened again: nothing is new; another cashier still has both unread.
    s = open<screens::MessagesScreen>();
    EXPECT_EQ(s->findChildren<QFrame*>("newMessage").size(), 0);
    // The read marks belong to a cashier, not to the till, so changing the cashier brings both
    // messages back as unread.
    cash->cashier = Cashier{8, "Иван"};
    EXPECT_EQ(cash->frame().unreadMessages(), 2);
    key(Qt::Key_Escape);
    EXPECT_TRUE(until([&] { return closed; }, 2000));
}

// ---------------------------------------------------------------- enquiries

TEST_P(BackOfficeFixture, TheDaysSalesAndTheItemsSold) {
    sold();
    auto* daily = open<screens::DailySalesScreen>();
    const auto* table = daily->table();
    ASSERT_EQ(table->rows().size(), 2U);
    EXPECT_EQ(daily->findChild<QLabel*>("footer")->text(), "Всичко: 8.16 €");

    auto* items = open<screens::ItemsSoldScreen>();
    // No requests today: code, name, total, sold, left.
    ASSERT_EQ(items->table()->rows().size(), 2U);
    // What is left is requested less sold, and with no request it goes below zero: 0 - 0.450 =
    // -0.450.
    EXPECT_EQ(items->table()->rows()[1], (QStringList{"3", "Сирене", "", "0.450", "-0.450"}));
    EXPECT_EQ(items->table()->rows()[0], (QStringList{"1", "Хляб бял", "", "2", "-2"}));

    // Requests for runs 1 and 3, one of an item no longer in the catalogue.
    Item gone;
    // This item is put in the request only and not in the catalogue, so its name cannot be looked
    // up and the row shows a fixed text with no code.
    gone.id = 99;
    gone.num = 99;
    gone.nm = "Старо";
    db->saveRequest(cash->today(), 1, 7, {DocLine::fromItem(*db->itemById(1), 5)});
    db->saveRequest(cash->today(), 3, 7,
                    {DocLine::fromItem(*db->itemById(1), 2), DocLine::fromItem(gone, 4)});
    items = open<screens::ItemsSoldScreen>();
    const auto& rows = items->table()->rows();
    // Each run with a request gets its own column, so the columns are code, name, run 1, run 3,
    // total, sold and left; run 2 has none. For the bread that is 5 + 2 = 7 requested, 2 sold, 5
    // left.
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], (QStringList{"", "(няма в номенклатурата)", "", "4", "4", "", "4"}));
    EXPECT_EQ(rows[1], (QStringList{"1", "Хляб бял", "5", "2", "7", "2", "5"}));
    EXPECT_EQ(rows[2], (QStringList{"3", "Сирене", "", "", "", "0.450", "-0.450"}));
    // The turnover line is filled in after the screen has opened, so it is waited for. The drawer
    // holds just the one sale, 8.16.
    ASSERT_TRUE(until([&] { return frame()->status().startsWith(QStringLiteral("Оборот: ")); }));
    EXPECT_THAT(frame()->status().toStdString(), HasSubstr("Касова наличност: 8.16 €"));
    key(Qt::Key_Up); // at the top it stays there
    EXPECT_EQ(items->scrollPosition(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BackOfficeFixture, ::testing::Values("classic", "mx"));
// MenuFixture needs its own line: tests written for the base fixture are not run for it, and its
// own would have no protocol to run with.
INSTANTIATE_TEST_SUITE_P(Protocols, MenuFixture, ::testing::Values("classic", "mx"));

} // namespace
} // namespace tavrik
