// The sale screen driven with real key events through its frame: without a device, and against
// fiscal-sim in both protocols, printing at the end and line by line.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "key_events.h"
#include "platform/scan_codes.h"
#include "screens/item_search_dialog.h"
#include "screens/payment_dialog.h"
#include "screens/sale_screen.h"
#include "screens/settings_screen.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "velm/sync.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using nlohmann::json;
using screens::SaleScreen;
using test::press;
using test::typeDigits;

json catalogue() {
    return json::array({
        {{"id", 1}, {"num", 1}, {"nm", "Хляб бял"}, {"price1", 1.2}, {"barcode", "3800001000011"}},
        {{"id", 2}, {"num", 2}, {"nm", "Кифла"}, {"price1", 0.8}, {"price2", 0.6}},
        {{"id", 3}, {"num", 3}, {"nm", "Сирене"}, {"price1", 12.8}, {"quantity_digits", 3}},
        {{"id", 4},
         {"num", 123},
         {"nm", "Бира наливна"},
         {"price1", 1.5},
         {"quantity_digits", 3},
         {"max_quantity", 5}},
        {{"id", 5}, {"num", 5}, {"nm", "Торта"}, {"price1", 20.0}, {"blocked", 1}},
        {{"id", 6}, {"num", 6}, {"nm", "Вода"}, {"price1", 0.9}, {"barcode", "12345678901234"}},
        {{"id", 7}, {"num", 7}, {"nm", "Баничка"}, {"price1", 12.35}},
        {{"id", 8}, {"num", 8}, {"nm", "Кифла с мак"}, {"price1", 0.9}, {"price2", 0.9}},
        {{"id", 9}, {"num", 9}, {"nm", "Кашкавал"}, {"price1", 9.45}, {"quantity_digits", 3}},
        {{"id", 10}, {"num", 10}, {"nm", "Хляб ръжен"}, {"price1", 1.51}},
        {{"id", 11}, {"num", 11}, {"nm", "Геврек"}, {"price1", 1.09}},
    });
}

// The printing situation of a test: no device, or fiscal-sim in a protocol and a print mode.
struct Situation {
    std::string protocol; // "" = no device
    bool eachRow = false;
};

std::string situationName(const ::testing::TestParamInfo<Situation>& info) {
    if (info.param.protocol.empty()) return "NoDevice";
    return info.param.protocol + (info.param.eachRow ? "_EachRow" : "_AtTheEnd");
}

class SaleFixture : public ::testing::Test {
protected:
    void start(const Situation& s) {
        situation = s;
        auto store = Db::open();
        store->replaceItems(catalogue(), json::array());
        store->setSetting("cash_id", "0029");
        if (!s.protocol.empty()) {
            sim = std::make_unique<sim::FiscalSim>(std::vector<std::string>{
                "--protocol", s.protocol, "--time-scale", "0", "--quiet", "--last-receipt", "41"});
            store->setSettings({{"fiscal_port", sim->linkSpec()},
                                {"fiscal_protocol", s.protocol},
                                {"print_mode", s.eachRow ? "each_row" : "end"}});
        }
        db = store.get();
        FiscalService::Options o;
        o.deviceClock = DeviceClock(std::chrono::milliseconds(30));
        cash = std::make_unique<Cash>(std::move(store), std::make_unique<SyncService>(*db, loop),
                                      std::make_unique<FiscalService>(*db, loop, o), loop, nullptr);
        cash->reload();
        cash->cashier = Cashier{7, "Мария"};
        openScreen();
    }

    void openScreen() {
        delete screen;
        window.resize(1280, 720);
        if (window.layout() == nullptr) new QVBoxLayout(&window);
        window.layout()->setContentsMargins(0, 0, 0, 0);
        closed = false;
        screen = new SaleScreen(
            *cash, [this] { closed = true; }, &window);
        window.layout()->addWidget(screen);
        test::showActive(&window);
        screen->frame()->setFocus();
    }

    void TearDown() override {
        for (int i = 0; i < 400 && screen != nullptr && screen->busy(); ++i)
            QTest::qWait(5);
        delete screen;
        screen = nullptr;
        cash.reset();
        sim.reset();
    }

    void key(int k, const QString& text = {}) { press(&window, k, text); }
    void enter() { key(Qt::Key_Return, QStringLiteral("\r")); }
    void esc() { key(Qt::Key_Escape); }
    // Q at its physical place: Latin, or the Bulgarian BDS layout where the key types ",".
    void finishKey(bool bds = false) {
        QKeyEvent down = bds ? test::physicalLetter('Q', Qt::Key_Comma, QStringLiteral(","))
                             : test::physicalLetter('Q', Qt::Key_Q, QStringLiteral("q"));
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QApplication::sendEvent(target, &down);
    }
    void deleteKeyCyrillic() {
        QKeyEvent down = test::physicalLetter('V', 0x43c, QStringLiteral("м"));
        QApplication::sendEvent(QApplication::focusWidget(), &down);
    }
    // Types a code, Enter, a quantity, Enter.
    void sell(const QString& code, const QString& qty = {}) {
        typeDigits(&window, code);
        enter();
        for (QChar c : qty) {
            if (c == u'.')
                key(Qt::Key_Period, QStringLiteral("."));
            else
                typeDigits(&window, QString(c));
        }
        enter();
        idle();
    }
    // Waits until the device work of the screen is over.
    void idle() {
        for (int i = 0; i < 2000 && screen->busy(); ++i)
            QTest::qWait(5);
        ASSERT_FALSE(screen->busy()) << "the device work did not end";
        QApplication::processEvents();
    }
    template <class D> D* dialog() {
        for (auto* d : ui::CashDialog::openDialogs(&window))
            if (auto* typed = qobject_cast<D*>(d)) return typed;
        return nullptr;
    }
    // Q, then the payment dialog: the amount given (nothing = the total) and Enter.
    void pay(const QString& given = {}) {
        finishKey();
        ASSERT_NE(dialog<screens::PaymentDialog>(), nullptr);
        for (QChar c : given) {
            if (c == u'.')
                key(Qt::Key_Period, QStringLiteral("."));
            else
                typeDigits(&window, QString(c));
        }
        enter();
        idle();
    }
    // The amount printed on the last paper line that carries the label; none when there is no such line.
    static std::optional<std::string> printed(const std::string& paper, const std::string& label) {
        const auto at = paper.rfind(label);
        if (at == std::string::npos) return std::nullopt;
        const auto end = paper.find('\n', at);
        std::string line =
            paper.substr(at + label.size(), end == std::string::npos ? end : end - at - label.size());
        const auto first = line.find_first_not_of(' ');
        const auto last = line.find_last_not_of(" \r");
        return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    }
    Rows receipts() {
        Rows out;
        for (std::int64_t id = 1; id < 100; ++id)
            if (auto r = db->receipt(id)) out.push_back(*r);
        return out;
    }
    std::string statusOf(const Row& r) { return toTextOr(field(r, "status")); }
    QString label(const char* name) {
        auto* l = screen->findChild<QLabel*>(QString::fromLatin1(name));
        return l != nullptr && l->isVisibleTo(screen) ? l->text() : QString();
    }

    test::TempDataHome home;
    ui::QtLoop loop;
    Situation situation;
    std::unique_ptr<sim::FiscalSim> sim;
    Db* db = nullptr;
    std::unique_ptr<Cash> cash;
    QWidget window;
    SaleScreen* screen = nullptr;
    bool closed = false;
};

class SaleScreenTest : public SaleFixture {
protected:
    void SetUp() override { start({}); }
};

class SaleDeviceTest : public SaleFixture, public ::testing::WithParamInterface<Situation> {
protected:
    void SetUp() override { start(GetParam()); }
};
class SaleAtTheEndTest : public SaleDeviceTest {};
class SaleEachRowTest : public SaleDeviceTest {};

// ---------------------------------------------------------------- without a device

TEST_F(SaleScreenTest, CodeEntryBarcodesUnknownAndBlockedItems) {
    EXPECT_EQ(screen->situation(), "без апарат");
    // 14 digits are taken, a 15th is dropped; the name column says "баркод…" from the 6th digit on.
    typeDigits(&window, "12345");
    EXPECT_EQ(screen->codeInput(), "12345");
    typeDigits(&window, "6789012345");
    EXPECT_EQ(screen->codeInput(), "12345678901234");
    enter();
    ASSERT_TRUE(screen->currentItem());
    EXPECT_EQ(screen->currentItem()->nm, "Вода");
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::quantity);
    esc();
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::code);

    typeDigits(&window, "999");
    enter();
    EXPECT_EQ(screen->message(), "Няма артикул с код 999");
    EXPECT_TRUE(screen->messageIsError());
    EXPECT_EQ(screen->codeInput(), "");

    typeDigits(&window, "5");
    enter();
    EXPECT_EQ(screen->message(), "Торта е блокиран за продажба");
    EXPECT_EQ(screen->codeInput(), "");
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::code);

    // Found by barcode, the message goes.
    typeDigits(&window, "3800001000011");
    enter();
    EXPECT_EQ(screen->currentItem()->nm, "Хляб бял");
    EXPECT_EQ(screen->message(), "");
}

TEST_F(SaleScreenTest, QuantityRules) {
    // An empty quantity sells one piece; a whole-number item ignores "." and truncates nothing typed.
    typeDigits(&window, "1");
    enter();
    key(Qt::Key_Period, ".");
    EXPECT_EQ(screen->quantityInput(), "");
    enter();
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines()[0].qty, 1);

    // 0 and "0." are refused and the entry stays.
    for (const char* zero : {"0", "0."}) {
        typeDigits(&window, "3");
        enter();
        for (const char* c = zero; *c != 0; ++c)
            *c == '.' ? key(Qt::Key_Period, ".") : typeDigits(&window, QString(QChar(*c)));
        enter();
        EXPECT_EQ(screen->message(), "Количеството не може да бъде 0") << zero;
        EXPECT_EQ(screen->mode(), SaleScreen::Mode::quantity);
        esc();
    }

    // A weighed item: "." on nothing gives "0.", a second one is ignored; "," and the keypad's too.
    typeDigits(&window, "3");
    enter();
    key(Qt::Key_Comma, ",");
    EXPECT_EQ(screen->quantityInput(), "0.");
    key(Qt::Key_Period, ".");
    EXPECT_EQ(screen->quantityInput(), "0.");
    typeDigits(&window, "455");
    enter();
    ASSERT_EQ(screen->lines().size(), 2u);
    EXPECT_DOUBLE_EQ(screen->lines()[1].qty, 0.455);
    EXPECT_DOUBLE_EQ(screen->lines()[1].sum(), 5.82); // 12.80 × 0.455 = 5.824

    // Above the maximum: the message ends in the maximum with the item's decimals, which stays typed.
    typeDigits(&window, "123");
    enter();
    typeDigits(&window, "7");
    enter();
    EXPECT_EQ(screen->message(), "Максималното позволено количество за Бира наливна е 5.000");
    EXPECT_EQ(screen->quantityInput(), "5.000");
    enter();
    ASSERT_EQ(screen->lines().size(), 3u);
    EXPECT_EQ(screen->lines()[2].qty, 5);

    // Eight digits at most; Backspace on an empty quantity goes back to the number.
    typeDigits(&window, "123");
    enter();
    key(Qt::Key_Plus, "+"); // no second price
    EXPECT_EQ(screen->message(), "Бира наливна няма втора цена");
    typeDigits(&window, "123456789");
    EXPECT_EQ(screen->quantityInput(), "12345678");
    for (int i = 0; i < 9; ++i)
        key(Qt::Key_Backspace);
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::code);
    EXPECT_EQ(screen->codeInput(), "123");
    EXPECT_FALSE(screen->price2Toggle());
}

TEST_F(SaleScreenTest, SecondPriceSelectionAndDeletion) {
    // "+" in quantity mode toggles the second price for the line to come.
    typeDigits(&window, "2");
    enter();
    key(Qt::Key_Plus, "+");
    EXPECT_TRUE(screen->price2Toggle());
    EXPECT_EQ(screen->entryPrice(), "0.60");
    typeDigits(&window, "2");
    enter();
    sell("1");
    sell("8"); // price 2 equal to price 1: no second price
    ASSERT_EQ(screen->lines().size(), 3u);
    EXPECT_TRUE(screen->lines()[0].price2);
    EXPECT_DOUBLE_EQ(screen->total(), 1.2 + 1.2 + 0.9);

    // "+" in code mode with nothing selected does nothing.
    key(Qt::Key_Plus, "+");
    EXPECT_EQ(screen->message(), "");

    // Arrows: down with nothing selected stays; up selects the last; down on the last wraps to the
    // first; up on the first keeps it.
    key(Qt::Key_Down);
    EXPECT_EQ(screen->selected(), -1);
    key(Qt::Key_Up);
    EXPECT_EQ(screen->selected(), 2);
    key(Qt::Key_Plus, "+");
    EXPECT_EQ(screen->message(), "Кифла с мак няма втора цена");
    key(Qt::Key_Down);
    EXPECT_EQ(screen->selected(), 0);
    key(Qt::Key_Up);
    EXPECT_EQ(screen->selected(), 0);
    // A selected line flips to its first price with "+".
    key(Qt::Key_Plus, "+");
    EXPECT_FALSE(screen->lines()[0].price2);
    EXPECT_DOUBLE_EQ(screen->total(), 1.6 + 1.2 + 0.9);

    // A digit clears the selection; Delete without a selection takes the last line.
    typeDigits(&window, "9");
    EXPECT_EQ(screen->selected(), -1);
    key(Qt::Key_Backspace);
    key(Qt::Key_Delete);
    ASSERT_EQ(screen->lines().size(), 2u);
    EXPECT_EQ(screen->message(), "Изтрит ред: Кифла с мак");
    EXPECT_FALSE(screen->messageIsError());
    // V at its physical place in the Cyrillic layout deletes the selected line.
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    EXPECT_EQ(screen->selected(), 0);
    deleteKeyCyrillic();
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->lines()[0].item.nm, "Хляб бял");
    EXPECT_EQ(screen->selected(), -1);
    EXPECT_EQ(label("saleCount"), "1 ред");
}

// The rows of the receipt keep the picture they were last painted with: every change of what a row
// shows, of its place or of the list's width must paint it anew.
TEST_F(SaleScreenTest, EachRowShowsWhatItHoldsAfterEveryChange) {
    auto* body = screen->findChild<QWidget*>(QStringLiteral("receiptLines"));
    ASSERT_NE(body, nullptr);
    const auto row = [&](int i) {
        QApplication::processEvents();
        return body->grab(QRect(0, i * 44, body->width(), 44)).toImage();
    };
    typeDigits(&window, "2");
    enter();
    key(Qt::Key_Plus, "+"); // second price for Кифла
    typeDigits(&window, "2");
    enter();
    sell("1");
    sell("1");
    sell("6");
    ASSERT_EQ(screen->lines().size(), 4u);
    const QImage kifla = row(0), breadShaded = row(1), bread = row(2), water = row(3);
    EXPECT_NE(breadShaded, bread); // the same item on a shaded row

    // Selected and let go again.
    key(Qt::Key_Up);
    ASSERT_EQ(screen->selected(), 3);
    EXPECT_NE(row(3), water);
    key(Qt::Key_Down); // wraps to the first
    ASSERT_EQ(screen->selected(), 0);
    EXPECT_EQ(row(3), water);
    const QImage kiflaSelected = row(0);
    EXPECT_NE(kiflaSelected, kifla);

    // Its first price again: the badge goes, the price changes.
    key(Qt::Key_Plus, "+");
    ASSERT_FALSE(screen->lines()[0].price2);
    EXPECT_NE(row(0), kiflaSelected);

    // Deleted: the rows below move up, each painted with what it holds now (the third row keeps its
    // white, only its item changes).
    key(Qt::Key_Delete);
    ASSERT_EQ(screen->lines().size(), 3u);
    ASSERT_EQ(screen->lines()[0].item.nm, "Хляб бял");
    ASSERT_EQ(screen->lines()[2].item.nm, "Вода");
    EXPECT_EQ(row(0), bread);
    EXPECT_EQ(row(1), breadShaded);
    EXPECT_NE(row(2), bread);

    // A wider window: the amounts stand at the new right edge.
    window.resize(1600, 720);
    QApplication::processEvents();
    const QImage wide = row(0);
    ASSERT_GT(wide.width(), bread.width());
    bool amountAtTheRight = false;
    for (int x = wide.width() - 80; x < wide.width(); ++x)
        for (int y = 0; y < wide.height() - 1; ++y)
            amountAtTheRight = amountAtTheRight || qGray(wide.pixel(x, y)) < 128;
    EXPECT_TRUE(amountAtTheRight);
}

TEST_F(SaleScreenTest, EscLayersAndTheSaleInProgressFlag) {
    EXPECT_FALSE(cash->saleInProgress);
    sell("1");
    EXPECT_TRUE(cash->saleInProgress);
    key(Qt::Key_Up);
    esc(); // only the selection goes
    EXPECT_EQ(screen->selected(), -1);
    EXPECT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(dialog<ui::CashDialog>(), nullptr);

    esc(); // asks
    auto* ask = dialog<ui::CashDialog>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->title(), "Откажи бона?");
    QStringList texts;
    for (auto* l : ask->findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.contains("Редът ще се изтрие.")) << texts.join(" | ").toStdString(); // not "1 реда"
    esc();                                                                                 // not confirmed
    EXPECT_EQ(screen->lines().size(), 1u);
    esc();
    enter(); // confirmed
    EXPECT_TRUE(screen->lines().empty());
    EXPECT_EQ(screen->message(), "Бонът е отказан");
    EXPECT_FALSE(cash->saleInProgress);
    EXPECT_TRUE(receipts().empty()); // nothing of it was stored

    esc(); // an empty screen goes back to the menu
    QApplication::processEvents();
    EXPECT_TRUE(closed);
}

TEST_F(SaleScreenTest, PaymentWithChangeAndTheSidePanel) {
    sell("7"); // 12.35
    EXPECT_EQ(label("saleTotal"), "12.35 €");
    finishKey();
    auto* payment = dialog<screens::PaymentDialog>();
    ASSERT_NE(payment, nullptr);
    typeDigits(&window, "12");
    key(Qt::Key_Period, ".");
    typeDigits(&window, "3");
    enter();
    EXPECT_EQ(payment->error(), "Даденото е по-малко от сумата");
    ASSERT_EQ(dialog<screens::PaymentDialog>(), payment);
    for (int i = 0; i < 4; ++i)
        key(Qt::Key_Backspace);
    typeDigits(&window, "20");
    enter();
    idle();
    ASSERT_TRUE(screen->lastReceipt());
    EXPECT_NEAR(screen->lastReceipt()->change, 7.65, 1e-9);
    EXPECT_EQ(label("lastChange"), "РЕСТО 7.65 €");
    EXPECT_EQ(label("lastTotal"), "Сума 12.35 €");
    EXPECT_EQ(label("saleToday"), "Днес: 1 бон · 12.35 €");
    EXPECT_EQ(label("saleTotal"), "0.00 €");

    // Enter with nothing typed pays exactly the total: no change.
    sell("1");
    pay();
    EXPECT_EQ(label("lastChange"), "РЕСТО 0.00 €");
    EXPECT_EQ(label("saleToday"), "Днес: 2 бона · 13.55 €");

    // The item card replaces the last receipt card while a quantity is typed.
    typeDigits(&window, "2");
    enter();
    EXPECT_EQ(label("lastChange"), "");
    EXPECT_EQ(label("itemPrice"), "Цена: 0.80 €   ·   „+“ цена 2: 0.60 €");
    EXPECT_EQ(label("itemInfo"), "ДДС група Б");
    esc();
    typeDigits(&window, "123");
    enter();
    EXPECT_EQ(label("itemInfo"), "ДДС група Б   ·   макс. 5.000   ·   на тегло");
}

// "2,5" in every layout is two and a half: the comma of the layout is the decimal point while a quantity
// is typed, even where it is the Q key (BDS, where "2,5" used to sell 2 and open the payment with "5" in
// it). Q finishes by its place once no quantity digits are pending.
TEST_F(SaleScreenTest, TheCommaOfEveryLayoutIsTheDecimalPointAndQFinishes) {
    for (const test::Layout& layout : test::kLayouts) {
        SCOPED_TRACE(layout.name);
        const std::size_t before = screen->lines().size();
        typeDigits(&window, "3");
        enter();
        typeDigits(&window, "2");
        press(&window, layout.comma);
        typeDigits(&window, "5");
        EXPECT_EQ(screen->quantityInput(), "2.5");
        EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
        enter();
        ASSERT_EQ(screen->lines().size(), before + 1);
        EXPECT_DOUBLE_EQ(screen->lines().back().qty, 2.5);

        // Q with an item chosen but no quantity typed adds 1 and pays; Q in code mode pays.
        typeDigits(&window, "1");
        enter();
        press(&window, layout.q);
        ASSERT_EQ(screen->lines().size(), before + 2);
        EXPECT_DOUBLE_EQ(screen->lines().back().qty, 1);
        ASSERT_NE(dialog<screens::PaymentDialog>(), nullptr);
        esc(); // back from the payment: the receipt stays
        press(&window, layout.q);
        ASSERT_NE(dialog<screens::PaymentDialog>(), nullptr);
        press(&window, layout.q); // nothing typed in the payment: pays the total
        idle();
        EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
        EXPECT_TRUE(screen->lines().empty());
    }
    // A weighed item with "1" typed and the Latin Q: 1 kg added, then the payment.
    typeDigits(&window, "3");
    enter();
    typeDigits(&window, "1");
    finishKey();
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_DOUBLE_EQ(screen->lines()[0].qty, 1);
    ASSERT_NE(dialog<screens::PaymentDialog>(), nullptr);
    esc();
    // Q in code mode with no lines does nothing.
    finishKey(true);
    EXPECT_NE(dialog<screens::PaymentDialog>(), nullptr); // one line: the payment
    esc();
    key(Qt::Key_Delete);
    finishKey(true);
    EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
}

// A comma for an item sold by the piece is refused aloud: "2,5" must not become 25 loaves unnoticed.
TEST_F(SaleScreenTest, ACommaForAnItemSoldByThePieceIsSaid) {
    typeDigits(&window, "1");
    enter();
    typeDigits(&window, "2");
    finishKey(true);
    EXPECT_EQ(screen->message(), "Хляб бял се продава на цели бройки");
    EXPECT_TRUE(screen->messageIsError());
    typeDigits(&window, "5");
    enter();
    EXPECT_EQ(screen->quantityInput(), "2.5");
    EXPECT_EQ(screen->message(), "Хляб бял се продава на цели бройки");
    EXPECT_TRUE(screen->lines().empty());
    EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
}

// A quantity typed and Q: a pending entry that is refused stops there, with its message; the payment
// dialog opens only once it was added.
TEST_F(SaleScreenTest, ARefusedPendingEntryStopsFinishing) {
    sell("1");
    struct Case {
        const char* code;
        const char* qty;
        const char* message;
    };
    const Case cases[] = {
        {"3", "0", "Количеството не може да бъде 0"},
        {"123", "7", "Максималното позволено количество за Бира наливна е 5.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        typeDigits(&window, c.code);
        enter();
        typeDigits(&window, c.qty);
        finishKey();
        EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
        EXPECT_EQ(screen->message(), c.message);
        EXPECT_TRUE(screen->messageIsError());
        EXPECT_EQ(screen->mode(), SaleScreen::Mode::quantity);
        EXPECT_EQ(screen->lines().size(), 1u);
        esc();
    }
    // In the BDS layout "0,250" typed on the Q key is a quarter, never "0" refused and "250" paid.
    typeDigits(&window, "3");
    enter();
    typeDigits(&window, "0");
    finishKey(true);
    typeDigits(&window, "250");
    EXPECT_EQ(screen->quantityInput(), "0.250");
    EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
    finishKey(true); // the comma of a quantity that has one: nothing
    EXPECT_EQ(screen->quantityInput(), "0.250");
    EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
    // The Latin Q adds the line and opens the payment.
    finishKey();
    ASSERT_EQ(screen->lines().size(), 2u);
    EXPECT_DOUBLE_EQ(screen->lines()[1].qty, 0.25);
    EXPECT_NE(dialog<screens::PaymentDialog>(), nullptr);
}

// The numeric pad by its physical keys: with NumLock off Qt reports Home, Delete, Clear… and no text.
TEST_F(SaleScreenTest, TheNumericPadWorksWithNumLockOff) {
    using platform::PadKey;
    auto pad = [this](PadKey k, int numLockOffKey) {
        press(&window, numLockOffKey, {}, platform::padScanCode(k), Qt::KeypadModifier);
    };
    sell("1");
    pad(PadKey::d3, Qt::Key_PageDown);
    EXPECT_EQ(screen->codeInput(), "3");
    pad(PadKey::enter, Qt::Key_Enter);
    ASSERT_EQ(screen->mode(), SaleScreen::Mode::quantity);
    pad(PadKey::dot, Qt::Key_Delete); // was: the last line deleted
    EXPECT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->quantityInput(), "0.");
    pad(PadKey::d5, Qt::Key_Clear);
    pad(PadKey::enter, Qt::Key_Enter);
    ASSERT_EQ(screen->lines().size(), 2u);
    EXPECT_DOUBLE_EQ(screen->lines()[1].qty, 0.5);

    // The pad's decimal key in code mode is a dot there too: it deletes nothing.
    pad(PadKey::dot, Qt::Key_Delete);
    EXPECT_EQ(screen->lines().size(), 2u);
    EXPECT_EQ(screen->message(), "");
    // The pad's 8 is a digit, not the arrow up.
    pad(PadKey::d8, Qt::Key_Up);
    EXPECT_EQ(screen->selected(), -1);
    EXPECT_EQ(screen->codeInput(), "8");
    // The grey Delete still deletes.
    key(Qt::Key_Backspace);
    key(Qt::Key_Delete);
    EXPECT_EQ(screen->lines().size(), 1u);
}

TEST_F(SaleScreenTest, TestReceiptsWithAndWithoutTheProductionServer) {
    // Another server: a test receipt is closed like any other and counted.
    db->setSetting("server", "http://127.0.0.1:9");
    openScreen();
    EXPECT_FALSE(screen->production());
    sell("1");
    pay();
    Rows r = receipts();
    ASSERT_EQ(r.size(), 1u);
    const auto id = toInt(field(r[0], "id"));
    const QString num = QStringLiteral("%1").arg(id, 7, 10, QChar(u'0'));
    EXPECT_EQ(statusOf(r[0]), "closed");
    EXPECT_EQ(toTextOr(field(r[0], "fiscal_num")), num.toStdString());
    EXPECT_EQ(toTextOr(field(r[0], "fiscal_serial")), "TEST0029");
    EXPECT_EQ(toTextOr(field(r[0], "fiscal_fm")), "");
    EXPECT_FALSE(toText(field(r[0], "fiscal_date")));
    EXPECT_EQ(screen->message(), "Тестов бон №" + num + " (без апарат)");
    EXPECT_EQ(screen->todayCount(), 1);

    // The production server: status "test", not counted, not sent.
    db->setSetting("server", screens::productionServer().toStdString() + "/");
    openScreen();
    EXPECT_TRUE(screen->production());
    sell("1");
    pay();
    r = receipts();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(statusOf(r[1]), "test");
    EXPECT_EQ(toTextOr(field(r[1], "sync_error")), "тестов бон без апарат");
    EXPECT_EQ(screen->todayCount(), 1);
    EXPECT_EQ(db->unsentReceipts().size(), 1u);
}

TEST_F(SaleScreenTest, SearchByNameChoosesLikeACode) {
    typeDigits(&window, "12");
    key(Qt::Key_F2);
    auto* search = dialog<screens::ItemSearchDialog>();
    ASSERT_NE(search, nullptr);
    for (QChar c : QStringLiteral("кифла"))
        press(search->field(), 0, QString(c));
    ASSERT_FALSE(search->results().empty());
    enter();
    EXPECT_EQ(dialog<screens::ItemSearchDialog>(), nullptr);
    ASSERT_TRUE(screen->currentItem());
    EXPECT_EQ(screen->currentItem()->nm, "Кифла");
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::quantity);
    // The keyboard is the screen's again.
    typeDigits(&window, "3");
    EXPECT_EQ(screen->quantityInput(), "3");

    // Esc in the dialog changes nothing.
    esc();
    key(Qt::Key_F2);
    ASSERT_NE(dialog<screens::ItemSearchDialog>(), nullptr);
    esc();
    EXPECT_EQ(dialog<screens::ItemSearchDialog>(), nullptr);
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::code);
}

TEST_F(SaleScreenTest, TheMenuOpensItWithOneAndEscOnAnEmptyReceiptGoesBack) {
    delete screen;
    screen = nullptr;
    auto* app = new CashApp(*cash, true, {}, &window);
    window.layout()->addWidget(app);
    app->show();
    app->_login(Cashier{7, "Мария"});
    app->current()->setFocus();
    typeDigits(&window, "1");
    auto* sale = qobject_cast<SaleScreen*>(app->current());
    ASSERT_NE(sale, nullptr);
    EXPECT_TRUE(sale->frame()->isVisible());
    typeDigits(&window, "1");
    enter();
    enter();
    EXPECT_TRUE(cash->saleInProgress);
    esc(); // asks: a line is there
    esc();
    key(Qt::Key_Delete);
    esc();
    QApplication::processEvents();
    EXPECT_EQ(app->current(), app->rootPage());
    EXPECT_FALSE(cash->saleInProgress);
    delete app;
}

// ---------------------------------------------------------------- with the printer

TEST_P(SaleDeviceTest, AWholeSale) {
    const bool each = GetParam().eachRow;
    EXPECT_EQ(screen->situation(), each ? "Datecs · ред по ред" : "Datecs");
    EXPECT_EQ(screen->eachRow(), each);
    sell("3", ".4566"); // weighed: the device takes 0.457, 5.85
    sell("2");
    EXPECT_DOUBLE_EQ(screen->lines()[0].qty, 0.457);
    ASSERT_EQ(screen->lines().size(), 2u);
    EXPECT_EQ(screen->lines()[0].printed, each);
    EXPECT_EQ(screen->openReceiptId().has_value(), each);
    EXPECT_EQ(receipts().size(), each ? 1u : 0u);
    // The second price for the next line, then the line deleted again.
    typeDigits(&window, "2");
    enter();
    key(Qt::Key_Plus, "+");
    typeDigits(&window, "3");
    enter();
    idle();
    ASSERT_EQ(screen->lines().size(), 3u);
    EXPECT_DOUBLE_EQ(screen->lines()[2].sum(), 1.8);
    if (each) {
        EXPECT_EQ(toInt(field(db->receiptRows(*screen->openReceiptId()).back(), "qty")), 3);
    }
    key(Qt::Key_Delete);
    idle();
    ASSERT_EQ(screen->lines().size(), 2u);
    EXPECT_EQ(screen->message(), "Изтрит ред: Кифла");
    if (each) {
        EXPECT_EQ(db->receiptRows(*screen->openReceiptId()).size(), 2u);
    }

    pay("10");
    const Rows r = receipts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(statusOf(r[0]), "closed");
    EXPECT_EQ(toTextOr(field(r[0], "fiscal_num")), "0000042");
    EXPECT_DOUBLE_EQ(d(field(r[0], "total")), 6.65);
    EXPECT_DOUBLE_EQ(d(field(r[0], "paid")), 10);
    EXPECT_EQ(db->receiptRows(toInt(field(r[0], "id"))).size(), 2u);
    EXPECT_EQ(screen->message(), "Фискален бон №0000042");
    EXPECT_EQ(label("lastChange"), "РЕСТО 3.35 €");
    EXPECT_EQ(screen->todayCount(), 1);
    EXPECT_FALSE(screen->openReceiptId());
    EXPECT_FALSE(cash->saleInProgress);

    const json state = sim->state();
    EXPECT_EQ(state["last_receipt"], "0000042");
    EXPECT_DOUBLE_EQ(state["day"]["total"].get<double>(), 6.65); // the device's total is the store's
    const std::string paper = sim->paper();
    EXPECT_NE(paper.find("Сирене"), std::string::npos);
    EXPECT_NE(paper.find("ОБЩА СУМА"), std::string::npos);
    // Line by line the deleted line went to the device and was corrected there: three sales and a
    // correction; at the end only the two lines left.
    EXPECT_EQ(state["executed"]["49"].get<int>(), each ? 4 : 2);
}

// Lines ending in half a cent: the screen, the store and the paper show the same cents, and typing the
// total pays it exactly (the device was refusing it with a cent still due).
TEST_P(SaleDeviceTest, HalfCentLinesShowStoreAndPrintTheSameCents) {
    sell("9", ".5"); // 4.725: the device prints 4.73
    sell("10", "4"); // 6.04
    EXPECT_EQ(screen->total(), 10.77);
    EXPECT_EQ(label("saleTotal"), "10.77 €");
    pay("50");
    Rows r = receipts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(statusOf(r[0]), "closed");
    EXPECT_EQ(d(field(r[0], "total")), 10.77);
    EXPECT_EQ(label("lastChange"), "РЕСТО 39.23 €");
    std::string paper = sim->paper();
    EXPECT_EQ(printed(paper, "ОБЩА СУМА"), "10.77");
    EXPECT_EQ(printed(paper, "РЕСТО"), "39.23");

    const std::size_t from = paper.size();
    sell("9", ".5");
    sell("11"); // 4.73 + 1.09
    pay("5.82");
    EXPECT_EQ(screen->message(), "Фискален бон №0000043");
    r = receipts();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(statusOf(r[1]), "closed");
    EXPECT_EQ(d(field(r[1], "total")), 5.82);
    EXPECT_EQ(d(field(r[1], "paid")), 5.82);
    EXPECT_EQ(label("lastChange"), "РЕСТО 0.00 €");
    paper = sim->paper().substr(from);
    EXPECT_EQ(printed(paper, "ОБЩА СУМА"), "5.82");
    EXPECT_EQ(printed(paper, "В БРОЙ"), "5.82");
    EXPECT_EQ(printed(paper, "РЕСТО"), std::nullopt);
    EXPECT_EQ(screen->todayTotal(), 16.59);
}

TEST_P(SaleDeviceTest, KeysAreIgnoredWhileTheDeviceWorks) {
    // The device's answer comes back through the event loop: until it is processed the screen is busy.
    typeDigits(&window, "1");
    enter();
    if (!GetParam().eachRow) {
        enter();
        finishKey();
    }
    enter();
    ASSERT_TRUE(screen->busy());
    typeDigits(&window, "2");
    key(Qt::Key_Delete);
    esc();
    finishKey();
    EXPECT_EQ(screen->codeInput(), "");
    EXPECT_EQ(dialog<ui::CashDialog>(), nullptr);
    idle();
    EXPECT_EQ(screen->codeInput(), "");
    EXPECT_EQ(screen->lines().size(), GetParam().eachRow ? 1u : 0u);
}

TEST_P(SaleAtTheEndTest, PrintingFailsTwiceThenSucceeds) {
    sim->fault({{"type", "error"}, {"cmd", 49}, {"count", 2}});
    sell("1");
    sell("6");
    for (int attempt = 0; attempt < 2; ++attempt) {
        pay();
        EXPECT_TRUE(screen->message().startsWith("Апаратът не отпечата бона: "))
            << screen->message().toStdString();
        EXPECT_TRUE(screen->messageIsError());
        EXPECT_EQ(screen->lines().size(), 2u);
    }
    pay();
    const Rows r = receipts();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(statusOf(r[0]), "failed");
    EXPECT_EQ(statusOf(r[1]), "failed");
    EXPECT_EQ(statusOf(r[2]), "closed");
    EXPECT_EQ(toTextOr(field(r[2], "fiscal_num")), sim->state()["last_receipt"].get<std::string>());
    int logged = 0;
    for (const Row& e : db->events())
        logged += toTextOr(field(e, "text")).rfind("Бонът не излезе: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(logged, 2);
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
}

// The payment reaches the device, its answer is lost and the device then stops answering: nobody can tell
// whether the receipt came out. The screen says so and keeps the receipt as it is; Q asks the device again
// and never prints the sale a second time.
TEST_P(SaleAtTheEndTest, AnUncertainReceiptIsAskedAgainAndNeverPrintedTwice) {
    db->setSettings({{"fiscal_serial", "DT512345"}, {"fiscal_fm", "02512345"}});
    sell("1");
    sell("6");
    sim->fault({{"type", "silence"}, {"cmd", 53}, {"execute", true}, {"count", 2}});
    // Every status read after the opening ones goes unanswered.
    sim->fault(
        {{"type", "silence"}, {"cmd", 74}, {"skip", situation.protocol == "mx" ? 2 : 1}, {"count", 1000}});
    pay();
    EXPECT_TRUE(screen->message().contains(QStringLiteral("не се знае дали бонът е излязъл")))
        << screen->message().toStdString();
    EXPECT_EQ(screen->lines().size(), 2u);
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(statusOf(receipts()[0]), "open");
    // The lines are what the device was given: nothing can be added now.
    typeDigits(&window, QStringLiteral("1"));
    EXPECT_EQ(screen->message(), QStringLiteral("Бонът чака апарата: Q — опитай пак, Esc — откажи"));

    sim->post("/faults/clear");
    pay();
    const Rows r = receipts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(statusOf(r[0]), "closed");
    const auto st = sim->state();
    EXPECT_EQ(st["day"]["fiscal_receipts"], 1);
    EXPECT_EQ(toTextOr(field(r[0], "fiscal_num")), st["last_receipt"].get<std::string>());
    EXPECT_EQ(st["receipt"]["open"], false);
    EXPECT_TRUE(screen->lines().empty());
    EXPECT_TRUE(screen->message().startsWith(QStringLiteral("Фискален бон №")))
        << screen->message().toStdString();
}

TEST_P(SaleEachRowTest, LineByLineRefusals) {
    // The opening refused: the stored receipt fails and no receipt is kept open.
    sim->fault({{"type", "error"}, {"cmd", 48}});
    sell("1");
    EXPECT_TRUE(screen->message().startsWith("Апаратът не прие реда: ")) << screen->message().toStdString();
    EXPECT_TRUE(screen->lines().empty());
    EXPECT_FALSE(screen->openReceiptId());
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::quantity); // the entry stays
    ASSERT_EQ(receipts().size(), 1u);
    EXPECT_EQ(statusOf(receipts()[0]), "failed");

    // The sale refused after a good opening: the receipt stays open, the next line goes into it.
    sim->fault({{"type", "error"}, {"cmd", 49}});
    enter();
    idle();
    EXPECT_TRUE(screen->lines().empty());
    ASSERT_TRUE(screen->openReceiptId());
    const auto open = *screen->openReceiptId();
    enter();
    idle();
    ASSERT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->openReceiptId(), open);
    EXPECT_EQ(receipts().size(), 2u);

    // A refused correction keeps the line; a printed line cannot change its price.
    sell("2");
    key(Qt::Key_Up);
    key(Qt::Key_Plus, "+");
    EXPECT_EQ(screen->message(), "Редът вече е в апарата — изтрий го и го въведи пак");
    sim->fault({{"type", "error"}, {"cmd", 49}}); // a correction is a sale with a negative price
    key(Qt::Key_Delete);
    idle();
    EXPECT_TRUE(screen->message().startsWith("Апаратът не прие корекцията: "))
        << screen->message().toStdString();
    EXPECT_EQ(screen->lines().size(), 2u);
    pay();
    EXPECT_EQ(statusOf(*db->receipt(open)), "closed");
    EXPECT_EQ(sim->state()["receipt"]["open"], false);
}

// Q with a quantity typed: the device refuses the line, so no payment; the next Q adds it and pays.
TEST_P(SaleEachRowTest, ALineTheDeviceRefusesStopsFinishing) {
    sell("1");
    sim->fault({{"type", "error"}, {"cmd", 49}});
    typeDigits(&window, "7");
    enter();
    typeDigits(&window, "2");
    finishKey();
    idle();
    EXPECT_TRUE(screen->message().startsWith("Апаратът не прие реда: ")) << screen->message().toStdString();
    EXPECT_EQ(dialog<screens::PaymentDialog>(), nullptr);
    EXPECT_EQ(screen->lines().size(), 1u);
    EXPECT_EQ(screen->mode(), SaleScreen::Mode::quantity);
    EXPECT_EQ(screen->quantityInput(), "2");

    finishKey();
    idle();
    ASSERT_EQ(screen->lines().size(), 2u);
    ASSERT_NE(dialog<screens::PaymentDialog>(), nullptr);
    enter();
    idle();
    EXPECT_EQ(statusOf(receipts().back()), "closed");
}

TEST_P(SaleEachRowTest, CancellingLineByLine) {
    sell("1");
    sell("6");
    const auto first = *screen->openReceiptId();
    esc();
    enter();
    idle();
    EXPECT_EQ(screen->message(), "Бонът е отказан");
    EXPECT_EQ(statusOf(*db->receipt(first)), "cancelled");
    EXPECT_EQ(sim->state()["receipt"]["open"], false);

    // The device took the payment but did not close: told as paid; cancelling records the receipt it
    // then closes.
    sell("7");
    const auto second = *screen->openReceiptId();
    sim->fault({{"type", "error"}, {"cmd", 56}});
    pay("20");
    EXPECT_TRUE(screen->message().startsWith("Бонът е платен, но не е приключен"))
        << screen->message().toStdString();
    EXPECT_EQ(screen->openReceiptId(), second);
    esc();
    enter();
    idle();
    const std::string num = sim->state()["last_receipt"];
    EXPECT_EQ(
        screen->message(),
        QString::fromStdString("Бонът вече беше платен — апаратът го приключи като №" + num + "; записан"));
    EXPECT_TRUE(screen->messageIsError());
    const Row r = *db->receipt(second);
    EXPECT_EQ(statusOf(r), "closed");
    EXPECT_EQ(toTextOr(field(r, "fiscal_num")), num);
    EXPECT_EQ(toTextOr(field(r, "sync_error")), "приключен при отказ (вече платен)");
    EXPECT_TRUE(screen->lines().empty());
    EXPECT_FALSE(screen->openReceiptId());
}

// The printer switched off: the cashier reads Bulgarian and what to do, never "Connection refused"; the
// system's words are in the events log for the technician.
TEST_P(SaleAtTheEndTest, APrinterAwayIsToldInBulgarianWithTheNextStep) {
    sell("1");
    sim->stop();
    pay();
    const std::string shown = screen->message().toStdString();
    EXPECT_TRUE(screen->messageIsError());
    EXPECT_NE(shown.find("апаратът не приема връзка — провери дали е включен"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("refused"), std::string::npos) << shown;
    bool logged = false;
    for (const Row& e : db->events())
        logged = logged || toTextOr(field(e, "text")).find("Connection refused") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(screen->lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Printer, SaleDeviceTest,
                         ::testing::Values(Situation{"classic", false}, Situation{"classic", true},
                                           Situation{"mx", false}, Situation{"mx", true}),
                         situationName);
INSTANTIATE_TEST_SUITE_P(Printer, SaleAtTheEndTest,
                         ::testing::Values(Situation{"classic", false}, Situation{"mx", false}),
                         situationName);
INSTANTIATE_TEST_SUITE_P(Printer, SaleEachRowTest,
                         ::testing::Values(Situation{"classic", true}, Situation{"mx", true}), situationName);

} // namespace
} // namespace tavrik
