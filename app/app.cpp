/*
 * Keeps the window's stack of pages: one root page at index 0 and the pushed screens above it,
 * each wrapped in a ui::PageScroll holder. root_ and pushed_ name the screens themselves while the
 * stack knows only their holders, so every switch or removal goes through _holderOf. Login, logout
 * and the settings callbacks first change the shared Cash state and then rebuild the root with
 * _show, which builds the new page from that state. A rebuild under pushed screens swaps the root
 * beneath them and leaves the top screen and the focus alone.
 */
#include "app.h"

#include "cash.h"
#include "screens/login_screen.h"
#include "screens/menu_screen.h"
#include "screens/settings_screen.h"
#include "ui/dialogs.h"
#include "ui/widgets.h"

#include <QPointer>
#include <QStackedLayout>

namespace tavrik {

CashApp::CashApp(Cash& cash, bool configured, QStringList notices, QWidget* parent)
    : QWidget(parent)
    , cash_(cash)
    , page_(configured ? Page::login : Page::setup)
    , notices_(std::move(notices)) {
    setObjectName(QStringLiteral("cashApp"));
    setWindowTitle(QStringLiteral("Таврик каса"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    // No page sets the window's minimum size: a page that needs more room scrolls in its holder.
    stack_->setSizeConstraint(QLayout::SetNoConstraint);
    _show(page_);
}

QSize CashApp::minimumSizeHint() const {
    return {320, 240};
}

// Climbs the parents until it meets a direct child of this widget, which is the holder the stack
// layout owns. A page that is not inside this widget comes back unchanged.
QWidget* CashApp::_holderOf(QWidget* page) {
    for (QWidget* w = page; w != nullptr; w = w->parentWidget())
        if (w->parentWidget() == this) return w;
    return page;
}

void CashApp::_showHolder(QWidget* page) {
    stack_->setCurrentWidget(_holderOf(page));
}

QWidget* CashApp::current() const {
    return pushed_.empty() ? root_ : pushed_.back().screen;
}

void CashApp::_show(Page page) {
    page_ = page;
    QWidget* old = root_;
    switch (page) {
    case Page::setup:
        root_ = new screens::SettingsScreen(cash_, true, [this] {
            // Reloaded before the login page is built, so that page starts with the till number
            // and fiscal flag just set up.
            cash_.reload();
            _show(Page::login);
        });
        break;
    case Page::login:
        root_ = new screens::LoginScreen(
            cash_, [this](const Cashier& c) { _login(c); }, [this] { _settings(); }, notices_);
        break;
    case Page::menu:
        root_ = new screens::MenuScreen(
            cash_, [this] { _logout(); }, [this] { _settings(); },
            [this](QWidget* screen, std::function<void()> closed) { push(screen, std::move(closed)); },
            [this](QWidget* screen) { close(screen); });
        // With cashier 7 the name is "menu-7"; with nobody logged in it ends in 0.
        root_->setObjectName(QStringLiteral("menu-%1").arg(cash_.cashier ? cash_.cashier->id : 0));
        break;
    }
    // Index 0 keeps the root below the pushed screens; the stack keeps its current widget when one
    // is inserted before it.
    stack_->insertWidget(0, new ui::PageScroll(root_));
    if (pushed_.empty()) _showHolder(root_);
    if (old != nullptr) {
        QWidget* holder = _holderOf(old);
        stack_->removeWidget(holder);
        // Deleted later, not at once: _show is often called from a callback of the very page being
        // replaced.
        holder->deleteLater();
    }
    if (pushed_.empty()) root_->setFocus(Qt::OtherFocusReason);
}

void CashApp::push(QWidget* screen, std::function<void()> closed) {
    pushed_.push_back({screen, std::move(closed)});
    stack_->addWidget(new ui::PageScroll(screen));
    _showHolder(screen);
    screen->setFocus(Qt::OtherFocusReason);
}

void CashApp::close(QWidget* screen) {
    auto it = std::find_if(pushed_.begin(), pushed_.end(),
                           [screen](const Pushed& p) { return p.screen == screen; });
    if (it == pushed_.end()) return;
    // Taken out before the erase destroys the entry, and run last, when the screen below is
    // already shown and focused, so the callback may itself push a screen or rebuild the root.
    auto closed = std::move(it->closed);
    pushed_.erase(it);
    QWidget* holder = _holderOf(screen);
    stack_->removeWidget(holder);
    holder->deleteLater();
    QWidget* top = current();
    _showHolder(top);
    top->setFocus(Qt::OtherFocusReason);
    if (closed) closed();
}

// Drops the pushed screens from the top down without running their closed callbacks, unlike
// close().
void CashApp::popAll() {
    while (!pushed_.empty()) {
        QWidget* screen = pushed_.back().screen;
        pushed_.pop_back();
        QWidget* holder = _holderOf(screen);
        stack_->removeWidget(holder);
        holder->deleteLater();
    }
    if (root_ != nullptr) _showHolder(root_);
}

void CashApp::_login(const Cashier& cashier) {
    cash_.cashier = cashier;
    // The start notices are for the first login page; after a logout the page is built without
    // them.
    notices_.clear();
    try {
        cash_.db().log("Вход: " + cashier.fullName);
    } catch (const std::exception&) {
        // The page switch does not depend on the log.
    }
    _show(Page::menu);
}

void CashApp::_logout() {
    if (cash_.cashier) {
        try {
            cash_.db().log("Изход: " + cash_.cashier->fullName);
        } catch (const std::exception&) {
        }
    }
    cash_.cashier.reset();
    // The pushed screens go first: _show brings the new root forward and focuses it only when
    // pushed_ is empty.
    popAll();
    _show(Page::login);
}

void CashApp::_settings() {
    QWidget* screen = current();
    if (screen == nullptr) return;
    screens::settingsGate(screen, cash_, ui::whileAlive(this, [](CashApp& app, bool open) {
                              if (!open) return;
                              auto* settings = new screens::SettingsScreen(app.cash_, false, {});
                              // The done callback needs the page it closes, so it is set after
                              // construction; the QPointer turns null if the page has been deleted
                              // by then.
                              QPointer<screens::SettingsScreen> page(settings);
                              settings->setDone(ui::whileAlive(&app, [page](CashApp& a) {
                                  if (page) a.close(page);
                              }));
                              app.push(settings, ui::whileAlive(&app, [](CashApp& a) {
                                           a.cash_.reload();
                                           a._show(a.page_); // the root page redrawn with the new settings
                                       }));
                          }));
}

} // namespace tavrik
