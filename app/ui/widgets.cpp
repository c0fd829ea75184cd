#include "ui/widgets.h"

#include "ui/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QTimer>

namespace tavrik::ui {

TavrikLogo::TavrikLogo(int height, QWidget* parent)
    : QWidget(parent)
    , svg_(new QSvgRenderer(QStringLiteral(":/tavrik_logo.svg"), this))
    , height_(height) {
    setFixedSize(sizeHint());
}

QSize TavrikLogo::sizeHint() const {
    const QSizeF d = svg_->defaultSize();
    const int w = d.height() > 0 ? static_cast<int>(height_ * d.width() / d.height()) : height_;
    return {w, height_};
}

void TavrikLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSizeF d = svg_->defaultSize();
    QSizeF s = d.scaled(size(), Qt::KeepAspectRatio);
    svg_->render(&p, QRectF(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), s));
}

namespace {

class MenuTile : public QWidget {
public:
    MenuTile(const QString& key, const QString& label, std::function<void()> action, QWidget* parent)
        : QWidget(parent)
        , action_(std::move(action)) {
        setObjectName(QStringLiteral("menuTile"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral(
            "#menuTile { background: white; border-radius: 12px; border: 1px solid #efe4d6; }"));
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(12);
        shadow->setOffset(0, 2);
        shadow->setColor(QColor(90, 58, 34, 50));
        setGraphicsEffect(shadow);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 8, 14, 8);
        row->setSpacing(14);
        auto* badge = new QLabel(key, this);
        badge->setObjectName(QStringLiteral("menuKey"));
        badge->setAlignment(Qt::AlignCenter);
        badge->setMinimumSize(44, 44);
        badge->setMaximumHeight(44);
        badge->setFont(cashFont(key.size() > 1 ? 13 : 17, true));
        badge->setStyleSheet(
            QStringLiteral("background: %1; color: white; border-radius: 8px; padding: 0 4px;")
                .arg(css(colors::orange)));
        row->addWidget(badge);
        auto* text = new QLabel(label, this);
        text->setObjectName(QStringLiteral("menuLabel"));
        text->setFont(cashFont(15, true));
        text->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::tileText)));
        row->addWidget(text, 1);
        setMinimumHeight(60);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && action_) action_();
    }

private:
    std::function<void()> action_;
};

class NoticeBar : public QLabel {
public:
    explicit NoticeBar(QWidget* window)
        : QLabel(window) {
        setObjectName(QStringLiteral("noticeBar"));
        setAlignment(Qt::AlignCenter);
        setWordWrap(true);
        setFont(cashFont(13, true));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hideTimer_.setSingleShot(true);
        QObject::connect(&hideTimer_, &QTimer::timeout, this, [this] { hide(); });
    }
    void showText(const QString& text, bool error) {
        setText(text);
        setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 8px; padding: 12px 22px;")
                          .arg(css(error ? colors::red : colors::darkBrown)));
        QWidget* w = parentWidget();
        const int width = std::min(w->width() - 40, 900);
        setFixedWidth(width);
        adjustSize();
        move((w->width() - width) / 2, w->height() - height() - 64);
        raise();
        show();
        hideTimer_.start(4000);
    }

private:
    QTimer hideTimer_;
};

NoticeBar* noticeOf(QWidget* w, bool create) {
    QWidget* window = w->window();
    auto* bar = window->findChild<NoticeBar*>(QStringLiteral("noticeBar"), Qt::FindDirectChildrenOnly);
    if (bar == nullptr && create) bar = new NoticeBar(window);
    return bar;
}

} // namespace

QWidget* menuButton(const QString& key, const QString& label, std::function<void()> action, QWidget* parent) {
    return new MenuTile(key, label, std::move(action), parent);
}

void showNotice(QWidget* w, const QString& text, bool error) {
    noticeOf(w, true)->showText(text, error);
}

QString currentNotice(QWidget* w) {
    auto* bar = noticeOf(w, false);
    return bar != nullptr && bar->isVisible() ? bar->text() : QString();
}

Spinner::Spinner(int size, QColor color, QWidget* parent)
    : QWidget(parent)
    , color_(std::move(color))
    , timer_(new QTimer(this)) {
    setFixedSize(size, size);
    timer_->setInterval(50);
    QObject::connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent*) {
    timer_->start();
}
void Spinner::hideEvent(QHideEvent*) {
    timer_->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color_, std::max(2, width() / 8));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const int m = pen.width();
    p.drawArc(rect().adjusted(m, m, -m, -m), -angle_ * 16, 270 * 16);
}

PageScroll::PageScroll(QWidget* page, QWidget* parent)
    : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setWidget(page);
}

void PageScroll::keyPressEvent(QKeyEvent* event) {
    event->ignore();
}

} // namespace tavrik::ui
