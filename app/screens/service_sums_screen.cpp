/*
 * Lets the cashier type an amount, choose whether it is paid into or taken out of the till, and
 * put it through, with today's sums listed alongside. Keys reach _onKey through the frame, which
 * passes them to the session; the session holds the amount and direction and answers through say
 * and showBusy. The labels keep no state of their own: _refresh redraws them from the session
 * after each handled key. The frame has to exist before the session, and the session before the
 * first _refresh.
 */
#include "screens/service_sums_screen.h"

#include "base/money.h"
#include "cash.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tavrik::screens {

using namespace tavrik::ui;
using namespace tavrik::ui::colors;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The sign of the amount only picks the wording, and the figure is printed without it: an amount
// of -20 with 130.5 in cash reads "изведени 20.00 €   · в касата 130.50 €". Zero falls on the
// "изведени" side.
QString line(const Row& r) {
    const double amount = d(field(r, "amount"));
    return q(shortWhen(toTextOr(field(r, "createdon")))) + QStringLiteral("   ") +
           (amount > 0 ? QStringLiteral("въведени") : QStringLiteral("изведени")) + QStringLiteral(" ") +
           QString::number(std::fabs(amount), 'f', 2) + QStringLiteral(" €   · в касата ") +
           QString::number(d(field(r, "cash")), 'f', 2) + QStringLiteral(" €");
}

} // namespace

ServiceSumScreen::ServiceSumScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("serviceSumScreen"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), QStringLiteral("Служебни суми"), this);
    root->addWidget(frame_);

    auto* body = new QWidget(frame_);
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(32, 28, 32, 20);
    row->setSpacing(32);
    auto* left = new QVBoxLayout();
    left->setSpacing(16);
    heading_ = new QLabel(body);
    heading_->setFont(cashFont(26, true));
    heading_->setStyleSheet(QStringLiteral("color: %1;").arg(css(brown)));
    left->addWidget(heading_);
    amountBox_ = new QLabel(body);
    amountBox_->setObjectName(QStringLiteral("amount"));
    amountBox_->setFont(cashFont(34, true));
    amountBox_->setStyleSheet(
        QStringLiteral("background: white; border: 2px solid %1; border-radius: 8px; padding: 10px 18px;")
            .arg(css(orange)));
    left->addWidget(amountBox_);
    auto* hint = new QLabel(QStringLiteral("„−“ — изведени, „+“ — въведени"), body);
    hint->setFont(cashFont(14));
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(css(grey)));
    left->addWidget(hint);
    left->addStretch(1);
    row->addLayout(left, 1);

    auto* right = new QWidget(body);
    right->setFixedWidth(500); // a day's line whole at 1024 pixels
    auto* rcol = new QVBoxLayout(right);
    rcol->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("ДНЕС"), right);
    title->setFont(cashFont(14, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(grey)));
    rcol->addWidget(title);
    today_ = new QLabel(right);
    today_->setObjectName(QStringLiteral("today"));
    today_->setFont(cashFont(14));
    today_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    today_->setWordWrap(true);
    rcol->addWidget(today_, 1);
    row->addWidget(right);

    frame_->setBody(body);
    // Reads today's sums (a failure is said on the status line).
    ServiceSumSession::Setup setup;
    setup.device = cash_.fiscalConfigured;
    setup.cashier = cash_.cashier;
    // The lambda refers to the caller's Cash object and is kept beyond this constructor, so that
    // object must outlive the screen.
    setup.today = [&cash] { return cash.today(); };
    // Built only after the frame and labels, because the session gets this screen as its view and
    // say and showBusy use frame_ directly.
    session_ = std::make_unique<ServiceSumSession>(cash_.db(), cash_.fiscal(), std::move(setup),
                                                   static_cast<ServiceSumSession::View&>(*this));
    frame_->setChips({{"+ / −", "въведени / изведени"}, {"Q", "приключи"}, {"Esc", "откажи"}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    // Focus given to the screen lands on the frame, where the key handler is installed.
    setFocusProxy(frame_);
    // A typed amount is unsaved work.
    cash_.work().add(this, [this]() -> std::optional<HeldWork::Held> {
        // An empty amount means nothing is held; the check reads the session at the time of
        // asking, so it follows the typing.
        if (session_->amount().empty()) return std::nullopt;
        return HeldWork::Held{QStringLiteral("сумата"), true};
    });
    _refresh();
}

ServiceSumScreen::~ServiceSumScreen() = default;

bool ServiceSumScreen::busy() const {
    return frame_->isBusy();
}

QStringList ServiceSumScreen::todayLines() const {
    QStringList out;
    for (const Row& r : session_->sums())
        out << line(r);
    return out;
}

// Returns true for every key, even one it has no use for, so none is left for the frame to handle.
// While busy it returns before touching the session, so a sum under way can't be altered or put
// through again from the keyboard.
bool ServiceSumScreen::_onKey(QKeyEvent* e) {
    if (frame_->isBusy()) return true;
    const auto key = entryKeyOf(e);
    // Digits, the point and Backspace go to the amount; Q and Enter put it through.
    const auto outcome = key ? session_->press(*key) : NumberInput::Outcome::none;
    if (outcome == NumberInput::Outcome::finish) {
        // Put through by the session.
    } else if (outcome == NumberInput::Outcome::none && isMinus(e)) {
        session_->direction(true);
    } else if (isPlus(e)) {
        session_->direction(false);
    } else if (e->key() == Qt::Key_Escape) {
        // Closing waits for the event loop because onClose_ may destroy this screen, while
        // _refresh below still uses its members. With this as the context, the call is dropped if
        // the screen is gone first.
        if (onClose_) QTimer::singleShot(0, this, onClose_);
    }
    _refresh();
    return true;
}

void ServiceSumScreen::say(const std::string& text, bool error) {
    frame_->setStatus(q(text), error);
}

void ServiceSumScreen::showBusy(const std::optional<std::string>& text) {
    // No text is passed on as no busy state, which _onKey reads back through isBusy; an empty text
    // would still count as a text.
    frame_->setBusy(text ? std::optional(q(*text)) : std::nullopt);
}

void ServiceSumScreen::_refresh() {
    const bool out = session_->out();
    heading_->setText(out ? QStringLiteral("Служебно изведени") : QStringLiteral("Служебно въведени"));
    // With nothing typed a 0 stands in for the amount, so taking out starts as "− 0▏ €"; the thin
    // bar plays the text cursor, as the label has none.
    amountBox_->setText((out ? QStringLiteral("− ") : QString()) +
                        (session_->amount().empty() ? QStringLiteral("0") : amountText()) +
                        QStringLiteral("▏ €"));
    today_->setText(todayLines().join(u'\n'));
}

} // namespace tavrik::screens
