// Renders the till's pages and dialogs to PNG files (offscreen), with a small demo store behind them.

#include "app.h"
#include "backoffice_shots.h"
#include "cash.h"
#include "doc_shots.h"
#include "fiscal/fiscal_service.h"
#include "sale_shots.h"
#include "screens/item_search_dialog.h"
#include "screens/login_screen.h"
#include "screens/menu_screen.h"
#include "screens/payment_dialog.h"
#include "screens/settings_screen.h"
#include "ui/dialogs.h"
#include "ui/qt_loop.h"
#include "ui/scaffold.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/update_service.h"
#include "update_server.h"
#include "velm/sync.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtEndian>

#include <cstdio>

using namespace tavrik;
using nlohmann::json;

namespace {

// Renders the till's pages at three window sizes, or writes the program icon when asked to with
// --icon. For each size renderAll builds a fresh demo store in a temporary folder, a Cash with its
// services on top and a CashApp in a window, logs a cashier in and walks through the dialogs and
// screens. It then hands the same window and store to saleShots, docShots and backofficeShots, in
// that order, as the later ones build on data left by the earlier. Nothing calls the application's
// own event loop, so timers and pending work advance only while a local loop such as this helper's
// is running.
void settle(int ms = 150) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Settles first, so that pending layout and painting are done before the grab. A file that can't
// be written is reported on stderr and the run goes on.
void save(QWidget* w, const QDir& out, const QString& name) {
    settle();
    const QString file = out.filePath(name + ".png");
    if (!w->grab().save(file))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    else
        std::printf("%s\n", qPrintable(file));
}

void demoStore(Db& db) {
    db.setSettings({{"server", "https://velm.tavrik.bg"},
                    {"token", "demo"},
                    {"cash_id", "0029"},
                    {"fiscal_port", "tcp:127.0.0.1:4999"},
                    {"fiscal_protocol", "mx"},
                    {"fiscal_serial", "DT517985"},
                    {"fiscal_fm", "02517985"},
                    {"fiscal_model", "FP-700X"},
                    {"last_sync", "2026-12-15 08:30:12"}});
    json items = json::array();
    // The names run from 1 to 40, so the text typed later in the search dialog begins eleven of
    // them, case aside: 1 and 10 to 19.
    for (int i = 1; i <= 40; ++i)
        items.push_back({{"id", i}, {"num", i}, {"nm", "Хляб " + std::to_string(i)}, {"price1", 1.2}});
    db.replaceItems(items, json::array());
    // Id 1 is used again for the demo receipt and for the login in renderAll, so the three have to
    // agree.
    db.replaceCashiers(
        json::array({{{"id", 1}, {"user", "maria"}, {"full_name", "Мария Петрова"}, {"section", "1111"}}}));
    db.putMessages(json::array(
        {{{"id", 1}, {"message", "Утре доставката е в 6:30"}, {"createdon", "2026-12-15 07:00:00"}}}));
    // A receipt without lines, opened and closed at once. Its number 0000042 is the one the
    // reversal pictures look for by typing 42.
    const auto id = db.openReceipt(Cashier{1, "Мария Петрова"}, {}, 0);
    db.closeReceipt(id, std::string("2026-12-15 09:10:00"), "02517985", "0000042", "DT517985");
    db.log("Пускане на касата");
    db.log("Вход: Мария Петрова");
    db.log("Синхронизация: VELM не отговаря", "error");
    db.log("Сървърът/касата сменени: https://a (1) → https://b (2)", "warn");
}

// Writes the program icon: the logo at 16, 24, 32, 48, 64 and 256 pixels as PNG entries of one .ico.
int writeIcon(const QString& file) {
    QSvgRenderer svg(QStringLiteral(":/tavrik_logo.svg"));
    QByteArray images, directory;
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    // Where the first image begins: the 6-byte header and six 16-byte entries make 102.
    const int headerSize = 6 + 16 * static_cast<int>(std::size(sizes));
    for (int size : sizes) {
        QImage img(size, size, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        svg.render(&p);
        // The painter has to let go of the image before it is saved below.
        p.end();
        QByteArray png;
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
        // Starts zeroed, which leaves the colour count and the reserved byte at 0 as the format
        // wants.
        uchar entry[16] = {};
        // Width and height have one byte each, too small for 256; the .ico format reads 0 as 256.
        entry[0] = static_cast<uchar>(size == 256 ? 0 : size);
        entry[1] = static_cast<uchar>(size == 256 ? 0 : size);
        qToLittleEndian<quint16>(1, entry + 4);  // planes
        qToLittleEndian<quint16>(32, entry + 6); // bits per pixel
        qToLittleEndian<quint32>(static_cast<quint32>(png.size()), entry + 8);
        // The offset counts from the start of the file and must be taken before this image is
        // appended. The first gets 102, the second 102 plus the first image's length.
        qToLittleEndian<quint32>(static_cast<quint32>(headerSize + images.size()), entry + 12);
        directory.append(reinterpret_cast<const char*>(entry), 16);
        images.append(png);
    }
    // Reserved word 0, then type 1 for an icon; the number of images goes into the last two bytes
    // just below.
    uchar header[6] = {0, 0, 1, 0, 0, 0};
    qToLittleEndian<quint16>(static_cast<quint16>(std::size(sizes)), header + 4);
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return 1;
    // Header, directory, images: the offsets computed above hold for this order alone.
    out.write(reinterpret_cast<const char*>(header), 6);
    out.write(directory);
    out.write(images);
    return 0;
}

// Publishes build 7 on a local update server and has the till check it, as the automatic check would.
void offerUpdate(Cash& cash, ui::QtLoop& loop, updatesim::UpdateServer& server) {
    // 65536 filler bytes. The size and checksum published below are taken from this same string,
    // so they match what the server hands out.
    const std::string installer(64 * 1024, 'i');
    server.put("/tavrik/setup-7.exe", installer);
    server.put("/tavrik/latest.json", nlohmann::json{{"platforms",
                                                      {{"windows",
                                                        {{"build", 7},
                                                         {"version", "1.0.0"},
                                                         {"url", "setup-7.exe"},
                                                         {"size", installer.size()},
                                                         {"md5", updatesim::md5Hex(installer)}}}}}}
                                          .dump());
    UpdateService::Options o;
    // The till claims build 5, below the published 7, which makes the update an offer. Raise both
    // together.
    o.productVersion = [] { return "1.0.0+5"; };
    o.diagnostics = [](const std::string&) {};
    cash.setUpdates(std::make_unique<UpdateService>(server.url("/tavrik/latest.json"), loop, o), nullptr);
    auto checked = cash.updates()->check(true);
    // Waits up to about 3 s; if the check isn't ready by then, the pictures are taken without the
    // offer.
    for (int i = 0; i < 300 && !checked.ready(); ++i)
        settle(10);
}

// Every page, screen and dialog at one window size; the files' names end in suffix.
void renderAll(const QDir& out, QSize size, const QString& suffix) {
    // Shares its name with the free function, hence the :: inside. With the suffix "-1024x768" the
    // name "menu" ends up as menu-1024x768.png.
    const auto save = [&suffix](QWidget* w, const QDir& dir, const QString& name) {
        ::save(w, dir, name + suffix);
    };
    // Declared first so that it is destroyed last: the folder must outlast the Cash that owns the
    // database in it.
    QTemporaryDir data;
    ui::QtLoop loop;
    auto db = Db::openIn(data.path().toStdString());
    demoStore(*db);
    // Taken before db is moved into Cash, since db can't be dereferenced afterwards; the services
    // and the search dialog use the store through this reference.
    Db& store = *db;
    Cash cash(std::move(db), std::make_unique<SyncService>(store, loop),
              std::make_unique<FiscalService>(store, loop), loop, nullptr);
    cash.reload();
    // An update on offer, so the title bar shows its button beside the message alert.
    updatesim::UpdateServer updates;
    // Done before the CashApp exists, so the offer is already there when its first page is drawn.
    offerUpdate(cash, loop, updates);

    QWidget window;
    window.resize(size);
    // The window is the parent and deletes the app. Being declared after cash, the window goes
    // first, so the app never outlives the Cash it refers to.
    auto* app = new CashApp(cash, true,
                            {QStringLiteral("1 бон от преди прекъсването е отказан (без апарат)")}, &window);
    app->resize(size);
    window.show();
    save(&window, out, "login");

    // Logs in directly instead of typing at the login page, whose picture has just been taken.
    app->_login(Cashier{1, "Мария Петрова"});
    settle(1200); // the frame's first tick shows the message alert
    save(&window, out, "menu");

    ui::confirmDialog(
        app->current(), "Смяна на сървъра или касата",
        "3 документа още не са изпратени към https://velm.tavrik.bg (каса 0029).\n\nАко продължиш, те ще се "
        "пратят към https://test.tavrik.bg (каса 0030).\nПо-добре първо „Изпрати сега“ със старите "
        "настройки.",
        [](bool) {}, "Смени все пак", "Откажи");
    save(&window, out, "dialog-confirm");
    // Dialogs are dismissed after their picture, or the next one would open on top of them.
    for (auto* d : ui::CashDialog::openDialogs(&window))
        d->dismiss();
    ui::infoDialog(app->current(), "Настройки", "Грешна парола", {}, true);
    save(&window, out, "dialog-info-error");
    for (auto* d : ui::CashDialog::openDialogs(&window))
        d->dismiss();
    ui::chooseDialog(app->current(), "Отчети", {{"1", "X отчет"}, {"2", "Z отчет"}, {"3", "Контролна лента"}},
                     [](std::optional<QString>) {});
    save(&window, out, "dialog-choose");
    for (auto* d : ui::CashDialog::openDialogs(&window))
        d->dismiss();
    ui::passwordDialog(app->current(), "Парола за настройките", "Влез", [](std::optional<QString>) {});
    save(&window, out, "dialog-password");
    for (auto* d : ui::CashDialog::openDialogs(&window))
        d->dismiss();

    // The selling dialogs over a plain frame page.
    auto* sale = new QWidget;
    auto* saleFrame = new ui::CashScaffold(cash.frame(), QStringLiteral("Продажба"), sale);
    (new QVBoxLayout(sale))->addWidget(saleFrame);
    sale->layout()->setContentsMargins(0, 0, 0, 0);
    saleFrame->setBody(new QWidget);
    saleFrame->setChips({{"F2", "търсене"}, {"Q", "плащане"}, {"Esc", "отказ"}});
    app->push(sale);
    // 12.35 is due and the keys below enter 20, so 7.65 is left over.
    auto* payment = screens::PaymentDialog::open(sale, 12.35, [](std::optional<double>) {});
    for (const char* digit : {"2", "0"}) {
        // Qt numbers the digit keys in sequence, so '2' gives Key_0 + 2, which is Key_2. The event
        // can live on the stack because sendEvent returns after it has been handled.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_0 + (digit[0] - '0'), Qt::NoModifier,
                      QString::fromLatin1(digit));
        QApplication::sendEvent(payment, &key);
    }
    save(&window, out, "dialog-payment");
    payment->dismiss();
    auto* search = screens::ItemSearchDialog::open(sale, store, false, [](std::optional<Item>) {});
    search->field()->setText(QStringLiteral("хляб 1"));
    save(&window, out, "dialog-item-search");
    search->dismiss();
    // Closed after both dialogs are dismissed, as they were opened on this page.
    app->close(sale);

    ui::showNotice(app->current(), "Синхронизирано: изпратени 3 документа · 40 артикула, 1 касиери");
    save(&window, out, "menu-notice");

    auto* normal = new screens::SettingsScreen(cash, false, {});
    app->push(normal);
    save(&window, out, "settings");
    app->close(normal);

    auto* first = new screens::SettingsScreen(cash, true, {});
    app->push(first);
    save(&window, out, "settings-first-run");
    app->close(first);

    // The order matters: saleShots and docShots each replace the item list, and backofficeShots
    // takes its request items from the one docShots leaves.
    saleShots(cash, app, window, out, save);
    docShots(cash, app, window, out, save);
    backofficeShots(cash, app, window, out, save);
}

} // namespace

int main(int argc, char** argv) {
    // Must be set before the QApplication is built, because that is when Qt picks its platform;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    ui::applyCashTheme(qapp);
    // Taken as a switch only with exactly one file name after it; otherwise the first argument is
    // the output folder. It comes after the QApplication but before the folder is created, so an
    // icon run leaves no empty folder behind.
    if (argc == 3 && QString::fromLocal8Bit(argv[1]) == QLatin1String("--icon"))
        return writeIcon(QString::fromLocal8Bit(argv[2]));
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    QDir().mkpath(out.path());
    // The till's usual window, the smallest shop monitor and a large one.
    renderAll(out, QSize(1280, 720), QString());
    renderAll(out, QSize(1024, 768), QStringLiteral("-1024x768"));
    renderAll(out, QSize(1600, 1000), QStringLiteral("-1600x1000"));
    return 0;
}
