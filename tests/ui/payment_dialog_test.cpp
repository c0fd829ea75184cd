// The cash payment dialog driven with real key events, in the Latin and the Bulgarian BDS layouts.

#include "base/models.h"
#include "base/money.h"
#include "key_events.h"
#include "screens/payment_dialog.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace tavrik {
namespace {

using screens::PaymentDialog;
using test::press;

struct Window {
    QWidget w;
    QWidget* page;
    std::optional<std::optional<double>> answer; // set once the dialog has answered
    PaymentDialog* dialog = nullptr;

    Window() {
        w.resize(1280, 720);
        page = new QWidget(&w);
        page->setFocusPolicy(Qt::StrongFocus);
        test::showActive(&w);
        page->setFocus();
    }
    PaymentDialog* open(double total) {
        answer.reset();
        dialog = PaymentDialog::open(page, total, [this](std::optional<double> v) { answer = v; });
        return dialog;
    }
    QString label(const char* name) const { return dialog->findChild<QLabel*>(name)->text(); }
};

// Keys by a letter each: digits, '.' and ',' on their own keys, 'k' the keypad decimal key, '<' Backspace.
void typeKeys(QWidget* w, const QString& keys) {
    for (QChar c : keys) {
        if (c.isDigit())
            test::pressDigit(w, c.digitValue());
        else if (c == '.')
            press(w, Qt::Key_Period, ".");
        else if (c == ',')
            press(w, Qt::Key_Comma, ",");
        else if (c == 'k')
            press(w, Qt::Key_Comma, ",", 0, Qt::KeypadModifier);
        else if (c == '<')
            press(w, Qt::Key_Backspace);
    }
}

void pressLatinQ(QWidget* w) {
    press(w, Qt::Key_Q, "q", platform::letterScanCode('Q'));
}
TEST(PaymentDialog, TypingTheAmountGiven) {
    struct Case {
        const char* keys;
        const char* given;
    } cases[] = {
        {"20", "20"},
        {"123456789", "12345678"}, // a ninth digit is dropped
        {"1234567.89", "1234567."},
        {"1.5.2", "1.52"}, // a second point is dropped
        {".5", "0.5"},
        {",5", "0.5"},
        {"k25", "0.25"},
        {"12<", "1"},
        {"<<", ""},
        {"3.<<7", "7"},
    };
    Window win;
    for (const Case& c : cases) {
        auto* d = win.open(12.35);
        typeKeys(&win.w, c.keys);
        EXPECT_EQ(d->given(), c.given) << c.keys;
        EXPECT_FALSE(win.answer) << c.keys;
        press(&win.w, Qt::Key_Escape);
        ASSERT_TRUE(win.answer);
        EXPECT_FALSE(*win.answer) << c.keys; // Esc goes back with nothing
    }
}

TEST(PaymentDialog, NothingTypedPaysExactlyTheTotal) {
    Window win;
    auto* d = win.open(12.35);
    EXPECT_EQ(win.label("paymentTotal"), "12.35 €");
    EXPECT_EQ(win.label("paymentGiven"), "12.35▏ €");
    EXPECT_EQ(win.label("paymentChange"), "0.00 €");
    EXPECT_DOUBLE_EQ(d->paid(), 12.35);
    press(&win.w, Qt::Key_Return, "\r");
    ASSERT_TRUE(win.answer);
    ASSERT_TRUE(*win.answer);
    EXPECT_DOUBLE_EQ(**win.answer, 12.35);
    QApplication::processEvents();
    EXPECT_TRUE(ui::CashDialog::openDialogs(&win.w).empty());
    EXPECT_EQ(QApplication::focusWidget(), win.page);
}

TEST(PaymentDialog, LessThanTheTotalIsRefusedAndTheDialogStays) {
    Window win;
    auto* d = win.open(12.35);
    typeKeys(&win.w, "12.3");
    EXPECT_EQ(win.label("paymentGiven"), "12.3▏ €");
    EXPECT_EQ(win.label("paymentChange"), "0.00 €"); // never below zero
    press(&win.w, Qt::Key_Enter, "\r", 0, Qt::KeypadModifier);
    EXPECT_FALSE(win.answer);
    EXPECT_EQ(d->error(), "Даденото е по-малко от сумата");
    EXPECT_EQ(win.label("paymentError"), "Даденото е по-малко от сумата");
    EXPECT_EQ(ui::CashDialog::openDialogs(&win.w).size(), 1u);

    // The next key clears the error; 12.349 is still short, 12.35 pays.
    typeKeys(&win.w, "49");
    EXPECT_EQ(d->error(), "");
    EXPECT_EQ(win.label("paymentError"), "");
    press(&win.w, Qt::Key_Return, "\r");
    EXPECT_FALSE(win.answer);
    typeKeys(&win.w, "<<5");
    EXPECT_EQ(d->given(), "12.35");
    press(&win.w, Qt::Key_Return, "\r");
    ASSERT_TRUE(win.answer && *win.answer);
    EXPECT_DOUBLE_EQ(**win.answer, 12.35);
}

TEST(PaymentDialog, MoreThanTheTotalShowsTheChange) {
    Window win;
    auto* d = win.open(12.35);
    typeKeys(&win.w, "20");
    EXPECT_EQ(win.label("paymentGiven"), "20▏ €");
    EXPECT_EQ(win.label("paymentChange"), "7.65 €");
    EXPECT_DOUBLE_EQ(d->change(), 7.65);
    press(&win.w, Qt::Key_Return, "\r");
    ASSERT_TRUE(win.answer && *win.answer);
    EXPECT_DOUBLE_EQ(**win.answer, 20.0);

    // The amount yielded is rounded to cents.
    win.open(0.1);
    typeKeys(&win.w, "0.1049");
    EXPECT_EQ(win.label("paymentChange"), "0.00 €");
    press(&win.w, Qt::Key_Return, "\r");
    ASSERT_TRUE(win.answer && *win.answer);
    EXPECT_DOUBLE_EQ(**win.answer, 0.1);
}

// A total with a line ending in half a cent (9.45 × 0.5 = 4.725, printed 4.73, plus 1.09): typing the
// total pays it exactly, a cent less is short, and the change is counted in cents.
TEST(PaymentDialog, ExactPaymentOfATotalWithAHalfCentLine) {
    SaleLine half;
    half.item.price1 = 9.45;
    half.qty = 0.5;
    SaleLine roll;
    roll.item.price1 = 1.09;
    roll.qty = 1;
    const double total = fromCents(totalCents({half, roll}));
    Window win;
    auto* d = win.open(total);
    EXPECT_EQ(win.label("paymentTotal"), "5.82 €");
    typeKeys(&win.w, "5.81");
    press(&win.w, Qt::Key_Return, "\r");
    EXPECT_FALSE(win.answer);
    EXPECT_EQ(d->error(), "Даденото е по-малко от сумата");
    typeKeys(&win.w, "<2");
    EXPECT_EQ(d->paidCents(), 582);
    EXPECT_EQ(win.label("paymentChange"), "0.00 €");
    press(&win.w, Qt::Key_Return, "\r");
    ASSERT_TRUE(win.answer && *win.answer);
    EXPECT_EQ(**win.answer, 5.82);

    // Totals that came out of sums of doubles are still paid by typing their cents.
    for (double sum : {0.1 + 0.2, 120 * 2.35, 281.99999999999983}) {
        SCOPED_TRACE(sum);
        d = win.open(sum);
        const QString typed = QString::fromStdString(money(sum));
        typeKeys(&win.w, typed);
        EXPECT_EQ(win.label("paymentChange"), "0.00 €");
        press(&win.w, Qt::Key_Return, "\r");
        ASSERT_TRUE(win.answer && *win.answer);
        EXPECT_EQ(**win.answer, fromCents(toCents(sum)));
    }
    d = win.open(total);
    typeKeys(&win.w, "10");
    EXPECT_EQ(d->change(), 4.18);
    EXPECT_EQ(win.label("paymentChange"), "4.18 €");
}

// Q pays; in every layout the comma of the layout is the decimal point while an amount is typed, even
// where it is the Q key (BDS): "20,5" is 20.50 there too, and Q pays once nothing is typed.
TEST(PaymentDialog, TheCommaOfEveryLayoutIsTheDecimalPointAndQPays) {
    Window win;
    for (const test::Layout& layout : test::kLayouts) {
        SCOPED_TRACE(layout.name);
        auto* d = win.open(12.35);
        typeKeys(&win.w, "20");
        press(&win.w, layout.comma);
        typeKeys(&win.w, "5");
        EXPECT_EQ(d->given(), "20.5");
        EXPECT_FALSE(win.answer);
        press(&win.w, Qt::Key_Return, "\r");
        ASSERT_TRUE(win.answer && *win.answer);
        EXPECT_DOUBLE_EQ(**win.answer, 20.5);

        // Short of the total: Q says so, unless it is the comma of a typed amount (BDS), where only
        // Enter finishes.
        const bool qTypesComma = layout.q.text == ",";
        d = win.open(12.35);
        typeKeys(&win.w, "5");
        press(&win.w, layout.q);
        EXPECT_FALSE(win.answer);
        EXPECT_EQ(d->given(), qTypesComma ? "5." : "5");
        EXPECT_EQ(d->error(), qTypesComma ? "" : "Даденото е по-малко от сумата");
        press(&win.w, Qt::Key_Return, "\r");
        EXPECT_EQ(d->error(), "Даденото е по-малко от сумата");
        press(&win.w, Qt::Key_Escape);

        // Nothing typed: Q pays exactly the total.
        d = win.open(12.35);
        press(&win.w, layout.q);
        ASSERT_TRUE(win.answer && *win.answer);
        EXPECT_DOUBLE_EQ(**win.answer, 12.35);
    }
    // Latin: Q right after digits pays them.
    auto* d = win.open(12.35);
    typeKeys(&win.w, "50");
    pressLatinQ(&win.w);
    ASSERT_TRUE(win.answer && *win.answer);
    EXPECT_DOUBLE_EQ(**win.answer, 50.0);
    EXPECT_EQ(d->given(), "50");
}

TEST(PaymentDialog, EveryKeyStaysWithTheDialog) {
    Window win;
    test::KeyCounter counter;
    win.page->installEventFilter(&counter);
    auto* d = win.open(3);
    for (int key : {Qt::Key_F2, Qt::Key_Tab, Qt::Key_Delete, Qt::Key_Up, Qt::Key_V})
        press(&win.w, key);
    press(&win.w, Qt::Key_A, "a");
    typeKeys(&win.w, "4");
    EXPECT_EQ(counter.keys, 0);
    EXPECT_EQ(d->given(), "4");
    EXPECT_FALSE(win.answer);
    EXPECT_EQ(QApplication::focusWidget(), d); // Tab did not take the focus away
}

} // namespace
} // namespace tavrik
