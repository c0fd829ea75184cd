/*
 * Draws the state of the update service on a button and turns a press into the action that fits
 * that state. The constructor registers a listener, and each call of it runs _refresh, which takes
 * the text from labelFor and derives visibility, enabling and tooltip from the same phase. A press
 * either offers to stop a running download, or passes the checks for held work and for an
 * installer before it asks and installs. The button reads phase and progress from the service
 * every time and caches only the last full label, to notice changes.
 */
#include "ui/update_button.h"

#include "ui/dialogs.h"
#include "ui/held_work.h"
#include "ui/theme.h"
#include "ui/widgets.h"
#include "update/update_service.h"

#include <QPointer>

#include <cmath>

namespace tavrik::ui {

const QColor UpdateButton::kGreen{0x2E, 0x7D, 0x32};

UpdateButton::UpdateButton(UpdateService& updates, UpdateInstaller* installer, const HeldWork* work,
                           Style style, QWidget* parent)
    : QPushButton(parent)
    , updates_(updates)
    , installer_(installer)
    , work_(work) {
    setObjectName(QStringLiteral("updateButton"));
    setFocusPolicy(Qt::NoFocus);
    setFont(cashFont(11, true));
    const QString green = css(kGreen);
    // The button is disabled while an update installs or waits, yet its label must stay readable
    // then, so both styles set their own disabled colour over the theme's grey.
    if (style == Style::bar)
        setStyleSheet(
            QStringLiteral("QPushButton { background: white; color: %1; border: none; border-radius: 8px;"
                           " padding: 5px 12px; font-weight: bold; }"
                           " QPushButton:disabled { color: %1; background: rgba(255,255,255,0.8); }")
                .arg(green));
    else
        setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 8px;"
                           " padding: 6px 14px; font-weight: bold; }"
                           " QPushButton:disabled { color: rgba(255,255,255,0.85); }")
                .arg(green));
    connect(this, &QPushButton::clicked, this, &UpdateButton::press);
    // The listener captures this, so the destructor has to remove it by the kept id; otherwise the
    // service would call into a destroyed button.
    listener_ = updates_.addListener([this] { _refresh(); });
    // Draws the present state at once, as an update may already be known before the first change
    // is reported.
    _refresh();
}

UpdateButton::~UpdateButton() {
    updates_.removeListener(listener_);
}

QString UpdateButton::labelFor(const UpdateService& updates, bool compact, const QString& waitingFor) {
    // Without an update the label is empty, which _refresh takes as the sign to hide the button.
    const auto& update = updates.update();
    if (!update) return {};
    const QString label = QString::fromStdString(update->label());
    switch (updates.phase()) {
    case UpdatePhase::downloading: {
        const auto p = updates.progress();
        // Progress is a fraction: 0.426 becomes 42.6 and rounds to 43. While no progress is known
        // the label shows 0 %.
        const int percent = p ? static_cast<int>(std::lround(*p * 100)) : 0;
        return compact ? QStringLiteral("⬆ %1 %").arg(percent)
                       : QStringLiteral("Тегли %1… %2 %").arg(label).arg(percent);
    }
    case UpdatePhase::installing:
        return compact ? QStringLiteral("⬆ %1…").arg(label) : QStringLiteral("Инсталира %1…").arg(label);
    case UpdatePhase::waiting:
        return compact ? QStringLiteral("⬆ чака…") : QStringLiteral("Чака да свърши %1…").arg(waitingFor);
    // A failed update gets the same label as an idle one, since the press is open again and starts
    // another attempt.
    case UpdatePhase::idle:
    case UpdatePhase::failed:
        break;
    }
    return compact ? QStringLiteral("⬆ %1").arg(label) : QStringLiteral("⬆ Обнови до %1").arg(label);
}

void UpdateButton::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    _refresh();
}

void UpdateButton::_refresh() {
    // The default word stays when no work was handed in or when nothing is held any more at the
    // moment of drawing.
    QString waitingFor = QStringLiteral("бона");
    if (work_ && updates_.phase() == UpdatePhase::waiting)
        if (const auto held = work_->any()) waitingFor = held->what;
    const QString label = labelFor(updates_, compact_, waitingFor);
    const QString full = labelFor(updates_, false, waitingFor);
    setVisible(!label.isEmpty());
    setText(label);
    // Compares the full label, not the drawn one, so setCompact alone does not emit labelChanged.
    // The new label is stored before the signal, so a slot that calls setCompact re-enters
    // _refresh without emitting a second time.
    if (full != fullLabel_) {
        fullLabel_ = full;
        emit labelChanged();
    }
    const UpdatePhase phase = updates_.phase();
    // During the download the press stops it (a trickle would otherwise hold the button for long).
    setEnabled(phase == UpdatePhase::idle || phase == UpdatePhase::failed ||
               phase == UpdatePhase::downloading);
    setToolTip(phase == UpdatePhase::downloading ? QStringLiteral("Натисни, за да спреш тегленето")
               : compact_                        ? full
                                                 : QString());
}

void UpdateButton::press() {
    const auto& update = updates_.update();
    // press is public and can be called without a click, so it repeats the check that Qt makes for
    // the mouse. It also stops here while the update installs or waits.
    if (!update || !isEnabled()) return;
    if (updates_.phase() == UpdatePhase::downloading) {
        confirmDialog(window(), QStringLiteral("Спиране на тегленето"),
                      QStringLiteral("Тегленето на %1 ще спре. Обновяването може да се пусне пак по-късно.")
                          .arg(QString::fromStdString(update->label())),
                      whileAlive(this,
                                 [](UpdateButton& b, bool yes) {
                                     if (yes) b.updates_.cancelDownload();
                                 }),
                      QStringLiteral("Спри"), QStringLiteral("Продължи"));
        return;
    }
    // Unsaved work on a screen is never closed over: the cashier finishes or cancels it first.
    if (const auto held = work_ ? work_->unsaved() : std::nullopt) {
        showNotice(this, QStringLiteral("Първо приключи или откажи %1, после обнови").arg(held->what));
        return;
    }
    if (!installer_) {
        infoDialog(window(), QStringLiteral("Обновяване"),
                   QStringLiteral("Тази каса не е инсталирана с инсталатора и не може да се обнови сама.\n"
                                  "Изтегли новата версия от:\n") +
                       QString::fromStdString(update->url));
        return;
    }
    const QString label = QString::fromStdString(update->label());
    confirmDialog(window(), QStringLiteral("Обновяване до ") + label,
                  QStringLiteral("Касата ще се затвори, ще се инсталира новата версия и ще тръгне сама. "
                                 "Неизпратените документи се пазят."),
                  whileAlive(this,
                             [](UpdateButton& b, bool yes) {
                                 if (!yes) return;
                                 QPointer<UpdateButton> self(&b);
                                 // installer_ was found non-null before the dialog opened and is
                                 // not reassigned afterwards. The installation ends later, when
                                 // the button may be gone, hence the QPointer. The result itself
                                 // is not read: the service's phase decides, and a notice appears
                                 // only for failed.
                                 b.updates_.install(*b.installer_).then([self](const Result<Nothing>&) {
                                     if (!self || self->updates_.phase() != UpdatePhase::failed) return;
                                     showNotice(
                                         self,
                                         QStringLiteral("Обновяването не мина: ") +
                                             QString::fromStdString(self->updates_.lastError().value_or("")),
                                         true);
                                 });
                             }),
                  QStringLiteral("Обнови"), QStringLiteral("Отказ"));
}

} // namespace tavrik::ui
