/*
 * Draws the state of a ReversalSession and feeds it the cashier's keys. _onKey turns a key into a
 * call on session_, and the session answers through the View functions: refresh, say, showBusy,
 * ask, done and leave. The session holds the typed number, the receipt found and its lines; the
 * widgets are filled from it in _refresh and keep no state of their own that matters. Answers to
 * dialogs travel back the same way, through answered(). session_ has to exist before the heading,
 * the work check and the first _refresh, which all read it.
 */
#include "screens/reversal_screen.h"

#include "cash.h"
#include "ui/cash_table.h"
#include "ui/dialogs.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;
using namespace tavrik::ui::colors;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Fixed decimals keep the column aligned: a quantity of 1.5 with 3 decimals reads 1.500.
QString fixed(const Value& v, int decimals) {
    return QString::number(d(v), 'f', decimals);
}

} // namespace

ReversalScreen::ReversalScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("reversalScreen"));
    // View is a private base, so the conversion to it can be made just from inside this class.
    session_ =
        std::make_unique<ReversalSession>(cash_.db(), cash_.fiscal(), cash_.sync(), cash_.fiscalConfigured,
                                          static_cast<ReversalSession::View&>(*this));
    const QString serial = q(session_->serial());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), QStringLiteral("Сторно"), this);
    root->addWidget(frame_);

    auto* body = new QWidget(frame_);
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(24, 20, 24, 16);
    col->setSpacing(14);
    heading_ = new QLabel(body);
    heading_->setObjectName(QStringLiteral("heading"));
    heading_->setFont(cashFont(16, true));
    heading_->setStyleSheet(QStringLiteral("color: %1;").arg(css(brown)));
    // An empty serial number is shown as no connection to the fiscal device; otherwise the heading
    // names the device whose receipts can be reversed here.
    heading_->setText(serial.isEmpty() ? QStringLiteral("НЯМА ВРЪЗКА С КАСОВИЯ АПАРАТ")
                                       : QStringLiteral("Бележка за сторниране — касов апарат ") + serial);
    col->addWidget(heading_);

    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* prompt = new QLabel(QStringLiteral("Номер на бележката: "), body);
    prompt->setFont(cashFont(15));
    row->addWidget(prompt);
    numberBox_ = new QLabel(body);
    numberBox_->setObjectName(QStringLiteral("number"));
    numberBox_->setFont(cashFont(18, true));
    numberBox_->setMinimumWidth(200);
    numberBox_->setStyleSheet(
        QStringLiteral("background: white; border: 2px solid %1; border-radius: 6px; padding: 6px 12px;")
            .arg(css(orange)));
    row->addWidget(numberBox_);
    date_ = new QLabel(body);
    date_->setObjectName(QStringLiteral("date"));
    date_->setFont(cashFont(14));
    date_->setStyleSheet(QStringLiteral("color: %1;").arg(css(grey)));
    row->addWidget(date_);
    row->addStretch(1);
    col->addLayout(row);

    table_ = new CashTable({{QStringLiteral("Код"), 110.0, false},
                            {QStringLiteral("Артикул"), std::nullopt, false},
                            {QStringLiteral("Ед. цена"), 140.0, true},
                            {QStringLiteral("К-во"), 130.0, true},
                            {QStringLiteral("Общо"), 150.0, true}},
                           body);
    col->addWidget(table_, 1);
    total_ = new QLabel(body);
    total_->setObjectName(QStringLiteral("total"));
    total_->setFont(cashFont(22, true));
    total_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    col->addWidget(total_);
    // A stretch of 0 gets nothing while the table, with stretch 1, is visible. Once the table is
    // hidden it takes the spare height and keeps the heading and the number at the top.
    col->addStretch(0);

    frame_->setBody(body);
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    setFocusProxy(frame_);
    // A receipt found for reversal, or its number being typed, is work the cashier is in the middle of.
    cash_.work().add(this, [this]() -> std::optional<HeldWork::Held> {
        // Evaluated anew at each call, so the screen stops holding work as soon as the session has
        // neither a receipt nor a typed digit.
        if (!session_->found() && session_->number().empty()) return std::nullopt;
        return HeldWork::Held{QStringLiteral("сторното"), true};
    });
    _refresh();
}

ReversalScreen::~ReversalScreen() = default;

bool ReversalScreen::busy() const {
    return frame_->isBusy();
}

bool ReversalScreen::_onKey(QKeyEvent* e) {
    // While the device works every key is swallowed, so no second reversal can be started by an
    // impatient press.
    if (frame_->isBusy()) return true;
    if (const auto digit = digitOf(e)) {
        session_->digit(*digit);
    } else if (e->key() == Qt::Key_Backspace) {
        session_->backspace();
    } else if (isEnter(e)) {
        session_->find();
    } else if (isLetter(e, 'Q')) {
        // The argument is the reason for the reversal: 0 for Q, operator error, and 1 for R,
        // complaint or return. Whether it may go ahead is left to the session.
        session_->reverse(0);
    } else if (isLetter(e, 'R')) {
        session_->reverse(1);
    } else if (e->key() == Qt::Key_Escape) {
        session_->escape();
    } else if (const int page = pageDirection(e); page != 0 && session_->found()) {
        scrollByPage(table_->controller(), page);
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- what the session asks

void ReversalScreen::say(const std::string& text, bool sound) {
    // An empty text clears the line. Any other text is shown in the error style, and sound decides
    // separately whether the alert is heard.
    if (text.empty()) {
        frame_->setStatus(QString(), false);
        return;
    }
    frame_->setStatus(q(text), true);
    if (sound) alertSound();
}

void ReversalScreen::showBusy(const std::optional<std::string>& text) {
    frame_->setBusy(text ? std::optional(q(*text)) : std::nullopt);
    // The focus returns to the frame once the work ends, so that the next key reaches _onKey.
    if (!text) frame_->setFocus(Qt::OtherFocusReason);
}

void ReversalScreen::ask(const std::string& title, const std::string& question) {
    confirmDialog(this, q(title), q(question), whileAlive(this, [](ReversalScreen& s, bool yes) {
                      // The focus is given back before the session hears the answer, so a dialog
                      // that the session opens in reply is not robbed of it.
                      s.frame_->setFocus(Qt::OtherFocusReason);
                      s.session_->answered(yes);
                  }));
}

void ReversalScreen::done(const std::string& title, const std::string& text) {
    // The screen asks to be closed when the cashier has dismissed the message, not as soon as the
    // reversal is done.
    infoDialog(this, q(title), q(text), whileAlive(this, [](ReversalScreen& s) { s.leave(); }));
}

void ReversalScreen::leave() {
    // Deferred to the event loop because onClose_ may destroy this screen, and with it the
    // session, while one of its calls is still on the stack.
    if (onClose_) QTimer::singleShot(0, this, onClose_);
}

void ReversalScreen::_refresh() {
    const auto& found = session_->found();
    numberBox_->setText(number() + QStringLiteral("▏"));
    std::vector<QStringList> rows;
    if (found) {
        std::string when = toTextOr(field(*found, "fiscal_date"));
        // A receipt without a fiscal date is shown with the time it was created.
        if (when.empty()) when = toTextOr(field(*found, "created_at"));
        date_->setText(q(bgDateTime(when)));
        for (const Row& r : session_->rows())
            rows.push_back({q(toTextOr(field(r, "num"))), q(toTextOr(field(r, "nm"))),
                            fixed(field(r, "price"), 2), fixed(field(r, "qty"), 3),
                            fixed(field(r, "sum"), 2)});
        total_->setText(QStringLiteral("Всичко: ") + q(money(d(field(*found, "total")))) +
                        QStringLiteral(" €"));
    } else {
        date_->clear();
        total_->clear();
    }
    // Without a receipt the vector is empty, so this also clears the lines of the one shown
    // before.
    table_->setRows(std::move(rows));
    // No row is marked, as no key on this screen picks a single line.
    table_->setSelected(-1);
    table_->setVisible(found.has_value());
    total_->setVisible(found.has_value());
    // Q and R are offered as hints while the session calls the receipt reversible and gives no
    // block; otherwise the hints are Enter and Esc.
    if (session_->reversible() && session_->blocked().empty())
        frame_->setChips({{"Q", "операторска грешка"}, {"R", "рекламация/връщане"}, {"Esc", "откажи"}});
    else
        frame_->setChips({{"Enter", "продължи"}, {"Esc", "откажи"}});
}

} // namespace tavrik::screens
