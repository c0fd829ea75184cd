/*
 * Builds the frame around a screen: a top bar, a scrolling body, a status bar and a busy overlay
 * that covers them all. The host supplies the state, and its two watches refresh the
 * synchronisation button, the unread alert and the overlay until the destructor withdraws them.
 * Refreshing the button or a changed unread count ends in _fitTopBar, which tries ever more
 * compact forms of the top bar until it fits. A one-second timer drives the clock, the blinking
 * and a slower check for messages. Keys go to the screen's handler first and then to F5, but to
 * neither while the frame is busy.
 */
#include "ui/scaffold.h"

#include "base/counting.h"
#include "base/models.h"
#include "ui/error_text.h"
#include "ui/icons.h"
#include "ui/keys.h"
#include "ui/theme.h"
#include "ui/update_button.h"
#include "ui/widgets.h"

#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrik::ui {

namespace {
QLabel* whiteLabel(const QString& text, QWidget* parent, qreal size = 12, bool bold = false) {
    auto* l = new QLabel(text, parent);
    l->setFont(cashFont(size, bold));
    l->setStyleSheet(QStringLiteral("color: white;"));
    return l;
}

QString clockText() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    return QString::fromStdString(two(d.day()) + "." + two(d.month()) + "." + std::to_string(d.year()) +
                                  "  " + two(t.hour()) + ":" + two(t.minute()));
}
} // namespace

CashScaffold::CashScaffold(FrameHost& host, const QString& title, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , title_(title) {
    setObjectName(QStringLiteral("cashScaffold"));
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Top bar.
    auto* top = new QWidget(this);
    topBar_ = top;
    top->setObjectName(QStringLiteral("topBar"));
    top->setAttribute(Qt::WA_StyledBackground);
    // The #topBar selector keeps the rule to this widget; a rule without a selector would reach
    // its children too.
    top->setStyleSheet(QStringLiteral("#topBar { background: %1; }").arg(css(colors::brown)));
    top->setFixedHeight(60);
    auto* bar = new QHBoxLayout(top);
    bar->setContentsMargins(12, 6, 16, 6);
    bar->setSpacing(14);
    auto* logoTile = new QWidget(top);
    logoTile_ = logoTile;
    logoTile->setObjectName(QStringLiteral("logoTile"));
    logoTile->setAttribute(Qt::WA_StyledBackground);
    logoTile->setStyleSheet(
        QStringLiteral("#logoTile { background: %1; border-radius: 8px; }").arg(css(colors::cream)));
    auto* logoRow = new QHBoxLayout(logoTile);
    logoRow->setContentsMargins(4, 4, 4, 4);
    logoRow->addWidget(new TavrikLogo(36, logoTile));
    bar->addWidget(logoTile);
    // The title asks for its whole width; the decorations around it give way first (_fitTopBar).
    titleLabel_ = new MessageLine(top, 1);
    titleLabel_->setObjectName(QStringLiteral("frameTitle"));
    titleLabel_->setFont(cashFont(16, true));
    titleLabel_->setNaturalWidth(true);
    bar->addWidget(titleLabel_);
    cashLabel_ = whiteLabel(QString(), top, 12);
    bar->addWidget(cashLabel_);
    syncButton_ = new QPushButton(top);
    syncButton_->setObjectName(QStringLiteral("syncButton"));
    // Clicking the button must not take the keyboard focus, or the next keys would miss
    // keyPressEvent.
    syncButton_->setFocusPolicy(Qt::NoFocus);
    syncButton_->setFont(cashFont(11, true));
    syncButton_->setIconSize(QSize(18, 18));
    syncButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(255,255,255,0.14); color: white; border: 1px solid "
        "rgba(255,255,255,0.35);"
        " border-radius: 8px; padding: 5px 12px; } QPushButton:disabled { color: rgba(255,255,255,0.7); }"));
    connect(syncButton_, &QPushButton::clicked, this, &CashScaffold::synchronise);
    bar->addWidget(syncButton_);
    syncSpinner_ = new Spinner(18, Qt::white, top);
    syncSpinner_->hide();
    bar->addWidget(syncSpinner_);
    alert_ = whiteLabel(QString(), top, 11, true);
    alert_->setObjectName(QStringLiteral("messageAlert"));
    alert_->setStyleSheet(
        QStringLiteral("background: %1; color: white; border-radius: 6px; padding: 4px 10px;")
            .arg(css(colors::red)));
    // Only top-level windows have an opacity of their own, so the label fades through an effect
    // whose opacity property can be animated.
    alertOpacity_ = new QGraphicsOpacityEffect(alert_);
    alertOpacity_->setOpacity(1.0);
    alert_->setGraphicsEffect(alertOpacity_);
    alertFade_ = new QPropertyAnimation(alertOpacity_, "opacity", this);
    alertFade_->setDuration(300);
    // Hidden explicitly, so that showing the frame does not bring it up; _refreshUnread shows it
    // once there are messages.
    alert_->hide();
    bar->addWidget(alert_);
    bar->addStretch(1);
    if (QWidget* update = host_.updateButton(top)) {
        updateButton_ = update;
        // Its label follows the update service: the bar is fitted again whenever it changes.
        if (auto* button = qobject_cast<UpdateButton*>(update))
            connect(button, &UpdateButton::labelChanged, this, [this] { _fitTopBar(); });
        bar->addWidget(update);
    }
    auto* person = new QLabel(top);
    person_ = person;
    person->setPixmap(personIcon(20, Qt::white));
    cashierLabel_ = whiteLabel(QString(), top, 12, true);
    cashierLabel_->setObjectName(QStringLiteral("cashierName"));
    // Without a cashier the two widgets never enter the layout and stay hidden, so _topBarNeed
    // does not count them.
    if (const auto name = host_.cashierName()) {
        bar->addWidget(person);
        bar->addWidget(cashierLabel_);
        cashierLabel_->setText(QString::fromStdString(*name));
    } else {
        person->hide();
        cashierLabel_->hide();
    }
    clock_ = whiteLabel(clockText(), top, 13, true);
    clock_->setObjectName(QStringLiteral("clock"));
    bar->addWidget(clock_);
    root->addWidget(top);

    // Body placeholder; replaced by setBody.
    body_ = new QWidget(this);
    bodyHolder_ = body_;
    // The stretch of 1 gives the body the height the two bars leave over.
    root->addWidget(bodyHolder_, 1);

    // Status bar.
    statusBar_ = new QWidget(this);
    statusBar_->setObjectName(QStringLiteral("statusBar"));
    statusBar_->setAttribute(Qt::WA_StyledBackground);
    // A long message wraps onto more lines of the bar; it never makes the page wider than the window.
    statusBar_->setMinimumHeight(42);
    auto* sb = new QHBoxLayout(statusBar_);
    sb->setContentsMargins(16, 4, 16, 4);
    sb->setSpacing(22);
    statusText_ = new MessageLine(statusBar_, 3);
    statusText_->setObjectName(QStringLiteral("statusText"));
    statusText_->setFont(cashFont(12, true));
    statusText_->setOnElided([this](const QString& text) { host_.note(text.toStdString()); });
    sb->addWidget(statusText_, 1);
    chipsRow_ = new QHBoxLayout;
    chipsRow_->setSpacing(18);
    sb->addLayout(chipsRow_);
    root->addWidget(statusBar_);

    // Busy overlay over the whole frame.
    overlay_ = new QWidget(this);
    overlay_->setObjectName(QStringLiteral("busyOverlay"));
    overlay_->setAttribute(Qt::WA_StyledBackground);
    overlay_->setStyleSheet(QStringLiteral("#busyOverlay { background: rgba(0,0,0,0.5); }"));
    auto* ol = new QVBoxLayout(overlay_);
    ol->setAlignment(Qt::AlignCenter);
    auto* card = new QWidget(overlay_);
    card->setObjectName(QStringLiteral("busyCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#busyCard { background: white; border-radius: 14px; }"));
    auto* cl = new QHBoxLayout(card);
    cl->setContentsMargins(32, 26, 36, 26);
    cl->setSpacing(20);
    cl->addWidget(new Spinner(40, colors::brown, card));
    overlayText_ = new QLabel(card);
    overlayText_->setObjectName(QStringLiteral("busyText"));
    overlayText_->setFont(cashFont(20, true));
    overlayText_->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::brown)));
    cl->addWidget(overlayText_);
    ol->addWidget(card, 0, Qt::AlignCenter);
    // The overlay is in no layout, as it lies over the other widgets; setBusy and resizeEvent give
    // it the frame's rectangle by hand.
    overlay_->hide();

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &CashScaffold::_tick);
    timer_->start();

    // Registered only now, when the widgets these callbacks touch exist.
    syncListener_ = host_.watchSync([this] {
        _refreshSync();
        _refreshUnread();
    });
    // Runs setBusy again with the same text, only to rebuild the overlay with the current wait.
    // The argument is then busy_ itself, and assigning it to itself changes nothing.
    deviceWaitWatch_ = host_.watchDeviceWait([this] {
        if (busy_) setBusy(busy_);
    });
    setTitleText();
    _refreshSync();
    _refreshStatusBar();
}

// Both callbacks hold a bare this, so they must be withdrawn before the frame goes. The host is
// called here and therefore has to outlive the frame.
CashScaffold::~CashScaffold() {
    host_.unwatchSync(syncListener_);
    host_.unwatchDeviceWait(deviceWaitWatch_);
}

void CashScaffold::setTitleText() {
    const QString upper = title_.toUpper();
    titleLabel_->setText(upper);
    titleLabel_->setToolTip(upper);
    cashLabel_->setText(QStringLiteral("Каса ") + QString::fromStdString(host_.cashId()));
}

// Wraps body in a new scroll area and puts that in the place of the current holder, whether the
// constructor's placeholder or the scroll area of an earlier call.
void CashScaffold::setBody(QWidget* body) {
    // The body scrolls between the bars when the window is too small for it; the bars stay in view.
    auto* root = static_cast<QVBoxLayout*>(layout());
    auto* scroll = new PageScroll(body, this);
    delete root->replaceWidget(bodyHolder_, scroll); // the old layout item is ours to delete
    // replaceWidget takes the old holder out of the layout but leaves the widget alive.
    // deleteLater lets an event still running inside it finish first.
    bodyHolder_->deleteLater();
    bodyHolder_ = scroll;
    body_ = body;
    // The new scroll area is a later child and would be stacked above the overlay.
    overlay_->raise();
}

// Only an error goes through errorText; an ordinary status is shown as given. status_ keeps the
// converted text, so the tooltip shows the same words.
void CashScaffold::setStatus(const QString& status, bool error) {
    status_ = error ? errorText(status) : status;
    error_ = error;
    _refreshStatusBar();
}

void CashScaffold::setChips(const Chips& chips) {
    // takeAt only detaches an item, so the label and its layout item are each deleted here. It
    // returns null once the row is empty, which ends the loop.
    while (QLayoutItem* item = chipsRow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& [key, label] : chips) {
        auto* chip = new QLabel(statusBar_);
        chip->setObjectName(QStringLiteral("chip"));
        chip->setTextFormat(Qt::RichText);
        chip->setFont(cashFont(11));
        // The chip is rich text, so a "<" in a key or label must be escaped or it would be read as
        // markup. One arg call with all three values fills the places in a single pass, so a "%1"
        // inside a label is not replaced.
        chip->setText(QStringLiteral("<span style='color:%1; font-weight:bold'>%2</span>"
                                     "<span style='color:white'>&nbsp;%3</span>")
                          .arg(css(colors::orange), key.toHtmlEscaped(), label.toHtmlEscaped()));
        chipsRow_->addWidget(chip);
    }
}

// Gives what the overlay shows, including the line about a waiting device, and not just the text
// passed to setBusy.
QString CashScaffold::busyText() const {
    return busy_ ? overlayText_->text() : QString();
}

// None ends the busy state; an empty text still counts as busy and keeps the overlay up. While
// busy_ is set, keyPressEvent swallows every key press.
void CashScaffold::setBusy(const std::optional<QString>& text) {
    busy_ = text;
    if (busy_) {
        // A device that keeps the till waiting is told with the seconds it has waited.
        const auto wait = host_.deviceWait();
        overlayText_->setText(wait ? *busy_ + QStringLiteral("\n") + *wait : *busy_);
        overlay_->setGeometry(rect());
        // Children made after the overlay would otherwise lie above it.
        overlay_->raise();
        overlay_->show();
    } else {
        overlay_->hide();
    }
}

void CashScaffold::_refreshStatusBar() {
    // An empty status shows the ready text, while the tooltip below gets the empty string and so
    // does not appear.
    statusText_->setText(status_.isEmpty() ? QStringLiteral("Готово") : status_);
    statusText_->setToolTip(status_);
    statusBar_->setStyleSheet(
        QStringLiteral("#statusBar { background: %1; }").arg(css(error_ ? colors::red : colors::darkBrown)));
}

// While a synchronisation runs the button is disabled and the spinner stands in for its icon. The
// last error still stays in the tooltip during the run, and its icon returns afterwards if the
// error is still there.
void CashScaffold::_refreshSync() {
    const FrameHost::SyncState sync = host_.syncState();
    syncButton_->setEnabled(!sync.busy);
    syncSpinner_->setVisible(sync.busy);
    if (sync.busy)
        syncButton_->setIcon(QIcon());
    else if (sync.lastError)
        syncButton_->setIcon(QIcon(syncProblemIcon(18, Qt::white)));
    else
        syncButton_->setIcon(QIcon(syncIcon(18, Qt::white)));
    syncButton_->setToolTip(sync.lastError ? QString::fromStdString(*sync.lastError) : QString());
    _fitTopBar(); // sets the button's text, whole or short
}

void CashScaffold::_refreshUnread() {
    const int n = host_.unreadMessages();
    // An unchanged count stops here and spares the bar a new fitting.
    if (n == unread_) return;
    unread_ = n;
    alert_->setText(QStringLiteral("СЪОБЩЕНИЕ (%1)").arg(unread_));
    // Must be set before the fitting, because _topBarNeed skips hidden widgets. The full text set
    // above may be shortened there.
    alert_->setVisible(unread_ > 0);
    _fitTopBar();
}

namespace {
// The highest level _compact acts on; a further step there needs this raised, or _fitTopBar would
// never reach it.
constexpr int kLastCompaction = 6;
} // namespace

// Sets the bar to one level outright, so any level can follow any other, and each level keeps the
// savings of those below it. Level 1 drops the logo, 2 shortens the synchronisation button, 3
// drops the person icon, 4 the cash desk label, 5 shortens the alert and 6 the update button.
void CashScaffold::_compact(int level) {
    compaction_ = level;
    logoTile_->setVisible(level < 1);
    // A shorter synchronisation button keeps the key and the count of unsent documents.
    const std::int64_t unsent = host_.syncState().unsent;
    // With 3 unsent documents the button reads "F5 · 3" from level 2 on; below that the count
    // comes with its noun. With none unsent there is no count.
    if (level < 2)
        syncButton_->setText(unsent < 1
                                 ? QStringLiteral("F5 Синхронизирай")
                                 : QStringLiteral("F5 · ") +
                                       QString::fromStdString(counted(unsent, "неизпратен", "неизпратени")));
    else
        syncButton_->setText(unsent < 1 ? QStringLiteral("F5") : QStringLiteral("F5 · %1").arg(unsent));
    // Without a cashier the icon is not in the layout; showing it would draw it loose over the
    // bar.
    if (host_.cashierName()) person_->setVisible(level < 3);
    cashLabel_->setVisible(level < 4);
    if (unread_ > 0)
        alert_->setText(level < 5 ? QStringLiteral("СЪОБЩЕНИЕ (%1)").arg(unread_)
                                  : QStringLiteral("✉ %1").arg(unread_));
    // The cast gives null when there is no update button or the host supplied another kind of
    // widget, and that is then left alone.
    if (auto* update = qobject_cast<UpdateButton*>(updateButton_)) update->setCompact(level >= 6);
}

// Adds up the margins, the widgets not hidden and the gaps between them. Five widgets of 600
// pixels together need 12 + 16 + 600 + 4 × 14 = 684.
int CashScaffold::_topBarNeed() const {
    const auto* bar = static_cast<QHBoxLayout*>(topBar_->layout());
    const QMargins m = bar->contentsMargins();
    int need = m.left() + m.right();
    int items = 0;
    for (int i = 0; i < bar->count(); ++i) {
        QWidget* w = bar->itemAt(i)->widget();
        // The stretch has no widget. isHidden is asked rather than isVisible, because before the
        // frame is first shown no child is visible, yet those not hidden will take up room.
        if (w == nullptr || w->isHidden()) continue;
        ++items;
        // The title is measured from its full upper-case text, as setTitleText shows it, so it
        // counts whole even while the label is narrower.
        need += w == titleLabel_ ? titleLabel_->fontMetrics().horizontalAdvance(title_.toUpper()) + 4
                                 : w->sizeHint().width();
    }
    return need + bar->spacing() * std::max(0, items - 1);
}

void CashScaffold::_fitTopBar() {
    // Changing the decorations and activating the layouts can lead back here, through the update
    // button's labelChanged or a resize; the flag stops that recursion.
    if (fitting_) return;
    fitting_ = true;
    // Starts from the fullest form each time, so decorations come back when the window grows or a
    // text gets shorter.
    int level = 0;
    for (; level < kLastCompaction; ++level) {
        _compact(level);
        if (topBar_->width() == 0 || _topBarNeed() <= topBar_->width()) break;
    }
    // The loop measures levels 0 to 5 and leaves the first that fits applied. The last is applied
    // unmeasured, as there is nothing more to give up.
    if (level == kLastCompaction) _compact(level);
    setTitleText();
    // Laid out again now, not a turn of the event loop later (the trial levels showed and hid
    // decorations): the bar must never show the title squeezed between decorations it has given up.
    topBar_->layout()->invalidate();
    // activate does nothing on a layout that counts as up to date, hence the invalidate before it.
    // The frame's own layout follows, after the bar has reported its new size needs.
    topBar_->layout()->activate();
    topBar_->updateGeometry();
    layout()->activate();
    fitting_ = false;
}

void CashScaffold::_tick() {
    ++ticks_;
    clock_->setText(clockText());
    blink_ = !blink_;
    // Each fade starts from the opacity reached so far, so the alert does not jump. It lasts 300
    // ms and is normally over before the next tick.
    alertFade_->stop();
    alertFade_->setStartValue(alertOpacity_->opacity());
    alertFade_->setEndValue(blink_ ? 1.0 : 0.25);
    alertFade_->start();
    // True on ticks 1, 31, 61: the first check comes a second after the timer starts, then one
    // every 30 seconds.
    if (ticks_ % 30 == 1) _refreshUnread();
}

void CashScaffold::synchronise() {
    // The result may arrive after the frame is gone; the QPointer is then null and the answer is
    // dropped.
    QPointer<CashScaffold> self(this);
    host_.synchronise().then([self](const Result<std::string>& outcome) {
        if (!self) return;
        if (outcome.ok())
            showNotice(self, QStringLiteral("Синхронизирано: ") + QString::fromStdString(outcome.value()));
        else
            showNotice(self,
                       QStringLiteral("Синхронизацията не мина: ") +
                           QString::fromStdString(outcome.errorText()),
                       true);
        // Brings the keyboard back to the frame, where keyPressEvent hands the keys to the screen.
        self->setFocus(Qt::OtherFocusReason);
    });
    // Reads the state straight after the start, so a run in progress shows without waiting for the
    // watch.
    _refreshSync();
}

void CashScaffold::keyPressEvent(QKeyEvent* event) {
    if (!isKeyDown(event)) return;
    if (busy_) { // the device is at work: nothing the cashier presses counts now
        event->accept();
        return;
    }
    // The screen is asked before F5 is looked at, so it can take that key for itself.
    if (keyHandler_ && keyHandler_(event)) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_F5) {
        synchronise();
        event->accept();
        return;
    }
    // An ignored key goes on to the parent widget.
    event->ignore();
}

void CashScaffold::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again after a screen above it closed: what that screen changed (messages read) shows at once.
    _refreshUnread();
    setFocus(Qt::OtherFocusReason);
}

void CashScaffold::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The overlay follows even while hidden, and the bar is fitted again because its width may
    // have changed.
    overlay_->setGeometry(rect());
    _fitTopBar();
}

} // namespace tavrik::ui
