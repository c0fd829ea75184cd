/*
 * Asks for the cash handed over, shows the change while the amount is typed, and reports the
 * result once through a callback. Keys go through _onKey into given_, and _refresh redraws the
 * labels from given_ and error_. Amounts are compared and subtracted as whole cents and turned
 * back into a double just for the caller and the display. answer_ carries the outcome: it must be
 * set before dismiss(), because the handler of the closed signal reads it.
 */
#include "screens/payment_dialog.h"

#include "base/models.h"
#include "base/money.h"
#include "base/text.h"
#include "ui/keys.h"
#include "ui/theme.h"

#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrik::screens {

namespace {

QString euro(double x) {
    return QString::fromStdString(money(x)) + QStringLiteral(" €");
}

QLabel* rowLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(ui::cashFont(15));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(ui::css(ui::colors::grey)));
    return l;
}

QLabel* amountLabel(const QString& name, qreal size, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFont(ui::cashFont(size, true));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(ui::css(color)));
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

} // namespace

// The constructor is private, so this is the way to create the dialog. It returns at once; done
// runs later, when the dialog emits closed, with an empty optional after Esc.
PaymentDialog* PaymentDialog::open(QWidget* parent, double total,
                                   std::function<void(std::optional<double>)> done) {
    auto* d = new PaymentDialog(parent, total);
    connect(d, &CashDialog::closed, d, [d, done = std::move(done)] {
        if (done) done(d->answer_);
    });
    d->show();
    d->setFocus(Qt::OtherFocusReason);
    return d;
}

PaymentDialog::PaymentDialog(QWidget* parent, double total)
    : CashDialog(parent, QStringLiteral("Плащане в брой"))
    , total_(total)
    , totalCents_(toCents(total)) {
    setObjectName(QStringLiteral("paymentDialog"));
    card_->setFixedWidth(480);

    auto* amounts = new QWidget(card_);
    auto* grid = new QGridLayout(amounts);
    grid->setContentsMargins(0, 4, 0, 0);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);

    grid->addWidget(rowLabel(QStringLiteral("Сума"), amounts), 0, 0);
    auto* totalLabel = amountLabel(QStringLiteral("paymentTotal"), 20, ui::colors::tileText, amounts);
    totalLabel->setText(euro(total_));
    grid->addWidget(totalLabel, 0, 1);

    grid->addWidget(rowLabel(QStringLiteral("Дадени"), amounts), 1, 0);
    givenLabel_ = amountLabel(QStringLiteral("paymentGiven"), 26, ui::colors::brown, amounts);
    givenLabel_->setMinimumHeight(48);
    // This replaces the sheet set by amountLabel, so the text colour has to be repeated; %1 serves
    // both the text and the border.
    givenLabel_->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 2px solid %1; "
                                              "border-radius: 8px; padding: 2px 12px;")
                                   .arg(ui::css(ui::colors::brown), ui::css(ui::colors::cream)));
    grid->addWidget(givenLabel_, 1, 1);

    auto* divider = new QFrame(amounts);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #eadccb;"));
    grid->addWidget(divider, 2, 0, 1, 2);

    grid->addWidget(rowLabel(QStringLiteral("Ресто"), amounts), 3, 0);
    changeLabel_ = amountLabel(QStringLiteral("paymentChange"), 24, ui::colors::darkBrown, amounts);
    grid->addWidget(changeLabel_, 3, 1);
    body()->addWidget(amounts);

    errorLabel_ = new QLabel(card_);
    errorLabel_->setObjectName(QStringLiteral("paymentError"));
    errorLabel_->setFont(ui::cashFont(13, true));
    errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(ui::css(ui::colors::red)));
    errorLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The line keeps its height while empty, so the card does not jump when an error comes and goes.
    errorLabel_->setMinimumHeight(errorLabel_->fontMetrics().height() + 4);
    body()->addWidget(errorLabel_);

    auto* hint = new QLabel(card_);
    hint->setObjectName(QStringLiteral("dialogHint"));
    hint->setFont(ui::cashFont(12));
    hint->setTextFormat(Qt::RichText);
    // Filling in the colour here uses up %1 and leaves %2 as the lowest marker, so each key.arg()
    // below puts the key's name there.
    const QString key = QStringLiteral("<b style=\"color: %1\">%2</b>").arg(ui::css(ui::colors::orange));
    hint->setText(
        QStringLiteral("<span style=\"color: %1; white-space: pre\">%2: назад     %3: приключи</span>")
            .arg(ui::css(ui::colors::grey), key.arg(QStringLiteral("Esc")),
                 key.arg(QStringLiteral("Enter"))));
    buttons()->addWidget(hint);

    setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    // The first refresh comes last because it writes to the three labels created above.
    _refresh();
}

// The amount given is read from the typed text straight into cents, never through a double: an exact
// payment of a total with a half-cent line (5.82) must be enough, and the change must be the cents the
// device prints.
Cents PaymentDialog::paidCents() const {
    if (given_.empty()) return totalCents_;
    // Text that does not parse counts as 0 cents, so the change shown for it is 0.
    return parseCents(given_.text()).value_or(0);
}

bool PaymentDialog::_enough() const {
    if (given_.empty()) return true;
    // The check cuts off fractions of a cent where paidCents() rounds them. With a total of 10.00,
    // a typed 9.995 rounds to 1000 cents but is truncated to 999, so it is refused although the
    // rounded amount would match.
    return parseCentsTruncated(given_.text()).value_or(0) >= totalCents_;
}

double PaymentDialog::paid() const {
    return fromCents(paidCents());
}

double PaymentDialog::change() const {
    // Typing 20 against 5.82 gives 2000 - 582 = 1418 cents, shown as 14.18. While the typed amount
    // is still below the total the difference is negative and 0 is shown instead.
    return fromCents(std::max<Cents>(0, paidCents() - totalCents_));
}

bool PaymentDialog::_onKey(QKeyEvent* e) {
    // An error lasts until the next key of whatever kind.
    error_.clear();
    const auto key = ui::entryKeyOf(e);
    // A key that is no entry key yields the outcome none, and so still reaches the test for Esc
    // and the redraw.
    const auto outcome = key ? given_.press(*key) : NumberInput::Outcome::none;
    if (outcome == NumberInput::Outcome::finish) {
        if (_enough()) {
            // With nothing typed, paid() is the total itself, so Enter alone settles the receipt
            // exactly.
            answer_ = paid();
            dismiss();
            return true;
        }
        error_ = QStringLiteral("Даденото е по-малко от сумата");
    } else if (e->key() == Qt::Key_Escape) {
        answer_.reset();
        dismiss();
        return true;
    }
    _refresh();
    // Keys with no meaning here are consumed as well, so none is passed on from this handler.
    return true;
}

void PaymentDialog::_refresh() {
    // While nothing is typed the field shows the total, matching what paidCents() would return,
    // and the change reads zero.
    const QString shown = given_.empty() ? QString::fromStdString(money(total_)) : given();
    givenLabel_->setText(shown + QStringLiteral("▏ €"));
    changeLabel_->setText(euro(change()));
    errorLabel_->setText(error_);
}

} // namespace tavrik::screens
