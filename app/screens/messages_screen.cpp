/*
 * Loads the logged-in cashier's messages once, in the constructor, marks them read in the database
 * and shows them as a scrolling column of cards. The rows are fetched before the marking, so a
 * card still knows from its own row whether the message was new. The list is not reloaded while
 * the screen lives. Without messages a centred text takes the place of the scroll area, and
 * scroll_ stays null, which the key handler and scrollPosition() check before they use it.
 */
#include "screens/messages_screen.h"

#include "cash.h"
#include "ui/keys.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;
using namespace tavrik::ui::colors;

namespace {

constexpr int kScrollStep = 120;
const QColor kNewBackground{0xFF, 0xF3, 0xE2};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A message is new when its "seen" field is null; that one test picks the object name, the colours
// and the suffix of the grey line below the text.
QWidget* card(const Row& m, QWidget* parent) {
    const bool unread = isNull(field(m, "seen"));
    auto* box = new QFrame(parent);
    box->setObjectName(unread ? QStringLiteral("newMessage") : QStringLiteral("message"));
    // The selector names this very frame because a QLabel is a QFrame too: a plain QFrame rule
    // would draw the same border around both labels inside the card.
    box->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 2px solid %3; border-radius: 10px; }")
            .arg(box->objectName(), unread ? css(kNewBackground) : QStringLiteral("white"),
                 unread ? css(orange) : css(headerGrey)));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(20, 14, 20, 14);
    col->setSpacing(6);
    auto* text = new QLabel(q(toTextOr(field(m, "message"))), box);
    text->setFont(cashFont(17));
    text->setWordWrap(true);
    // Plain text keeps Qt from reading a message that contains angle brackets as markup.
    text->setTextFormat(Qt::PlainText);
    text->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
    col->addWidget(text);
    auto* meta =
        new QLabel(q(shortWhen(toTextOr(field(m, "createdon")))) + QStringLiteral(" · ") +
                       q(toTextOr(field(m, "user"))) + (unread ? QStringLiteral(" · НОВО") : QString()),
                   box);
    meta->setObjectName(QStringLiteral("meta"));
    meta->setTextFormat(Qt::PlainText);
    meta->setFont(cashFont(13));
    meta->setStyleSheet(QStringLiteral("color: %1; border: none; background: transparent;").arg(css(grey)));
    col->addWidget(meta);
    return box;
}

} // namespace

MessagesScreen::MessagesScreen(Cash& cash, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("messagesScreen"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    frame_ = new CashScaffold(cash_.frame(), QStringLiteral("Съобщения"), this);
    root->addWidget(frame_);

    // With nobody logged in the query and the marking both run for cashier 0.
    const std::int64_t cashierId = cash_.cashier ? cash_.cashier->id : 0;
    // Either call may throw. If loading fails, messages_ stays empty and the branch for an empty
    // list runs under the error text; if just the marking fails, the rows already loaded are still
    // shown.
    try {
        // The marks shown are those from before opening: what was new stays marked new here.
        messages_ = cash_.db().messages(cashierId);
        cash_.db().markMessagesRead(cashierId);
    } catch (const std::exception& e) {
        frame_->setStatus(QStringLiteral("Съобщенията не могат да се прочетат: ") + q(e.what()), true);
    }

    if (messages_.empty()) {
        auto* none = new QLabel(QStringLiteral("Няма съобщения"), frame_);
        none->setAlignment(Qt::AlignCenter);
        none->setFont(cashFont(18));
        none->setStyleSheet(QStringLiteral("color: %1;").arg(css(grey)));
        frame_->setBody(none);
    } else {
        scroll_ = new QScrollArea(frame_);
        scroll_->setWidgetResizable(true);
        scroll_->setFrameShape(QFrame::NoFrame);
        // The area takes no focus, so the keys stay with the frame and reach _onKey.
        scroll_->setFocusPolicy(Qt::NoFocus);
        scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        auto* list = new QWidget(scroll_);
        list->setObjectName(QStringLiteral("messageList"));
        list->setStyleSheet(QStringLiteral("QWidget#messageList { background: transparent; }"));
        auto* col = new QVBoxLayout(list);
        col->setContentsMargins(32, 20, 32, 20);
        col->setSpacing(12);
        for (const Row& m : messages_)
            col->addWidget(card(m, list));
        // The stretch takes the spare height, so a few cards sit at the top at their natural size.
        col->addStretch(1);
        scroll_->setWidget(list);
        frame_->setBody(scroll_);
    }
    frame_->setChips({{"↑↓", "превърти"}, {"Esc", "назад"}});
    frame_->setKeyHandler([this](QKeyEvent* e) { return _onKey(e); });
    setFocusProxy(frame_);
}

int MessagesScreen::scrollPosition() const {
    return scroll_ ? scroll_->verticalScrollBar()->value() : 0;
}

bool MessagesScreen::_onKey(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // Closing waits for the next turn of the event loop, because onClose_ may destroy this
        // screen while its key handler is still running. With this as the timer's context, the
        // call is dropped if the screen dies first.
        if (onClose_) QTimer::singleShot(0, this, onClose_);
        return true;
    }
    if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
        if (!scroll_) return false;
        QScrollBar* bar = scroll_->verticalScrollBar();
        // The step is cut to the bar's range: from position 50, Up aims at 50 - 120 = -70 and
        // stops at the minimum, 0.
        bar->setValue(std::clamp(bar->value() + (e->key() == Qt::Key_Down ? kScrollStep : -kScrollStep),
                                 bar->minimum(), bar->maximum()));
        return true;
    }
    if (const int page = ui::pageDirection(e); page != 0 && scroll_) {
        ui::scrollByPage(scroll_->verticalScrollBar(), page);
        return true;
    }
    return false;
}

} // namespace tavrik::screens
