// sale_driver: the till as a separate process that a crash test can kill at any moment. It starts the
// application library through its entry point exactly as the host does (data folder from XDG_DATA_HOME,
// offscreen window), logs in with a code and plays the steps given on its command line with real key
// events: a sale on the sale screen ("1"), a reversal on the reversal screen ("S"), a report from the
// menu ("4"). After every step it writes one marker line on standard output (flushed at once), so the
// test knows where the till stands:
//
//   page login notices=N      the login page is shown with N start-up notices
//   page menu                 logged in
//   sale SITUATION            the sale screen is open; SITUATION is its printing chip
//   line N                    the N-th line is on the receipt (printed when line by line)
//   paying                    the payment dialog was confirmed; the receipt is being printed
//   paid MESSAGE              the receipt is finished; MESSAGE is the screen's status line
//   storno refused STATUS     the receipt was found but cannot be reversed; STATUS says why
//   storno printing           the reversal was confirmed; the device prints it
//   storno done TEXT          the reversal came out; TEXT is the screen's closing message
//   storno failed STATUS      the reversal did not go through; STATUS is the screen's error
//   again STATUS              the reversal key pressed again on the same receipt was refused
//   found STATUS              the receipt was looked up again (and a reversal under way settled)
//   reporting                 the report was confirmed; the device runs it
//   reported STATUS           the report ended; STATUS is the menu's status line
//   idle                      every step is done; the till waits (until it is killed)
//   error TEXT                a step did not go as expected; the program ends with code 2
//
// Usage: sale_driver --code CODE [--max-seconds S] STEP...
//   line:ITEM[:QTY]   (sale screen) type the item number, Enter, the quantity (none = 1), Enter
//   pay               (sale screen) Q, then Enter in the payment dialog (pays exactly the total)
//   storno:NUM:KEY    (menu) S, the receipt number, Enter, then KEY (Q or R) and Enter to confirm; the
//                     closing message is confirmed too, which closes the screen
//   again:KEY         (reversal screen) KEY pressed once more on the receipt still shown
//   find              (reversal screen) Enter: the receipt is looked up again
//   await:FILE        wait until FILE exists (the test has changed the device meanwhile)
//   report:Z|X        (menu) 4, the report's key, Enter to confirm a Z

#include "app.h"
#include "host_api.h"
#include "key_events.h"
#include "screens/menu_screen.h"
#include "screens/payment_dialog.h"
#include "screens/reversal_screen.h"
#include "screens/sale_screen.h"
#include "ui/dialogs.h"
#include "ui/scaffold.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" int tavrik_app_main(tavrik::HostWindow* host, int argc, char** argv);

namespace {

using tavrik::CashApp;
using tavrik::screens::MenuScreen;
using tavrik::screens::PaymentDialog;
using tavrik::screens::ReversalScreen;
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
        if (sale() == nullptr) openSale();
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
        if (sale() == nullptr) openSale();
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

    void storno(const QString& number, char key) {
        if (menu() == nullptr) throw Failed{QStringLiteral("a reversal starts from the menu")};
        _letter('S');
        _until([this] { return reversal() != nullptr; }, "\"S\" did not open the reversal screen");
        ReversalScreen* r = reversal();
        r->frame()->setFocus(Qt::OtherFocusReason);
        tavrik::test::typeDigits(window(), number);
        find(false);
        if (!r->shown()) throw Failed{QStringLiteral("not found: ") + r->frame()->status()};
        if (r->frame()->statusIsError()) {
            mark(QStringLiteral("storno refused ") + r->frame()->status());
            return;
        }
        _letter(key);
        _until([this] { return !ui().empty(); }, "the reversal was not asked to be confirmed");
        _enter();
        mark(QStringLiteral("storno printing"));
        _until([this, r] { return !r->busy(); }, "the reversal was not printed");
        if (ui().empty()) {
            mark(QStringLiteral("storno failed ") + r->frame()->status());
            return;
        }
        const QString text = _dialogText();
        _enter();
        _until([this] { return menu() != nullptr; }, "the reversal screen did not close");
        mark(QStringLiteral("storno done ") + text);
    }

    void again(char key) {
        ReversalScreen* r = reversal();
        if (r == nullptr || !r->shown()) throw Failed{QStringLiteral("no receipt is shown")};
        r->frame()->setStatus(QString(), false);
        _letter(key);
        if (!ui().empty() || r->busy()) throw Failed{QStringLiteral("a second reversal was started")};
        if (!r->frame()->statusIsError()) throw Failed{QStringLiteral("the key was taken silently")};
        mark(QStringLiteral("again ") + r->frame()->status());
    }

    // Enter on the reversal screen; waits while a reversal under way is settled with the device.
    void find(bool marked = true) {
        ReversalScreen* r = reversal();
        if (r == nullptr) throw Failed{QStringLiteral("the reversal screen is not open")};
        _enter();
        const QString first = r->frame()->status();
        if (first.startsWith(QStringLiteral("Сторното на бележка №")))
            _until([r, first] { return r->frame()->status() != first; }, "the reversal was not settled");
        if (marked) mark(QStringLiteral("found ") + r->frame()->status());
    }

    void await(const QString& file) {
        const std::filesystem::path path = file.toStdString();
        _until([&path] { return std::filesystem::exists(path); }, "the test did not go on");
    }

    void report(bool zero) {
        MenuScreen* m = menu();
        if (m == nullptr) throw Failed{QStringLiteral("a report starts from the menu")};
        m->frame()->setFocus(Qt::OtherFocusReason);
        tavrik::test::pressDigit(window(), 4);
        _until([this] { return !ui().empty(); }, "\"4\" did not offer the reports");
        tavrik::test::pressDigit(window(), zero ? 1 : 2);
        if (zero) {
            _until([this] { return !ui().empty(); }, "the Z report was not asked to be confirmed");
            _enter();
        }
        _until([m] { return m->frame()->isBusy(); }, "the report did not start");
        mark(QStringLiteral("reporting"));
        _until([m] { return !m->frame()->isBusy(); }, "the report did not end");
        mark(QStringLiteral("reported ") + m->frame()->status());
    }

private:
    QWidget* window() { return &host_.w; }
    CashApp* app() { return host_.w.findChild<CashApp*>(); }
    SaleScreen* sale() { return app() != nullptr ? qobject_cast<SaleScreen*>(app()->current()) : nullptr; }
    ReversalScreen* reversal() {
        return app() != nullptr ? qobject_cast<ReversalScreen*>(app()->current()) : nullptr;
    }
    MenuScreen* menu() { return app() != nullptr ? qobject_cast<MenuScreen*>(app()->current()) : nullptr; }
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
    // A letter key by its physical position, as a Cyrillic layout sends it.
    void _letter(char c) {
        QKeyEvent e = tavrik::test::physicalLetter(c, Qt::Key_A + (c - 'A'), QString(QChar(c).toLower()));
        QApplication::sendEvent(_focus(), &e);
    }
    QString _dialogText() {
        QStringList out;
        for (auto* l : ui().back()->findChildren<QLabel*>())
            if (!l->text().isEmpty()) out << l->text();
        return out.join(u'|');
    }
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
        std::fputs("usage: sale_driver --code CODE [--max-seconds S] STEP...\n", stderr);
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
        for (const QString& step : steps) {
            const QStringList parts = step.split(u':');
            const auto letter = [&](int i) -> char {
                if (parts.size() <= i || parts[i].size() != 1)
                    throw Failed{QStringLiteral("bad step ") + step};
                return static_cast<char>(parts[i][0].toUpper().unicode());
            };
            if (parts[0] == QLatin1String("line") && (parts.size() == 2 || parts.size() == 3))
                driver.line(parts[1], parts.size() == 3 ? parts[2] : QString());
            else if (step == QLatin1String("pay"))
                driver.pay();
            else if (parts[0] == QLatin1String("storno") && parts.size() == 3)
                driver.storno(parts[1], letter(2));
            else if (parts[0] == QLatin1String("again") && parts.size() == 2)
                driver.again(letter(1));
            else if (step == QLatin1String("find"))
                driver.find();
            else if (parts[0] == QLatin1String("await") && parts.size() >= 2)
                driver.await(step.mid(6));
            else if (parts[0] == QLatin1String("report") && parts.size() == 2)
                driver.report(letter(1) == 'Z');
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
