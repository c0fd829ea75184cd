/*
 * Collects a numeric code from keypad and keyboard, checks it in the background and reports the
 * matching cashier through onLogin_. Both inputs end in press(), which edits code_ and error_;
 * _refresh() carries these two to the dots and the error label. While checking_ is set press()
 * ignores its keys, until the result comes back and empties the code. Beside this, loadInfo()
 * builds the info line from the store when the screen is shown and when the sync listener fires,
 * and synchronise() writes its progress and outcome there.
 */
#include "screens/login_screen.h"

#include "base/counting.h"
#include "base/text.h"
#include "cash.h"
#include "ui/background.h"
#include "ui/dialogs.h"
#include "ui/error_text.h"
#include "ui/icons.h"
#include "ui/keys.h"
#include "ui/theme.h"
#include "ui/update_button.h"
#include "ui/widgets.h"
#include "update/update_service.h"
#include "velm/sync.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavrik::screens {

using namespace tavrik::ui;

namespace {
constexpr int kMaxCode = 10;
// The button captions are also the names press() compares with, so a caption and its action change
// together.
const QString kBackspace = QStringLiteral("⌫");
const QString kOk = QStringLiteral("OK");
} // namespace

// Shows how many digits are typed without showing them. It stands outside the unnamed namespace
// because the header declares it by name for the dots_ member.
class CodeDots : public QWidget {
public:
    explicit CodeDots(QWidget* parent)
        : QWidget(parent) {
        setFixedHeight(34);
    }
    void setCount(int n) {
        filled_ = n;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // At least four circles are drawn: two digits give two filled and two hollow, six digits
        // give six filled.
        const int count = std::max(filled_, 4);
        const int d = 20, gap = 14;
        // Four circles take 4 * 20 + 3 * 14 = 122 pixels and start at x = 149 in a width of 420;
        // the longest code, ten digits, takes 326 and still fits.
        const int total = count * d + (count - 1) * gap;
        int x = (width() - total) / 2;
        for (int i = 0; i < count; ++i, x += d + gap) {
            const QRectF r(x, (height() - d) / 2.0, d, d);
            if (i < filled_) {
                p.setPen(Qt::NoPen);
                p.setBrush(colors::brown);
            } else {
                p.setPen(QPen(colors::brown, 2));
                p.setBrush(Qt::NoBrush);
            }
            p.drawEllipse(r.adjusted(1, 1, -1, -1));
        }
    }

private:
    int filled_ = 0;
};

LoginScreen::LoginScreen(Cash& cash, std::function<void(const Cashier&)> onLogin,
                         std::function<void()> onSettings, const QStringList& notices, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , onLogin_(std::move(onLogin))
    , onSettings_(std::move(onSettings)) {
    setObjectName(QStringLiteral("loginScreen"));
    // The screen itself takes the keyboard. The keypad, the scroll area and the F5 and F9 buttons
    // refuse focus, otherwise a click on one would draw the next typed digits away from
    // keyPressEvent().
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    if (!notices.isEmpty()) {
        auto* band = new QLabel(notices.join(QLatin1Char('\n')), this);
        band->setObjectName(QStringLiteral("notices"));
        band->setWordWrap(true);
        band->setFont(cashFont(13, true));
        band->setStyleSheet(QStringLiteral("background: %1; color: %2; padding: 12px 20px;")
                                .arg(css(colors::orange), css(colors::darkBrown)));
        root->addWidget(band);
    }

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* centre = new QWidget(scroll);
    centre->setObjectName(QStringLiteral("loginCentre"));
    centre->setStyleSheet(QStringLiteral("#loginCentre { background: %1; }").arg(css(colors::cream)));
    auto* col = new QVBoxLayout(centre);
    col->setAlignment(Qt::AlignCenter);
    col->setSpacing(8);
    col->addWidget(new TavrikLogo(160, centre), 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Вход в касата"), centre);
    title->setFont(cashFont(26, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::brown)));
    col->addWidget(title, 0, Qt::AlignHCenter);
    dots_ = new CodeDots(centre);
    dots_->setFixedWidth(420);
    col->addWidget(dots_, 0, Qt::AlignHCenter);
    errorLabel_ = new QLabel(centre);
    errorLabel_->setObjectName(QStringLiteral("loginError"));
    errorLabel_->setFont(cashFont(13, true));
    errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::red)));
    errorLabel_->setAlignment(Qt::AlignCenter);
    // Fixed height, so the keypad does not move when an error appears or goes.
    errorLabel_->setFixedHeight(24);
    col->addWidget(errorLabel_);

    auto* pad = new QWidget(centre);
    auto* grid = new QGridLayout(pad);
    grid->setSpacing(10);
    grid->setContentsMargins(0, 0, 0, 0);
    const QString keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", kBackspace, "0", kOk};
    for (int i = 0; i < 12; ++i) {
        auto* b = new QPushButton(keys[i], pad);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedSize(100, 70);
        b->setFont(cashFont(22, true));
        if (keys[i] == kOk)
            b->setStyleSheet(
                QStringLiteral(
                    "QPushButton { background: %1; color: white; border: none; border-radius: 10px; }")
                    .arg(css(colors::orange)));
        else
            b->setStyleSheet(
                QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid #ead9c6;"
                               " border-radius: 10px; } QPushButton:pressed { background: #fdf0e0; }")
                    .arg(css(colors::brown)));
        // The key is copied into the handler because keys is local to the constructor. Index 9,
        // the backspace, lands in row 3, column 0, with 0 and OK beside it.
        connect(b, &QPushButton::clicked, this, [this, k = keys[i]] { press(k); });
        grid->addWidget(b, i / 3, i % 3);
    }
    col->addWidget(pad, 0, Qt::AlignHCenter);
    scroll->setWidget(centre);
    root->addWidget(scroll, 1);

    // Bottom bar.
    auto* bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("loginBar"));
    bottom->setAttribute(Qt::WA_StyledBackground);
    bottom->setStyleSheet(QStringLiteral("#loginBar { background: %1; }").arg(css(colors::brown)));
    bottom->setFixedHeight(52);
    auto* bar = new QHBoxLayout(bottom);
    bar->setContentsMargins(18, 6, 12, 6);
    bar->setSpacing(10);
    // Two lines at most, broken at words: a narrow window never cuts it in the middle of one.
    infoLabel_ = new ui::MessageLine(bottom, 2);
    infoLabel_->setObjectName(QStringLiteral("loginInfo"));
    infoLabel_->setFont(cashFont(11));
    bar->addWidget(infoLabel_, 1);
    const QString barButton = QStringLiteral("QPushButton { background: rgba(255,255,255,0.14); color: "
                                             "white; border: 1px solid rgba(255,255,255,0.35);"
                                             " border-radius: 8px; padding: 6px 14px; font-weight: bold; }");
    // updates() can be null, and then neither the update button nor the version is shown.
    if (UpdateService* updates = cash_.updates()) {
        bar->addWidget(new ui::UpdateButton(*updates, cash_.installer(), &cash_.work(),
                                            ui::UpdateButton::Style::bar, bottom));
        if (const auto build = updates->installed()) {
            auto* version = new QLabel(QStringLiteral("v%1  ").arg(*build), bottom);
            version->setObjectName(QStringLiteral("loginVersion"));
            version->setFont(cashFont(11));
            version->setStyleSheet(QStringLiteral("color: white;"));
            bar->addWidget(version);
        }
    }
    auto* syncBtn =
        new QPushButton(QIcon(syncIcon(18, Qt::white)), QStringLiteral("F5 Синхронизирай"), bottom);
    syncBtn->setFocusPolicy(Qt::NoFocus);
    syncBtn->setStyleSheet(barButton);
    connect(syncBtn, &QPushButton::clicked, this, &LoginScreen::synchronise);
    bar->addWidget(syncBtn);
    auto* settingsBtn = new QPushButton(QStringLiteral("F9 Настройки"), bottom);
    settingsBtn->setFocusPolicy(Qt::NoFocus);
    settingsBtn->setStyleSheet(barButton);
    connect(settingsBtn, &QPushButton::clicked, this, [this] { onSettings_(); });
    bar->addWidget(settingsBtn);
    root->addWidget(bottom);

    // The callback holds this, so the registration must not outlive the screen; the destructor
    // ends it.
    syncListener_ = cash_.sync().addListener([this] { loadInfo(); });
    _refresh();
}

LoginScreen::~LoginScreen() {
    cash_.sync().removeListener(syncListener_);
}

// Each time the screen comes into view it takes the focus and reads the counts again, as both may
// have changed while it was hidden.
void LoginScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
    loadInfo();
}

// Reads the store on the calling thread and replaces the whole line, including any sync outcome
// that stood there. The unsent count is left out when it is zero.
void LoginScreen::loadInfo() {
    Db& db = cash_.db();
    const auto lastSync = db.setting("last_sync");
    const auto items = db.count(Table::items);
    const auto cashiers = db.count(Table::cashiers);
    const auto unsent = db.unsentCount();
    std::string text = "Каса " + cash_.cashId + " · " + counted(items, "артикул", "артикула") + " · " +
                       counted(cashiers, "касиер", "касиери") + " · синхронизирано " + shortWhen(lastSync);
    if (unsent >= 1) text += " · " + counted(unsent, "неизпратен", "неизпратени");
    info_ = QString::fromStdString(text);
    infoLabel_->setText(info_);
}

void LoginScreen::synchronise() {
    info_ = QStringLiteral("Синхронизиране с VELM…");
    infoLabel_->setText(info_);
    // The answer may come after the screen is gone; the pointer is then null and the answer is
    // dropped.
    QPointer<LoginScreen> self(this);
    cash_.sync().syncAll().then([self](const Result<std::string>& outcome) {
        if (!self) return;
        if (outcome.ok()) {
            // loadInfo() has to come first: it rebuilds info_ with the fresh counts, and only then
            // can the outcome be appended. On failure the error takes the place of the counts.
            self->loadInfo();
            self->info_ += QStringLiteral(" · ") + QString::fromStdString(outcome.value());
        } else {
            self->info_ = ui::errorText(QStringLiteral("Синхронизацията не мина: ") +
                                        QString::fromStdString(outcome.errorText()));
        }
        self->infoLabel_->setText(self->info_);
        self->setFocus(Qt::OtherFocusReason);
    });
}

// Any key let through here clears the last error. Backspace on an empty code and digits after the
// tenth leave the code as it is.
void LoginScreen::press(const QString& key) {
    if (checking_) return;
    error_.clear();
    if (key == kBackspace) {
        if (!code_.isEmpty()) code_.chop(1);
    } else if (key == kOk) {
        // Returns without _refresh(), so the dots stay filled as typed until the check is over.
        _logIn();
        return;
    } else if (key.size() == 1 && key[0].isDigit()) {
        if (code_.size() < kMaxCode) code_ += key;
    }
    _refresh();
}

void LoginScreen::_logIn() {
    // The digests of the codes take tens of milliseconds: they are compared away from this thread.
    checking_ = true;
    QPointer<LoginScreen> self(this);
    // The worker gets its own copy of the code and a reference to the store, but not the screen,
    // which may be closed meanwhile. The store must outlive the check.
    const std::string code = trim(code_.toStdString());
    // The cashier, and when there is none whether the key under the codes was replaced (the right code
    // then fails too, and the cashier must hear why).
    using Outcome = std::pair<std::optional<Cashier>, bool>;
    runInBackground<Outcome>(
        [&db = cash_.db(), code] {
            auto cashier = db.login(code);
            // Asked only when no cashier matched. No cashier with true gives the message about the
            // changed key, with false the one about a wrong code.
            const bool keyChanged = !cashier && db.keyChanged();
            return Outcome{cashier, keyChanged};
        },
        [self](Outcome outcome, std::exception_ptr error) {
            if (!self) return;
            // The lock is lifted and the code emptied for every result, so a failed try starts
            // again from an empty code.
            self->checking_ = false;
            self->code_.clear();
            const auto& cashier = outcome.first;
            if (error || !cashier) {
                alertSound();
                // A store that cannot answer is not a wrong code: the
                // cashier would type it again and again.
                self->error_ = error ? QStringLiteral("Входът не може да се провери: ") +
                                           QString::fromStdString(errorText(error))
                               : outcome.second ? QString::fromUtf8(Db::kKeyChanged)
                                                : QStringLiteral("Грешен код");
                self->_refresh();
                return;
            }
            // The dots are emptied before onLogin_, which may replace this screen; nothing touches
            // self afterwards. cashier refers into outcome, the handler's own parameter, and so
            // stays valid during the call.
            self->_refresh();
            self->onLogin_(*cashier);
        });
}

// Has to follow a change of code_ or error_ for it to be seen, as the widgets do not watch these
// fields.
void LoginScreen::_refresh() {
    dots_->setCount(static_cast<int>(code_.size()));
    errorLabel_->setText(error_);
}

// Digits, Backspace and Enter take the same way as the keypad. F5 and F9 do not pass through
// press(), so checking_ does not hold them back. An unused key is ignored and so goes on to the
// parent widget.
void LoginScreen::keyPressEvent(QKeyEvent* event) {
    if (!isKeyDown(event)) return;
    if (const auto digit = digitOf(event))
        press(QString::number(*digit));
    else if (event->key() == Qt::Key_Backspace)
        press(kBackspace);
    else if (isEnter(event))
        press(kOk);
    else if (event->key() == Qt::Key_F9)
        onSettings_();
    else if (event->key() == Qt::Key_F5)
        synchronise();
    else {
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace tavrik::screens
