/*
 * Builds the till's settings form and carries out its actions, and also holds the window-mode
 * helper and the password gate that can be asked before the form opens. The constructor lays out
 * the cards and ends in _load, which copies the stored settings into the fields and keeps them in
 * loaded_ for later comparison. A button's action goes through _run, which marks the form busy and
 * hands the action a finish callback that shows the outcome and frees the buttons. Actions that
 * depend on the typed values first pass through _storeThen and _store, which may ask for
 * confirmation before writing. unsent_, loaded_, message_, error_ and busy_ are the state that
 * _refresh draws from.
 */
#include "screens/settings_screen.h"

#include "base/counting.h"
#include "base/text.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "fiscal/link.h"
#include "host_api.h"
#include "ui/dialogs.h"
#include "ui/error_text.h"
#include "ui/icons.h"
#include "ui/keys.h"
#include "ui/theme.h"
#include "ui/update_button.h"
#include "ui/widgets.h"
#include "update/update_service.h"
#include "velm/sync.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#ifndef TAVRIK_PRODUCTION_SERVER
// The build may define this macro to point the till at another server; the value here applies only
// when it does not.
#define TAVRIK_PRODUCTION_SERVER "https://velm.tavrik.bg"
#endif

namespace tavrik::screens {

using namespace tavrik::ui;

QString productionServer() {
    return QStringLiteral(TAVRIK_PRODUCTION_SERVER);
}

namespace {

// The form's fields in the order they are stored.
struct FieldSpec {
    // Serves three purposes at once: the name of the stored setting, the object name of the edit
    // and the key into fields_.
    const char* key;
    const char* label;
    // Text the field starts with; _load leaves it in place when the setting is missing or stored
    // empty.
    const char* initial;
    int width; // 0 = the rest of its row
    // Shows the edit in password echo mode; the token field can be switched to plain text with the
    // eye button.
    bool masked;
    const char* hint;
};
// The constructor picks rows by index, kFields[0] to kFields[8], so inserting or moving a row
// shifts which field lands in which card. Each row also has to be built with makeField, because
// _store looks up every key in fields_ and dereferences the edit it finds.
constexpr FieldSpec kFields[] = {
    {"server", "Адрес на сървъра", "", 0, false, "при „Друг адрес“ — напр. https://<сървър>"},
    {"token", "Токен на API-то", "", 0, true, ""},
    {"cash_id", "Номер на касата в VELM", "", 200, false, "напр. 0029"},
    {"fiscal_port", "Порт", "", 0, false,
     "COM3 / /dev/ttyS0 / tcp:IP:порт; празно = без апарат (тестови бонове)"},
    {"fiscal_baud", "Скорост", "115200", 120, false, ""},
    {"fiscal_operator", "Оператор", "1", 100, false, ""},
    {"fiscal_password", "Парола на оператора", "", 200, true, ""},
    {"sync_minutes", "Синхронизация с VELM на всеки … минути", "30", 340, false, ""},
    {"settings_password", "Парола за настройките (празно = без парола)", "", 420, true, ""},
};

// The server address as compared and stored: no blanks around it, no trailing "/".
std::string normalServer(std::string s) {
    // Trimming comes first so that a slash followed by blanks is still found at the end: " host//
    // " becomes "host//" and then "host". An empty or all-slash text ends up empty.
    s = trim(s);
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// A missing key and a key stored as empty text look the same to the caller: both give an empty
// string.
std::string valueOr(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

QLabel* greyLabel(const QString& text, QWidget* parent, qreal size = 10) {
    auto* l = new QLabel(text, parent);
    l->setFont(cashFont(size));
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::grey)));
    return l;
}

// Adds a heading and a white box to the layout passed as into, and hands the box's own layout back
// through inner. The constructor passes the same variable for successive cards, so whatever it
// adds next goes into the newest card.
QWidget* card(QWidget* parent, QVBoxLayout*& inner, const QString& title, QVBoxLayout* into) {
    auto* heading = new QLabel(title.toUpper(), parent);
    heading->setFont(cashFont(11, true));
    heading->setStyleSheet(
        QStringLiteral("color: %1; letter-spacing: 1px; margin-top: 8px;").arg(css(colors::brown)));
    into->addWidget(heading);
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("settingsCard"));
    // Asks Qt to draw the style sheet's background on this bare QWidget.
    box->setAttribute(Qt::WA_StyledBackground);
    // The #settingsCard selector limits the rule to the box itself; without it the border and
    // background would spread to the labels and edits inside.
    box->setStyleSheet(QStringLiteral(
        "#settingsCard { background: white; border-radius: 12px; border: 1px solid #eee3d6; }"));
    inner = new QVBoxLayout(box);
    inner->setContentsMargins(18, 14, 18, 16);
    inner->setSpacing(10);
    into->addWidget(box);
    return box;
}

} // namespace

void applyWindowMode(Cash& cash) {
    // Without a host there is no window to switch, so the call does nothing.
    if (cash.host() == nullptr) return;
    // Reads the database and not the form, so a changed checkbox takes effect only after _store
    // has written it. A missing setting counts as windowed.
    cash.host()->setFullScreen(cash.db().settingOr("fullscreen", "0") == "1");
}

// Answers through done: true opens the settings, false keeps them closed. The answer can come
// before this function returns, when no password is asked, or later from a dialog.
void settingsGate(QWidget* page, Cash& cash, std::function<void(bool)> done) {
    std::string password;
    try {
        password = cash.db().setting("settings_password").value_or("");
    } catch (const std::exception& e) {
        // A password that exists but cannot be read keeps the settings closed: only a technician who
        // sets a new one (tavrikctl settings set settings_password …) opens them again.
        if (page == nullptr) {
            // With no page there is nothing to show the explanation on, so the refusal is given at
            // once.
            done(false);
            return;
        }
        // done(false) is called from the dialog's own callback, so the caller does not move on
        // while the explanation is still open.
        infoDialog(
            page, QStringLiteral("Настройки"),
            QStringLiteral("Ключът е сменен: паролата за настройките не може да се прочете, затова "
                           "настройките остават затворени, а кодовете трябва да се изтеглят отново.\n"
                           "Техникът може да зададе нова парола и токен с tavrikctl:\n"
                           "tavrikctl settings set settings_password …\ntavrikctl settings set token …\n\n") +
                QString::fromStdString(e.what()),
            [done] { done(false); }, true);
        return;
    }
    if (password.empty() || page == nullptr) {
        done(true);
        return;
    }
    // The page may be destroyed while the password dialog is open; the guarded pointer then reads
    // as null in place of dangling.
    QPointer<QWidget> guard(page);
    passwordDialog(page, QStringLiteral("Парола за настройките"), QStringLiteral("Влез"),
                   [guard, password, done = std::move(done)](std::optional<QString> typed) {
                       if (!typed) { // closed without an answer: no message
                           done(false);
                           return;
                       }
                       const bool ok = typed->toStdString() == password;
                       // A wrong password is explained first and refused when that message closes.
                       // If the page is gone the message is skipped, and done(ok) below still
                       // delivers the refusal.
                       if (!ok && guard) {
                           infoDialog(
                               guard, QStringLiteral("Настройки"), QStringLiteral("Грешна парола"),
                               [done] { done(false); }, true);
                           return;
                       }
                       done(ok);
                   });
}

// Builds the widgets from top to bottom and fills them at the end. With firstRun the title and the
// save button read differently, there is no back button, and a successful save also downloads the
// data before done is called.
SettingsScreen::SettingsScreen(Cash& cash, bool firstRun, std::function<void()> done, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , firstRun_(firstRun)
    , done_(std::move(done)) {
    setObjectName(QStringLiteral("settingsScreen"));
    // Lets the page itself take the focus, so Esc and the page keys reach keyPressEvent even when
    // no field is selected.
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("settingsPage"));
    page->setStyleSheet(QStringLiteral("#settingsPage { background: %1; }").arg(css(colors::cream)));
    auto* centre = new QHBoxLayout(page);
    auto* content = new QWidget(page);
    content->setMaximumWidth(920);
    centre->addWidget(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 16, 20, 24);
    col->setSpacing(8);
    scroll->setWidget(page);

    // Builds one labelled edit with its optional hint and registers it in fields_ under its key,
    // which is how the rest of the class reaches it. The caller places the returned box in a
    // layout.
    auto makeField = [this, content](const FieldSpec& f) {
        auto* box = new QWidget(content);
        auto* l = new QVBoxLayout(box);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(3);
        auto* label = new QLabel(QString::fromUtf8(f.label), box);
        label->setFont(cashFont(10, true));
        label->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::darkBrown)));
        l->addWidget(label);
        auto* edit = new QLineEdit(QString::fromUtf8(f.initial), box);
        edit->setObjectName(QString::fromUtf8(f.key));
        edit->setFont(cashFont(12));
        if (f.masked) edit->setEchoMode(QLineEdit::Password);
        l->addWidget(edit);
        // Tests the first character, so an empty hint adds no label and takes no space.
        if (*f.hint) l->addWidget(greyLabel(QString::fromUtf8(f.hint), box, 9));
        if (f.width > 0) box->setFixedWidth(f.width);
        fields_.insert(QString::fromUtf8(f.key), edit);
        return box;
    };
    // Makes a button and adds it to actionButtons_, the list that _refresh disables while an
    // action is running.
    auto actionButton = [this, content](const QString& text, void (SettingsScreen::*slot)()) {
        auto* b = new QPushButton(text, content);
        b->setFont(cashFont(11, true));
        connect(b, &QPushButton::clicked, this, slot);
        actionButtons_.push_back(b);
        return b;
    };

    // 1. Title bar.
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(new TavrikLogo(44, content));
    auto* title = new QLabel(firstRun_ ? QStringLiteral("Първоначална настройка на касата")
                                       : QStringLiteral("Настройки на касата"),
                             content);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(cashFont(20, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::brown)));
    titleRow->addWidget(title, 1);
    if (!firstRun_) {
        auto* back = new QPushButton(QIcon(backIcon(18, colors::brown)), QStringLiteral("Назад"), content);
        back->setObjectName(QStringLiteral("backButton"));
        back->setFont(cashFont(11, true));
        connect(back, &QPushButton::clicked, this, [this] {
            if (done_) done_();
        });
        // Listed with the action buttons so that the form cannot be left by this button in the
        // middle of an action.
        actionButtons_.push_back(back);
        titleRow->addWidget(back);
    }
    col->addLayout(titleRow);

    // 2. Server.
    QVBoxLayout* box = nullptr;
    card(content, box, QStringLiteral("Сървър — към кой VELM се връзва касата"), col);
    const QUrl prod(productionServer());
    presetProduction_ = new QRadioButton(
        QStringLiteral("Работен — Таврик (%1)\n%2").arg(prod.host(), productionServer()), content);
    presetProduction_->setObjectName(QStringLiteral("presetProduction"));
    presetOther_ = new QRadioButton(QStringLiteral("Друг адрес"), content);
    presetOther_->setObjectName(QStringLiteral("presetOther"));
    auto* presets = new QHBoxLayout;
    presets->addWidget(presetProduction_);
    presets->addSpacing(24);
    presets->addWidget(presetOther_);
    presets->addStretch(1);
    box->addLayout(presets);
    // clicked fires for the user's click but not for setChecked, so _updatePresetFromField can set
    // these buttons without coming back into choosePreset.
    connect(presetProduction_, &QRadioButton::clicked, this, [this] { choosePreset(true); });
    connect(presetOther_, &QRadioButton::clicked, this, [this] { choosePreset(false); });
    box->addWidget(makeField(kFields[0]));
    auto* tokenRow = new QHBoxLayout;
    tokenRow->addWidget(makeField(kFields[1]), 1);
    eye_ = new QPushButton(content);
    eye_->setObjectName(QStringLiteral("eyeButton"));
    eye_->setIcon(QIcon(eyeIcon(20, colors::brown, false)));
    eye_->setToolTip(QStringLiteral("Покажи токена"));
    // Changes only how the token is displayed; the text in the edit, and so what gets stored,
    // stays the same.
    connect(eye_, &QPushButton::clicked, this, [this] {
        tokenRevealed_ = !tokenRevealed_;
        fields_["token"]->setEchoMode(tokenRevealed_ ? QLineEdit::Normal : QLineEdit::Password);
        eye_->setIcon(QIcon(eyeIcon(20, colors::brown, tokenRevealed_)));
        eye_->setToolTip(tokenRevealed_ ? QStringLiteral("Скрий токена") : QStringLiteral("Покажи токена"));
    });
    tokenRow->addWidget(eye_, 0, Qt::AlignBottom);
    tokenRow->addWidget(makeField(kFields[2]));
    tokenRow->addWidget(actionButton(QStringLiteral("Провери връзката"), &SettingsScreen::testConnection), 0,
                        Qt::AlignBottom);
    box->addLayout(tokenRow);
    // textEdited reports typing but not setText, so code that fills the field itself, such as
    // _load and choosePreset, has to call _updatePresetFromField on its own.
    connect(fields_["server"], &QLineEdit::textEdited, this, [this] { _updatePresetFromField(); });

    // 3. Fiscal device.
    card(content, box, QStringLiteral("Фискален апарат — Datecs"), col);
    auto* devRow = new QHBoxLayout;
    protocol_ = new QComboBox(content);
    protocol_->setObjectName(QStringLiteral("protocol"));
    // The second argument is the item's data and the value stored as fiscal_protocol. _load and
    // setProtocol select by position, so classic must stay at index 0 and mx at index 1.
    protocol_->addItem(QStringLiteral("Datecs DP-150 / FP-550 (класически)"), QStringLiteral("classic"));
    protocol_->addItem(QStringLiteral("Datecs MX / X"), QStringLiteral("mx"));
    protocol_->setFixedWidth(330);
    // Connected after the items are added: the first addItem moves the index from -1 to 0, and the
    // signal would reach _updatePasswordHint before passwordHint_ is created further down.
    connect(protocol_, &QComboBox::currentIndexChanged, this, [this] { _updatePasswordHint(); });
    devRow->addWidget(protocol_, 0, Qt::AlignBottom);
    devRow->addWidget(makeField(kFields[3]), 1);
    portMenu_ = new QToolButton(content);
    portMenu_->setObjectName(QStringLiteral("portMenu"));
    portMenu_->setText(QStringLiteral("▾"));
    portMenu_->setToolTip(QStringLiteral("Намерени портове"));
    portMenu_->setPopupMode(QToolButton::InstantPopup);
    portMenu_->setMenu(new QMenu(portMenu_));
    // The list is rebuilt each time the menu opens, so a device plugged in after the form was
    // built can still be found.
    connect(portMenu_->menu(), &QMenu::aboutToShow, this, [this] { _fillPortMenu(); });
    devRow->addWidget(portMenu_, 0, Qt::AlignBottom);
    box->addLayout(devRow);
    auto* devRow2 = new QHBoxLayout;
    devRow2->addWidget(makeField(kFields[4]));
    devRow2->addWidget(makeField(kFields[5]));
    auto* pw = makeField(kFields[6]);
    // The text is left empty here because it depends on the chosen protocol; _updatePasswordHint
    // fills it from _load and on each protocol change.
    passwordHint_ = greyLabel(QString(), pw, 9);
    pw->layout()->addWidget(passwordHint_);
    devRow2->addWidget(pw);
    devRow2->addStretch(1);
    devRow2->addWidget(actionButton(QStringLiteral("Провери апарата"), &SettingsScreen::probe), 0,
                       Qt::AlignBottom);
    devRow2->addWidget(actionButton(QStringLiteral("Свери часовника"), &SettingsScreen::setClock), 0,
                       Qt::AlignBottom);
    box->addLayout(devRow2);
    // Radio buttons under one parent exclude each other. Adding these two to the card's layout
    // moves them under that card's box, so they form a pair of their own, apart from the server
    // presets, which sit in another card.
    printEnd_ = new QRadioButton(QStringLiteral("Бонът се печата при приключване (Q)"), content);
    printEach_ = new QRadioButton(QStringLiteral("Всеки ред се печата веднага (като старата каса)"), content);
    box->addWidget(printEnd_);
    box->addWidget(printEach_);
    deviceLine_ = greyLabel(QString(), content);
    box->addWidget(deviceLine_);

    // 4. Synchronisation.
    card(content, box, QStringLiteral("Синхронизация"), col);
    auto* syncRow = new QHBoxLayout;
    syncRow->addWidget(makeField(kFields[7]));
    syncRow->addWidget(
        greyLabel(QStringLiteral("Документите се пращат веднага след записа; ако не минат — пак на "
                                 "всеки толкова минути."),
                  content),
        1);
    syncRow->addWidget(actionButton(QStringLiteral("Изпрати сега"), &SettingsScreen::sendNow), 0,
                       Qt::AlignBottom);
    box->addLayout(syncRow);
    unsentLabel_ = new QLabel(content);
    unsentLabel_->setObjectName(QStringLiteral("unsentSummary"));
    unsentLabel_->setFont(cashFont(11));
    unsentLabel_->setWordWrap(true);
    box->addWidget(unsentLabel_);

    // 5. Screen and access.
    card(content, box, QStringLiteral("Екран и достъп"), col);
    fullscreen_ = new QCheckBox(QStringLiteral("На цял екран (каса)"), content);
    box->addWidget(fullscreen_);
    box->addWidget(makeField(kFields[8]));
    // The version row exists only when the till has an update service. versionLabel_ is created
    // here and nowhere else, so _refresh can use it as the sign that the service is there.
    if (UpdateService* updates = cash_.updates()) {
        auto* versionRow = new QHBoxLayout;
        versionLabel_ = new QLabel(content);
        versionLabel_->setObjectName(QStringLiteral("versionText"));
        versionLabel_->setFont(cashFont(12, true));
        versionRow->addWidget(versionLabel_);
        versionRow->addWidget(
            actionButton(QStringLiteral("Провери за обновяване"), &SettingsScreen::checkForUpdate));
        versionRow->addWidget(new ui::UpdateButton(*updates, cash_.installer(), &cash_.work(),
                                                   ui::UpdateButton::Style::plain, content));
        versionRow->addStretch(1);
        auto* manifest = greyLabel(QString::fromStdString(updates->manifestUrl()), content);
        manifest->setObjectName(QStringLiteral("manifestAddress"));
        // Lets the address be selected with the mouse and copied.
        manifest->setTextInteractionFlags(Qt::TextSelectableByMouse);
        versionRow->addWidget(manifest);
        box->addLayout(versionRow);
    }
    box->addWidget(
        greyLabel(QStringLiteral("Базата: ") + QString::fromStdString(cash_.db().path().string()), content));

    // 6. Message, 7. save, 8. events.
    messageLabel_ = new QLabel(content);
    messageLabel_->setObjectName(QStringLiteral("settingsMessage"));
    messageLabel_->setAlignment(Qt::AlignCenter);
    messageLabel_->setWordWrap(true);
    messageLabel_->setFont(cashFont(12, true));
    col->addWidget(messageLabel_);
    auto* saveButton =
        actionButton(firstRun_ ? QStringLiteral("Запази и синхронизирай") : QStringLiteral("Запази"),
                     &SettingsScreen::save);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    saveButton->setProperty("primary", true);
    saveButton->setMinimumHeight(44);
    col->addWidget(saveButton);
    // Kept as a member, unlike the other cards' layouts, because _refresh later shows or hides
    // this card through it.
    eventsBox_ = nullptr;
    card(content, eventsBox_, QStringLiteral("Дневник"), col);
    events_ = new QLabel(content);
    events_->setObjectName(QStringLiteral("eventsLog"));
    // The log is drawn as HTML to colour each line by its level, so the texts put into it have to
    // be escaped, as _refresh does.
    events_->setTextFormat(Qt::RichText);
    events_->setFont(cashFont(10));
    events_->setWordWrap(true);
    eventsBox_->addWidget(events_);
    col->addStretch(1);

    // Comes last because it writes to nearly every widget created above.
    _load();
}

// Fills the form from the database and draws it. The order matters: the fields first, then the
// preset, the hint and the state that depend on them.
void SettingsScreen::_load() {
    loaded_ = cash_.db().allSettings();
    for (const FieldSpec& f : kFields) {
        const std::string v = valueOr(loaded_, f.key);
        // Only non-empty values replace the initial text. A missing fiscal_baud, for example,
        // leaves 115200 in its field, and the next save stores that value.
        if (!v.empty()) fields_[QString::fromUtf8(f.key)]->setText(QString::fromStdString(v));
    }
    // A till with no stored server starts with the production address, so the production preset
    // comes up selected.
    if (fields_["server"]->text().isEmpty()) fields_["server"]->setText(productionServer());
    const std::string protocol = valueOr(loaded_, "fiscal_protocol");
    // Any value other than "mx", including a missing one, selects the classic protocol.
    protocol_->setCurrentIndex(protocol == "mx" ? 1 : 0);
    (valueOr(loaded_, "print_mode") == "each_row" ? printEach_ : printEnd_)->setChecked(true);
    fullscreen_->setChecked(valueOr(loaded_, "fullscreen") == "1");
    _updatePresetFromField();
    // Needed even though the combo box has a signal for this: setting index 0 when it is already 0
    // emits nothing, and the hint would stay empty.
    _updatePasswordHint();
    _reloadState();
}

// Reads the unsent counts again before drawing. The same counts decide in _store whether a change
// of server or till needs a confirmation, so they are renewed whenever an action finishes.
void SettingsScreen::_reloadState() {
    unsent_ = cash_.db().unsent();
    _refresh();
}

std::int64_t SettingsScreen::_unsentTotal() const {
    std::int64_t total = 0;
    for (const auto& [k, v] : unsent_)
        total += v;
    return total;
}

// Names four kinds of unsent records, while the total covers every kind in unsent_. With 2
// receipts and 1 entry under docs the line shows 2, 0, 0 and 1, and a total of 3.
QString SettingsScreen::unsentText() const {
    const std::int64_t total = _unsentTotal();
    // Works on a copy because operator[] adds a zero entry for a kind that is missing; this method
    // is const and unsent_ must stay as it was read.
    std::map<std::string, std::int64_t> n(unsent_.begin(), unsent_.end());
    QString text = QString::fromStdString(
        "Неизпратени: " + counted(n["receipts"], "бон", "бона") + ", " +
        counted(n["reports"], "Z отчет", "Z отчета") + ", " + counted(n["requests"], "заявка", "заявки") +
        ", " + counted(n["docs"], "доставка/ревизия/брак", "доставки/ревизии/брак") + " (общо " +
        std::to_string(total) + ")");
    text += QStringLiteral("\nПоследно изтеглено: ") +
            QString::fromStdString(shortWhen(cash_.db().setting("last_sync"))) +
            QStringLiteral(" · последно изпратено: ") +
            QString::fromStdString(shortWhen(cash_.db().setting("last_push")));
    if (const auto& err = cash_.sync().lastError())
        text += QStringLiteral("\nПоследна грешка: ") + QString::fromStdString(*err);
    return text;
}

// Redraws what can change while the form is open: version, unsent counts, device line, message,
// buttons and log. It does not touch the edit fields, so calling it during an action keeps what
// the user has typed.
void SettingsScreen::_refresh() {
    if (versionLabel_) {
        const auto build = cash_.updates()->installed();
        versionLabel_->setText(QStringLiteral("Версия ") +
                               (build ? QStringLiteral("v%1").arg(*build) : QStringLiteral("—")));
    }
    std::int64_t total = 0;
    for (const auto& [k, v] : unsent_)
        total += v;
    unsentLabel_->setText(unsentText());
    unsentLabel_->setStyleSheet(
        QStringLiteral("color: %1;").arg(css(total >= 1 ? colors::red : colors::grey)));

    const std::string serial = valueOr(loaded_, "fiscal_serial");
    // The serial number decides whether the line is shown. _store blanks it when the port or
    // protocol changes, which hides the line even though the old model name is still stored.
    deviceLine_->setVisible(!serial.empty());
    deviceLine_->setText(QString::fromStdString("Последно: " + valueOr(loaded_, "fiscal_model") +
                                                " · сериен " + serial + " · ФП " +
                                                valueOr(loaded_, "fiscal_fm")));

    messageLabel_->setVisible(!message_.isEmpty());
    messageLabel_->setText(message_);
    messageLabel_->setStyleSheet(
        QStringLiteral("color: %1;").arg(css(error_ ? colors::red : colors::darkBrown)));

    // The buttons stay disabled from _run until finish is called, so a second click cannot start
    // another action over the first.
    for (QWidget* b : actionButtons_)
        b->setEnabled(!busy_);

    QString log;
    for (const Row& e : cash_.db().events()) {
        const std::string level = toTextOr(tavrik::field(e, "level"));
        const QColor c = level == "error"  ? colors::red
                         : level == "warn" ? QColor(0xB0, 0x6A, 0x10)
                                           : colors::tileText;
        // The date and the text are escaped so that a "<" or "&" in an event shows as itself. The
        // three values go in with a single arg call, which replaces in one pass, so a "%1" inside
        // an event's text is left alone.
        log += QStringLiteral("<div style='color:%1'>%2&nbsp;&nbsp;%3</div>")
                   .arg(css(c),
                        QString::fromStdString(shortWhen(toText(tavrik::field(e, "at")))).toHtmlEscaped(),
                        QString::fromStdString(toTextOr(tavrik::field(e, "text"))).toHtmlEscaped());
    }
    events_->setText(log);
    // eventsBox_ is a layout; its parent widget is the white box built by card, which is hidden
    // while there are no events.
    eventsBox_->parentWidget()->setVisible(!log.isEmpty());
}

void SettingsScreen::_updatePresetFromField() {
    // Both sides are normalised, so an address typed with a trailing slash or blanks around it
    // still counts as production.
    const bool prod = normalServer(fields_["server"]->text().toStdString()) ==
                      normalServer(productionServer().toStdString());
    // Qt does not let the checked button of an exclusive pair be unchecked directly. When prod is
    // false it is the second call that makes the switch, by checking the other button, so both
    // calls are needed.
    presetProduction_->setChecked(prod);
    presetOther_->setChecked(!prod);
}

void SettingsScreen::choosePreset(bool production) {
    // Choosing the other address empties the field for typing. An empty field differs from the
    // production address, so the update below keeps that preset selected.
    fields_["server"]->setText(production ? productionServer() : QString());
    _updatePresetFromField();
}

bool SettingsScreen::presetSelected() const {
    return presetProduction_->isChecked();
}

void SettingsScreen::setProtocol(const QString& protocol) {
    protocol_->setCurrentIndex(protocol == "mx" ? 1 : 0);
}

// Shows what an empty operator password stands for under the selected protocol; the two protocols
// differ in this.
void SettingsScreen::_updatePasswordHint() {
    passwordHint_->setText(QStringLiteral("празно = ") +
                           (protocol_->currentData().toString() == QLatin1String("mx")
                                ? QStringLiteral("2957")
                                : QStringLiteral("4718")));
}

void SettingsScreen::_fillPortMenu() {
    QMenu* menu = portMenu_->menu();
    menu->clear();
    const auto ports = FiscalLink::serialPorts();
    if (ports.empty()) {
        // A disabled entry tells the user that the search found nothing, where an empty menu would
        // show no reason.
        menu->addAction(QStringLiteral("Няма намерени портове"))->setEnabled(false);
        return;
    }
    for (const std::string& name : ports) {
        const QString n = QString::fromStdString(name);
        // Choosing a port only fills in the field; it is stored by the next action that goes
        // through _store.
        menu->addAction(n, this, [this, n] { fields_["fiscal_port"]->setText(n); });
    }
}

// Frame for the form's actions. It shows the progress text, disables the buttons and then calls
// action, which must see to it that finish is called in the end, at once or later, or the form
// stays busy. The one exception is a failed write in _store, which clears the busy state itself.
void SettingsScreen::_run(const QString& progress, std::function<void(Finish)> action) {
    busy_ = true;
    message_ = progress;
    error_ = false;
    _refresh();
    QPointer<SettingsScreen> self(this);
    action([self](const QString& text, bool isError) {
        // The answer may arrive after the screen has been closed; it is then dropped.
        if (!self) return;
        self->busy_ = false;
        self->message_ = isError ? QStringLiteral("Грешка: ") + errorText(text) : text;
        self->error_ = isError;
        // Reads the counts again as well as drawing, since an action such as sending can change
        // the number of unsent documents.
        self->_reloadState();
    });
}

// Writes the whole form to the settings. stored(true) follows a successful write and the restart
// of the services, stored(false) follows a refusal in the confirmation dialog. When the write
// throws, stored is not called and the error is shown from here.
void SettingsScreen::_store(std::function<void(bool)> stored) {
    const std::string oldServer = normalServer(valueOr(loaded_, "server"));
    const std::string oldCash = valueOr(loaded_, "cash_id");
    const std::string newServer = normalServer(fields_["server"]->text().toStdString());
    const std::string newCash = trim(fields_["cash_id"]->text().toStdString());
    // A till with no server stored yet has nothing to switch from, so a first setup never counts
    // as a change. Later, going from till 0029 to 0030 on the same server does count, while adding
    // a trailing slash to the address does not.
    const bool changed = !oldServer.empty() && (newServer != oldServer || newCash != oldCash);
    std::int64_t total = 0;
    for (const auto& [k, v] : unsent_)
        total += v;

    QPointer<SettingsScreen> self(this);
    // Everything is captured by value because this may run later, from the confirmation dialog,
    // when the locals of _store are gone. The guarded pointer covers a screen closed in the
    // meantime.
    auto write = [self, oldServer, oldCash, newServer, newCash, changed, stored] {
        if (!self) return;
        SettingsScreen& s = *self;
        Db& db = s.cash_.db();
        std::vector<std::pair<std::string, std::string>> values;
        for (const FieldSpec& f : kFields) {
            const std::string key = f.key;
            // The server is stored in the same normalised form in which it is compared; the other
            // fields are only trimmed.
            values.emplace_back(key, key == "server"
                                         ? newServer
                                         : trim(s.fields_[QString::fromUtf8(f.key)]->text().toStdString()));
        }
        const std::string protocol = s.protocol_->currentData().toString().toStdString();
        values.emplace_back("fiscal_protocol", protocol);
        values.emplace_back("print_mode", s.printEach_->isChecked() ? "each_row" : "end");
        values.emplace_back("fullscreen", s.fullscreen_->isChecked() ? "1" : "0");
        const std::string port = trim(s.fields_["fiscal_port"]->text().toStdString());
        // A new port or protocol may mean another device, so the serial and fiscal memory numbers
        // of the previous one are blanked in the same write. Moving from COM3 to COM4 does this;
        // changing only the speed does not.
        if (valueOr(s.loaded_, "fiscal_port") != port || valueOr(s.loaded_, "fiscal_protocol") != protocol) {
            values.emplace_back("fiscal_serial", "");
            values.emplace_back("fiscal_fm", "");
        }
        // These checksums were kept for the old server or till, so they are not carried over to
        // the new one.
        if (changed) {
            values.emplace_back("items_checksum", "");
            values.emplace_back("cashiers_checksum", "");
        }
        try {
            db.setSettings(values);
            if (changed)
                db.log("Сървърът/касата сменени: " + oldServer + " (" + oldCash + ") → " + newServer + " (" +
                           newCash + ")",
                       "warn");
        } catch (const std::exception& e) {
            // stored is not called on this path, so finish will not run either; the busy state has
            // to be ended here or the buttons would stay disabled.
            s.busy_ = false;
            s.message_ = QStringLiteral("Грешка: ") + errorText(QString::fromUtf8(e.what()));
            s.error_ = true;
            s._refresh();
            return;
        }
        // From here on the new values are in the database. The services are renewed only after the
        // write, and applyWindowMode also reads its setting from there.
        s.cash_.fiscal().reset();
        s.cash_.reload();
        s.cash_.sync().start();
        applyWindowMode(s.cash_);
        // Must precede stored(true): the next step may redraw the device line from loaded_, and
        // the next _store compares the form with it. With the old copy, the same change would be
        // detected again.
        s.loaded_ = db.allSettings();
        stored(true);
    };
    // Confirmation is asked only when the server or till changes while documents are still
    // waiting. With nothing unsent, or with only other settings changed, the write goes straight
    // through.
    if (!changed || total <= 0) {
        write();
        return;
    }
    // arg applies only to the literal it follows, not to the sentence with the count joined in
    // front of it. The values are passed in one call, so a percent sign in an address is not taken
    // for a placeholder.
    const QString text =
        QString::fromStdString(counted(total, "документ", "документа") +
                               (total == 1 ? " още не е изпратен" : " още не са изпратени")) +
        QStringLiteral(" към %1 (каса %2).\n\nАко продължиш, %3 към %4 (каса %5).\nПо-добре първо „Изпрати "
                       "сега“ със старите настройки.")
            .arg(QString::fromStdString(oldServer), QString::fromStdString(oldCash),
                 total == 1 ? QStringLiteral("той ще се прати") : QStringLiteral("те ще се пратят"),
                 QString::fromStdString(newServer), QString::fromStdString(newCash));
    confirmDialog(
        this, QStringLiteral("Смяна на сървъра или касата"), text,
        [write, stored](bool yes) {
            // The form stays busy while the dialog is open; the answer either goes on to write or
            // ends the action through stored(false).
            if (yes)
                write();
            else
                stored(false);
        },
        QStringLiteral("Смени все пак"), QStringLiteral("Откажи"));
}

// Runs then only after the settings have been written. A refused confirmation ends the action with
// a plain note and no error, since the user chose it, and the typed values stay in the form.
void SettingsScreen::_storeThen(Finish finish, std::function<void()> then) {
    _store([finish, then](bool stored) {
        if (stored)
            then();
        else
            finish(QStringLiteral("Не е записано"), false);
    });
}

void SettingsScreen::save() {
    QPointer<SettingsScreen> self(this);
    _run(QStringLiteral("Записване…"), [self](Finish finish) {
        self->_storeThen(finish, [self, finish] {
            if (!self) return;
            // In normal use saving ends here; the first run goes on to download articles and
            // cashiers and closes the form only when that succeeds.
            if (!self->firstRun_) {
                finish(QStringLiteral("Записано"), false);
                return;
            }
            self->cash_.sync().pull(true).then([self, finish](const Result<SyncService::PullResult>& r) {
                if (!self) return;
                // On failure the settings are already stored, but the first-run form stays open so
                // the values can be corrected and saved again.
                if (!r.ok()) {
                    finish(QString::fromStdString(r.errorText()), true);
                    return;
                }
                // A successful answer without articles is still treated as an error, and names the
                // till number so that it can be checked. The form stays open in this case too.
                if (r.value().items == 0) {
                    finish(QStringLiteral("Сървърът не върна нито един артикул за каса ") +
                               QString::fromStdString(trim(self->fields_["cash_id"]->text().toStdString())),
                           true);
                    return;
                }
                finish(QString::fromStdString("Готово: " + counted(r.value().items, "артикул", "артикула") +
                                              ", " + counted(r.value().cashiers, "касиер", "касиери")),
                       false);
                // Leaves the result on screen for 800 ms before the form closes. The screen is the
                // timer's context, so the timer is dropped if the screen is destroyed first.
                QTimer::singleShot(800, self, [self] {
                    if (self && self->done_) self->done_();
                });
            });
        });
    });
}

// Tries the server, token and till number as typed, without storing them, so a wrong entry can be
// corrected before it replaces the working settings.
void SettingsScreen::testConnection() {
    QPointer<SettingsScreen> self(this);
    _run(QStringLiteral("Проверка на връзката…"), [self](Finish finish) {
        self->cash_.sync()
            .test(normalServer(self->fields_["server"]->text().toStdString()),
                  trim(self->fields_["token"]->text().toStdString()),
                  trim(self->fields_["cash_id"]->text().toStdString()))
            .then([finish](const Result<std::string>& r) {
                if (r.ok())
                    finish(QString::fromStdString(r.value()), false);
                else
                    finish(QString::fromStdString(r.errorText()), true);
            });
    });
}

// Stores the form first, unlike testConnection, so the device is contacted with the port, protocol
// and password just typed. If the user refuses the confirmation, the device is not contacted.
void SettingsScreen::probe() {
    QPointer<SettingsScreen> self(this);
    _run(QStringLiteral("Свързване с апарата…"), [self](Finish finish) {
        self->_storeThen(finish, [self, finish] {
            self->cash_.fiscal().probe().then([self, finish](const Result<std::string>& r) {
                // Read again before finish, because finish redraws the device line from loaded_
                // and would otherwise show what was known before the probe.
                if (self) self->loaded_ = self->cash_.db().allSettings();
                if (r.ok())
                    finish(QString::fromStdString(r.value()), false);
                else
                    finish(QString::fromStdString(r.errorText()), true);
            });
        });
    });
}

// Also stores the form before it contacts the device, so unsaved changes elsewhere in the form are
// written along with it.
void SettingsScreen::setClock() {
    QPointer<SettingsScreen> self(this);
    _run(QStringLiteral("Сверяване на часовника…"), [self](Finish finish) {
        self->_storeThen(finish, [self, finish] {
            self->cash_.fiscal().setClock().then([finish](const Result<std::string>& r) {
                if (r.ok())
                    finish(QString::fromStdString(r.value()), false);
                else
                    finish(QString::fromStdString(r.errorText()), true);
            });
        });
    });
}

// Sends without storing the form, so the documents go out under the settings already in force.
// This is what the warning in _store recommends before changing the server or till.
void SettingsScreen::sendNow() {
    QPointer<SettingsScreen> self(this);
    _run(QStringLiteral("Изпращане към VELM…"), [self](Finish finish) {
        self->cash_.sync().push().then([finish](const Result<SyncService::PushResult>& r) {
            if (!r.ok()) {
                finish(QString::fromStdString(r.errorText()), true);
                return;
            }
            // A push can succeed as a whole while some documents fail. With 5 sent and 2 failed
            // the message gives both numbers and the error text, and is shown as an ordinary
            // message; only a push that fails outright is shown as an error.
            const auto& p = r.value();
            const std::string sent = std::string(agreeing(p.sent, "Изпратен ", "Изпратени "));
            if (p.failed == 0)
                finish(QString::fromStdString(sent + counted(p.sent, "документ", "документа")), false);
            else
                finish(QString::fromStdString(sent + std::to_string(p.sent) + ", " +
                                              std::string(agreeing(p.failed, "не мина ", "не минаха ")) +
                                              std::to_string(p.failed) + ": " + p.error.value_or("")),
                       false);
        });
    });
}

// Does nothing when the till has no update service; the button for it is not built in that case
// either.
void SettingsScreen::checkForUpdate() {
    if (!cash_.updates()) return;
    QPointer<SettingsScreen> self(this);
    _run(QStringLiteral("Проверка за нова версия…"), [self](Finish finish) {
        // Held by reference and used again in the callback, so the service has to outlive the
        // check.
        UpdateService& updates = *self->cash_.updates();
        updates.check(true).then([finish, &updates](const Result<UpdateCheck>& r) {
            if (!r.ok()) {
                finish(QString::fromStdString(r.errorText()), true);
                return;
            }
            switch (r.value()) {
            case UpdateCheck::available:
                // The label is read only if the service holds an update at that moment; otherwise
                // the version is left blank in the sentence.
                finish(QStringLiteral("Има нова версия %1 — бутонът „Обнови“ е горе")
                           .arg(QString::fromStdString(updates.update() ? updates.update()->label() : "")),
                       false);
                return;
            case UpdateCheck::upToDate: {
                const auto build = updates.installed();
                finish(QStringLiteral("Това е последната версия (%1)")
                           .arg(build ? QStringLiteral("v%1").arg(*build) : QStringLiteral("?")),
                       false);
                return;
            }
            case UpdateCheck::notReady:
                finish(QStringLiteral("Новата версия още не е качена докрай — пак по-късно"), false);
                return;
            // An unreachable update server is reported with its address as an ordinary message,
            // without the error prefix and colour; only a failed result from check takes the error
            // path above.
            case UpdateCheck::unreachable:
                finish(QStringLiteral("Сървърът за обновяване не отговаря (%1)")
                           .arg(QString::fromStdString(updates.manifestUrl())),
                       false);
                return;
            }
        });
    });
}

// Handles the keys that the focused child did not use itself. Esc is ignored as a way out while an
// action is running, in step with the disabled back button.
void SettingsScreen::keyPressEvent(QKeyEvent* event) {
    // Esc leaves the normal settings like "Назад"; the first-run page has nowhere to go back to.
    if (event->key() == Qt::Key_Escape && !firstRun_ && !busy_ && done_) {
        done_();
        return;
    }
    // Page Up and Page Down move the form by a page from whichever field has the focus.
    if (const int page = pageDirection(event)) {
        scrollByPage(scroll_->verticalScrollBar(), page);
        return;
    }
    // Keys not handled here go to the base class, which lets them travel on to the parent widget.
    QWidget::keyPressEvent(event);
}

} // namespace tavrik::screens
