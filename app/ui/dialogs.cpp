#include "ui/dialogs.h"

#include "ui/error_text.h"
#include "ui/keys.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavrik::ui {

void alertSound() {
    QApplication::beep();
}

CashDialog::CashDialog(QWidget* parent, const QString& title, bool error)
    : QWidget(parent->window())
    , title_(title) {
    setObjectName(QStringLiteral("cashDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    previousFocus_ = QApplication::focusWidget();
    parentWidget()->installEventFilter(this);
    setGeometry(parentWidget()->rect());

    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("dialogCard"));
    card_->setStyleSheet(QStringLiteral("#dialogCard { background: white; border-radius: 14px; }"));
    card_->setMinimumWidth(460);
    card_->setMaximumWidth(760);
    auto* shadow = new QGraphicsDropShadowEffect(card_);
    shadow->setBlurRadius(30);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 90));
    card_->setGraphicsEffect(shadow);
    outer->addWidget(card_, 0, Qt::AlignCenter);

    auto* col = new QVBoxLayout(card_);
    col->setContentsMargins(28, 24, 28, 20);
    col->setSpacing(14);
    auto* heading = new QLabel(title, card_);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setFont(cashFont(17, true));
    heading->setStyleSheet(QStringLiteral("color: %1;").arg(css(error ? colors::red : colors::brown)));
    heading->setWordWrap(true);
    col->addWidget(heading);
    body_ = new QVBoxLayout;
    body_->setSpacing(10);
    col->addLayout(body_);
    buttons_ = new QHBoxLayout;
    buttons_->addStretch(1);
    buttons_->setSpacing(10);
    col->addLayout(buttons_);
}

void CashDialog::addButton(const QString& text, std::function<void()> onClick, bool primary) {
    auto* b = new QPushButton(text, card_);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFont(cashFont(12, primary));
    if (primary) b->setProperty("primary", true);
    connect(b, &QPushButton::clicked, this, [fn = std::move(onClick)] { fn(); });
    buttons_->addWidget(b);
}

void CashDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    raise();
    if (!focusWidget() || focusWidget() == this) setFocus(Qt::OtherFocusReason);
}

std::vector<CashDialog*> CashDialog::openDialogs(QWidget* w) {
    std::vector<CashDialog*> out;
    if (w == nullptr) return out;
    for (CashDialog* d : w->window()->findChildren<CashDialog*>(QString(), Qt::FindDirectChildrenOnly))
        if (!d->closed_) out.push_back(d);
    return out;
}

void CashDialog::dismiss() {
    if (closed_) return;
    closed_ = true;
    hide();
    if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
    emit closed();
    deleteLater();
}

bool CashDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void CashDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 120));
}

bool CashDialog::focusNextPrevChild(bool) {
    return false;
}

void CashDialog::keyPressEvent(QKeyEvent* event) {
    // Every key stays with the dialog: the screen underneath never sees it.
    if (keyHandler_ && isKeyDown(event)) keyHandler_(event);
    event->accept();
}

namespace {
QLabel* textLabel(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setFont(cashFont(13));
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::tileText)));
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}
} // namespace

CashDialog* confirmDialog(QWidget* parent, const QString& title, const QString& text,
                          std::function<void(bool)> done, const QString& yes, const QString& no) {
    auto* d = new CashDialog(parent, title);
    d->body()->addWidget(textLabel(d, text));
    auto answer = std::make_shared<bool>(false);
    auto finish = [d, answer](bool v) {
        *answer = v;
        d->dismiss();
    };
    d->addButton(QStringLiteral("Esc: ") + no, [finish] { finish(false); });
    d->addButton(
        QStringLiteral("Enter: ") + yes, [finish] { finish(true); }, true);
    d->setKeyHandler([finish](QKeyEvent* e) {
        if (isEnter(e))
            finish(true);
        else if (e->key() == Qt::Key_Escape)
            finish(false);
        else
            return false;
        return true;
    });
    QObject::connect(d, &CashDialog::closed, d, [answer, done = std::move(done)] {
        if (done) done(*answer);
    });
    d->show();
    return d;
}

CashDialog* infoDialog(QWidget* parent, const QString& title, const QString& text, std::function<void()> done,
                       bool error) {
    auto* d = new CashDialog(parent, title, error);
    auto* scroll = new QScrollArea(d);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(textLabel(scroll, error ? errorText(text) : text));
    scroll->setMaximumHeight(420);
    scroll->setMinimumHeight(std::min(420, scroll->widget()->sizeHint().height() + 4));
    d->body()->addWidget(scroll);
    d->addButton(
        QStringLiteral("Enter: Добре"), [d] { d->dismiss(); }, true);
    d->setKeyHandler([d](QKeyEvent* e) {
        if (!isEnter(e) && e->key() != Qt::Key_Escape) return false;
        d->dismiss();
        return true;
    });
    QObject::connect(d, &CashDialog::closed, d, [done = std::move(done)] {
        if (done) done();
    });
    if (error) alertSound();
    d->show();
    return d;
}

CashDialog* chooseDialog(QWidget* parent, const QString& title,
                         const std::vector<std::pair<QString, QString>>& options,
                         std::function<void(std::optional<QString>)> done) {
    auto* d = new CashDialog(parent, title);
    auto answer = std::make_shared<std::optional<QString>>();
    auto finish = [d, answer](std::optional<QString> v) {
        *answer = std::move(v);
        d->dismiss();
    };
    auto* column = new QWidget(d);
    column->setFixedWidth(520);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    for (const auto& [key, label] : options)
        col->addWidget(menuButton(
            key, label, [finish, key = key] { finish(key); }, column));
    d->body()->addWidget(column, 0, Qt::AlignHCenter);
    d->addButton(QStringLiteral("Esc: Назад"), [finish] { finish(std::nullopt); });
    d->setKeyHandler([finish, options](QKeyEvent* e) {
        if (e->key() == Qt::Key_Escape) {
            finish(std::nullopt);
            return true;
        }
        if (const auto digit = digitOf(e)) {
            const QString k = QString::number(*digit);
            for (const auto& [key, label] : options)
                if (key == k) {
                    finish(key);
                    return true;
                }
        }
        return false;
    });
    QObject::connect(d, &CashDialog::closed, d, [answer, done = std::move(done)] {
        if (done) done(*answer);
    });
    d->show();
    return d;
}

CashDialog* passwordDialog(QWidget* parent, const QString& title, const QString& confirm,
                           std::function<void(std::optional<QString>)> done) {
    auto* d = new CashDialog(parent, title);
    auto* field = new QLineEdit(d);
    field->setObjectName(QStringLiteral("passwordField"));
    field->setEchoMode(QLineEdit::Password);
    field->setFont(cashFont(14));
    d->body()->addWidget(field);
    auto answer = std::make_shared<std::optional<QString>>();
    auto finish = [d, answer](std::optional<QString> v) {
        *answer = std::move(v);
        d->dismiss();
    };
    d->addButton(QStringLiteral("Отказ"), [finish] { finish(std::nullopt); });
    d->addButton(
        confirm, [finish, field] { finish(field->text()); }, true);
    QObject::connect(field, &QLineEdit::returnPressed, d, [finish, field] { finish(field->text()); });
    // Esc in the field cancels too.
    d->setKeyHandler([finish](QKeyEvent* e) {
        if (e->key() != Qt::Key_Escape) return false;
        finish(std::nullopt);
        return true;
    });
    QObject::connect(d, &CashDialog::closed, d, [answer, done = std::move(done)] {
        if (done) done(*answer);
    });
    d->show();
    field->setFocus(Qt::OtherFocusReason);
    return d;
}

} // namespace tavrik::ui
