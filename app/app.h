#pragma once
// "CashApp": the root of the user interface. It shows one of three root pages — the first-run settings,
// the login page, the main menu — and the screens pushed above it.

#include "base/models.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QStackedLayout;

namespace tavrik {

class Cash;

class CashApp : public QWidget {
    Q_OBJECT
public:
    enum class Page { setup, login, menu };

    CashApp(Cash& cash, bool configured, QStringList notices, QWidget* parent = nullptr);

    Page page() const { return page_; }
    QWidget* rootPage() const { return root_; }
    // The screen on top: a pushed screen, else the root page.
    QWidget* current() const;
    const QStringList& notices() const { return notices_; }

    // Shows screen above everything; closed runs after it has been closed with close().
    void push(QWidget* screen, std::function<void()> closed = {});
    // Closes a pushed screen.
    void close(QWidget* screen);
    void popAll();
    // Small: no page makes the window grow past the screen.
    QSize minimumSizeHint() const override;

    void _login(const Cashier& cashier);
    void _logout();
    void _settings();

private:
    void _show(Page page);
    // The holder in the stack that shows page (it scrolls when the page needs more room than there is).
    QWidget* _holderOf(QWidget* page);
    void _showHolder(QWidget* page);

    struct Pushed {
        QWidget* screen;
        std::function<void()> closed;
    };
    Cash& cash_;
    Page page_;
    QStringList notices_;
    QStackedLayout* stack_;
    QWidget* root_ = nullptr;
    std::vector<Pushed> pushed_;
};

} // namespace tavrik
