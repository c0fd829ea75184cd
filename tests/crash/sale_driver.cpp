// sale_driver: the till as a separate process that a crash test can kill at any moment. It starts the
// application library through its entry point exactly as the host does (data folder from XDG_DATA_HOME,
// offscreen window), logs in with a code, opens the sale screen with "1" and plays the steps given on its
// command line with real key events. After every step it writes one marker line on standard output
// (flushed at once), so the test knows where the sale stands:
//
//   page login notices=N      the login page is shown with N start-up notices
//   page menu                 logged in
//   sale SITUATION            the sale screen is open; SITUATION is its printing chip
//   line N                    the N-th line is on the receipt (printed when line by line)
//   paying                    the payment dialog was confirmed; the receipt is being printed
//   paid MESSAGE              the receipt is finished; MESSAGE is the screen's status line
//   idle                      every step is done; the till waits (until it is killed)
//   error TEXT                a step did not go as expected; the program ends with code 2
//
// Usage: sale_driver --code CODE [--max-seconds S] STEP...
//   line:ITEM[:QTY]   type the item number, Enter, the quantity (none = 1), Enter
//   pay               Q, then Enter in the payment dialog (pays exactly the total)

#include "app.h"
#include "host_api.h"
#include "key_events.h"
#include "screens/payment_dialog.h"
#include "screens/sale_screen.h"
#include "ui/dialogs.h"
#include "ui/scaffold.h"

#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" int tavrik_app_main(tavrik::HostWindow* host, int argc, char** argv);

namespace {

using tavrik::CashApp;
using tavrik::screens::PaymentDialog;
using tavrik::screens::SaleScreen;

class DriverHost : public tavrik::HostWindow {
public:
    DriverHost() { w.resize(1280, 720); }
    QMainWindow* window() override { return &w; }
    void show() override { tavrik::test::showActive(&w); }
    void setFullScreen(bool) override {}
    bool isFullScreen() const override { return false; }
    QMainWindow w;
};

void mark(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// A step that did not go as expected.
struct Failed {
    QString why;
};

class Driver {
public:
    Driver(DriverHost& host, int stepMs)
        : host_(host)
        , stepMs_(stepMs) {}

    void start() {
        if (tavrik_app_main(&host_, 0, nullptr) != 0) throw Failed{QStringLiteral("the till did not start")};
        _until([this] { return app() != nullptr; }, "the first page did not show");
        if (app()->page() != CashApp::Page::login)
            throw Failed{QStringLiteral("the first page is not the login page")};
        mark(QStringLiteral("page login notices=%1").arg(app()->notices().size()));
    }

    void logIn(const QString& code) {
        app()->current()->setFocus(Qt::OtherFocusReason);
        tavrik::test::typeDigits(window(), code);
        tavrik::test::press(window(), Qt::Key_Return, QStringLiteral("\r"));
        _until([this] { return app()->page() == CashApp::Page::menu; }, "the login did not reach the menu");
        mark(QStringLiteral("page menu"));
    }

    void openSale() {
        app()->current()->setFocus(Qt::OtherFocusReason);
        tavrik::test::pressDigit(window(), 1);
        _until([this] { return sale() != nullptr; }, "\"1\" did not open the sale screen");
        sale()->frame()->setFocus(Qt::OtherFocusReason);
        mark(QStringLiteral("sale ") + sale()->situation());
    }

    void line(const QString& item, const QString& qty) {
        SaleScreen* s = sale();
        const std::size_t before = s->lines().size();
        tavrik::test::typeDigits(window(), item);
        _enter();
        if (s->mode() != SaleScreen::Mode::quantity)
            throw Failed{QStringLiteral("item ") + item + ": " + s->message()};
        for (QChar c : qty) {
            if (c == u'.')
                tavrik::test::press(window(), Qt::Key_Period, QStringLiteral("."));
            else
                tavrik::test::pressDigit(window(), c.unicode() - '0');
        }
        _enter();
        _until([s] { return !s->busy(); }, "the line was not printed");
        if (s->lines().size() != before + 1) throw Failed{QStringLiteral("line refused: ") + s->message()};
        mark(QStringLiteral("line %1").arg(s->lines().size()));
    }

    void pay() {
        SaleScreen* s = sale();
        QKeyEvent q = tavrik::test::physicalLetter('Q', Qt::Key_Q, QStringLiteral("q"));
        QApplication::sendEvent(_focus(), &q);
        _until([this] { return payment() != nullptr; }, "Q did not open the payment dialog");
        _enter();
        mark(QStringLiteral("paying"));
        _until([this, s] { return !s->busy() && ui().empty(); }, "the receipt was not printed");
        if (!s->lines().empty()) throw Failed{QStringLiteral("not printed: ") + s->message()};
        mark(QStringLiteral("paid ") + s->message());
    }

private:
    QWidget* window() { return &host_.w; }
    CashApp* app() { return host_.w.findChild<CashApp*>(); }
    SaleScreen* sale() { return app() != nullptr ? qobject_cast<SaleScreen*>(app()->current()) : nullptr; }
    std::vector<tavrik::ui::CashDialog*> ui() { return tavrik::ui::CashDialog::openDialogs(window()); }
    PaymentDialog* payment() {
        for (auto* d : ui())
            if (auto* p = qobject_cast<PaymentDialog*>(d)) return p;
        return nullptr;
    }
    QWidget* _focus() {
        QWidget* f = QApplication::focusWidget();
        return f != nullptr && f->window() == window() ? f : window();
    }
    void _enter() { tavrik::test::press(window(), Qt::Key_Return, QStringLiteral("\r")); }
    // Runs the event loop until done() holds; a step that takes longer than the step time fails.
    void _until(const std::function<bool()>& done, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs_);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) throw Failed{QString::fromUtf8(what)};
            QTest::qWait(2);
        }
    }

    DriverHost& host_;
    int stepMs_;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    QString code;
    int maxSeconds = 60;
    std::vector<QString> steps;
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--code") && i + 1 < args.size())
            code = args[++i];
        else if (args[i] == QLatin1String("--max-seconds") && i + 1 < args.size())
            maxSeconds = args[++i].toInt();
        else
            steps.push_back(args[i]);
    }
    if (code.isEmpty() || maxSeconds <= 0) {
        std::fputs("usage: sale_driver --code CODE [--max-seconds S] line:ITEM[:QTY]... [pay]\n", stderr);
        return 2;
    }
    // A driver left behind by a test that died on its own ends by itself.
    QTimer::singleShot(std::chrono::seconds(maxSeconds), [] {
        mark(QStringLiteral("error the run took too long"));
        std::_Exit(3);
    });

    DriverHost host;
    Driver driver(host, maxSeconds * 1000);
    try {
        driver.start();
        driver.logIn(code);
        driver.openSale();
        for (const QString& step : steps) {
            const QStringList parts = step.split(u':');
            if (parts[0] == QLatin1String("line") && (parts.size() == 2 || parts.size() == 3))
                driver.line(parts[1], parts.size() == 3 ? parts[2] : QString());
            else if (step == QLatin1String("pay"))
                driver.pay();
            else
                throw Failed{QStringLiteral("unknown step ") + step};
        }
    } catch (const Failed& f) {
        mark(QStringLiteral("error ") + f.why);
        return 2;
    }
    mark(QStringLiteral("idle"));
    return application.exec();
}
