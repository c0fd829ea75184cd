// The application's entry point and start-up: the store, the services, the application state, the
// window mode, the recovery of interrupted receipts, the synchronisation schedule, then the root page.

#include "app.h"
#include "cash.h"
#include "fiscal/fiscal_service.h"
#include "host_api.h"
#include "platform/data_dir.h"
#include "platform/folder_lock.h"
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

const QString kCheckTheDisk =
    QStringLiteral("Провери диска и правата върху папката, или се обади на техника.");

// The window that tells the till cannot start (its store cannot be opened or written, another till runs
// on its folder) and what to do; closing it ends the program with code 1.
void showStoreError(HostWindow& host, const QString& text, const QString& advice = kCheckTheDisk) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("storeError"));
    page->setStyleSheet(QStringLiteral("#storeError { background: %1; }").arg(ui::css(ui::colors::cream)));
    auto* l = new QVBoxLayout(page);
    l->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(QStringLiteral("Касата не може да тръгне"), page);
    title->setFont(ui::cashFont(22, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(ui::css(ui::colors::red)));
    l->addWidget(title, 0, Qt::AlignHCenter);
    auto* body = new QLabel(QStringLiteral("%1\n\n%2").arg(text, advice), page);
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
        lock.reset(); // the folder is free once the store is closed
    }
    std::unique_ptr<platform::FolderLock> lock;
    ui::QtLoop loop;
    std::unique_ptr<Cash> cash;
    QPointer<QWidget> page;
};

} // namespace

// The part of the start that needs the store: a failure of the store on the way (a file that cannot be
// written, a full disk) shows the store's page instead of ending the program.
void startWithStore(HostWindow& host, Application* application, std::unique_ptr<Db> db) {
    const char* env = std::getenv("CASHAPP_UPDATE_URL");
    const std::string manifest =
        UpdateService::manifestUrlFrom(env ? std::optional<std::string>(env) : std::nullopt);

    Db& store = *db;
    // The server traffic and the downloads give way to the cashier's keys.
    SyncService::Options syncOptions;
    syncOptions.priority = JobQueue::Priority::background;
    auto sync = std::make_unique<SyncService>(store, application->loop, syncOptions);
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
    UpdateService::Options updateOptions;
    updateOptions.minRate = [&store] { return UpdateService::minRateFrom(store.setting("update_min_rate")); };
    updateOptions.priority = JobQueue::Priority::background;
    cash.setUpdates(std::make_unique<UpdateService>(manifest, application->loop, std::move(updateOptions)),
                    std::move(installer));

    cash.reload();
    screens::applyWindowMode(cash);
    cash.db().log("Пускане на касата");
    cash.updates()->start();

    // The interrupted receipts are settled before the first page shows; the window stays responsive.
    QPointer<QMainWindow> window(host.window());
    HostWindow* hostWindow = &host;
    cash.fiscal().recover().then(
        [&cash, window, application, hostWindow](const Result<std::vector<std::string>>& result) {
            if (!window) return;
            try {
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
                for (const std::string& n : cash.db().startNotices())
                    notices << QString::fromStdString(n);
                const bool configured =
                    !cash.db().settingOr("server", "").empty() && cash.db().count(Table::items) > 0;
                if (configured) {
                    cash.sync().start();
                    cash.sync().quiet(cash.sync().pushAction());
                }
                auto* app = new CashApp(cash, configured, notices);
                application->page = app;
                window->setCentralWidget(app);
                app->current()->setFocus(Qt::OtherFocusReason);
            } catch (const std::exception& e) {
                showStoreError(*hostWindow, QString::fromUtf8(e.what()));
            }
        });
}

int start(HostWindow& host) {
    auto* application = new Application(host.window());
    ui::applyCashTheme(*qApp);
    host.show();

    // One till per data folder: a second one (or a technician's tool that writes) would take the first
    // one's receipt in progress for an interrupted one.
    try {
        application->lock = platform::FolderLock::take(platform::dataDir(), "TavrikCash");
    } catch (const platform::FolderBusy& e) {
        showStoreError(
            host, QString::fromUtf8(e.what()),
            QStringLiteral("Затвори другата каса (или командата на техника) и пусни тази отново."));
        return 0;
    } catch (const std::exception& e) {
        showStoreError(host, QString::fromUtf8(e.what()));
        return 0;
    }

    std::unique_ptr<Db> db;
    try {
        db = Db::open();
    } catch (const std::exception& e) {
        showStoreError(host, QString::fromUtf8(e.what()));
        return 0;
    }
    try {
        startWithStore(host, application, std::move(db));
    } catch (const std::exception& e) {
        showStoreError(host, QString::fromUtf8(e.what()));
    }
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
