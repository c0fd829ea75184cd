// The application's entry point and start-up: the store, the services, the application state, the
// window mode, the recovery of interrupted receipts, the synchronisation schedule, then the root page.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "host_api.h"
#include "screens/settings_screen.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/theme.h"
#include "update/inno_installer.h"
#include "update/update_service.h"
#include "velm/sync.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdlib>

namespace tavrik {

namespace {

// The window that tells the store cannot be opened; closing it ends the program with code 1.
void showStoreError(HostWindow& host, const QString& text) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("storeError"));
    page->setStyleSheet(QStringLiteral("#storeError { background: %1; }").arg(ui::css(ui::colors::cream)));
    auto* l = new QVBoxLayout(page);
    l->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(QStringLiteral("Касата не може да тръгне"), page);
    title->setFont(ui::cashFont(22, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(ui::css(ui::colors::red)));
    l->addWidget(title, 0, Qt::AlignHCenter);
    auto* body = new QLabel(
        QStringLiteral("%1\n\nПровери диска и правата върху папката, или се обади на техника.").arg(text),
        page);
    body->setWordWrap(true);
    body->setMaximumWidth(900);
    body->setFont(ui::cashFont(14));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->addWidget(body, 0, Qt::AlignHCenter);
    auto* close = new QPushButton(QStringLiteral("Затвори"), page);
    close->setProperty("primary", true);
    QObject::connect(close, &QPushButton::clicked, [] { QCoreApplication::exit(1); });
    l->addWidget(close, 0, Qt::AlignHCenter);
    host.window()->setCentralWidget(page);
    // Closing the window ends with code 1 too.
    QObject::connect(qApp, &QApplication::lastWindowClosed, page, [] { QCoreApplication::exit(1); });
    close->setFocus();
}

// The application's state lives as long as the main window: it goes with it, before the event loop
// ends, and the services stop their workers before the store they use is closed.
class Application : public QObject {
public:
    explicit Application(QObject* window)
        : QObject(window) {}
    ~Application() override {
        delete page; // the screens use the state: they go first
        cash.reset();
    }
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
    QPointer<QWidget> page;
};

} // namespace

int start(HostWindow& host) {
    auto* application = new Application(host.window());
    ui::applyCashTheme(*qApp);
    host.show();

    std::unique_ptr<Db> db;
    try {
        db = Db::open();
    } catch (const std::exception& e) {
        showStoreError(host, QString::fromUtf8(e.what()));
        return 0;
    }

    const char* env = std::getenv("CASHAPP_UPDATE_URL");
    const std::string manifest =
        UpdateService::manifestUrlFrom(env ? std::optional<std::string>(env) : std::nullopt);

    Db& store = *db;
    auto sync = std::make_unique<SyncService>(store, application->loop);
    auto fiscal = std::make_unique<FiscalService>(store, application->loop);
    application->cash =
        std::make_unique<Cash>(std::move(db), std::move(sync), std::move(fiscal), application->loop, &host);
    Cash& cash = *application->cash;
    // The installer's closing action: the events log entry, then the till closes in order (the store
    // is closed as the state goes) and the process ends with code 0.
    auto installer = WindowsInnoInstaller::fromEnvironment([&cash] {
        cash.db().log("Обновяване — касата се затваря", "info");
        QCoreApplication::exit(0);
    });
    cash.setUpdates(std::make_unique<UpdateService>(manifest, application->loop), std::move(installer));

    cash.reload();
    screens::applyWindowMode(cash);
    cash.db().log("Пускане на касата");
    cash.updates()->start();

    // The interrupted receipts are settled before the first page shows; the window stays responsive.
    QPointer<QMainWindow> window(host.window());
    cash.fiscal().recover().then(
        [&cash, window, application](const Result<std::vector<std::string>>& result) {
            QStringList notices;
            if (result.ok()) {
                for (const std::string& n : result.value())
                    notices << QString::fromStdString(n);
            } else {
                const std::string text =
                    "Отворен бон от преди прекъсването не може да се провери: " + result.errorText();
                notices << QString::fromStdString(text);
                cash.db().log(text, "error");
            }
            const bool configured =
                !cash.db().settingOr("server", "").empty() && cash.db().count(Table::items) > 0;
            if (configured) {
                cash.sync().start();
                cash.sync().quiet(cash.sync().pushAction());
            }
            if (!window) return;
            auto* app = new CashApp(cash, configured, notices);
            application->page = app;
            window->setCentralWidget(app);
            app->current()->setFocus(Qt::OtherFocusReason);
        });
    return 0;
}

} // namespace tavrik

extern "C" Q_DECL_EXPORT int tavrik_app_main(tavrik::HostWindow* host, int, char**) {
    if (host == nullptr || host->window() == nullptr) return 1;
    try {
        return tavrik::start(*host);
    } catch (const std::exception& e) {
        qCritical().noquote() << "Tavrik Cash cannot start:" << e.what();
        return 1;
    }
}
