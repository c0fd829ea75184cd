#pragma once
// "UpdateButton": how the cashier sees an available update, follows its download and starts the
// installation. It has no state of its own: it draws the update service's update, phase and progress,
// and is redrawn whenever one of them changes. It takes no space while there is no update.

#include <QPushButton>

#include <functional>

namespace tavrik {
class UpdateService;
class UpdateInstaller;
} // namespace tavrik

namespace tavrik::ui {

class HeldWork;

class UpdateButton : public QPushButton {
    Q_OBJECT
public:
    // bar: white with green letters, for coloured title bars; plain: green with white letters.
    enum class Style { bar, plain };
    static const QColor kGreen;

    // installer: none when this copy cannot update itself. work: what the screens hold (none: nothing
    // is asked). The service, the installer and the work outlive the button.
    UpdateButton(UpdateService& updates, UpdateInstaller* installer, const HeldWork* work, Style style,
                 QWidget* parent = nullptr);
    ~UpdateButton() override;

    // The label for the service's state now ("" when there is no update); compact: the short form a
    // narrow title bar shows (the whole label is then the tooltip). waitingFor: what an update waiting
    // for the till waits for ("бона").
    static QString labelFor(const UpdateService& updates, bool compact = false,
                            const QString& waitingFor = QStringLiteral("бона"));
    void setCompact(bool compact);

    // The press: the notice, the explanation, or the confirmation and the installation; during the
    // download, the confirmation and the download stopped.
    void press();

signals:
    // The whole label changed (a new update, another phase, the download's percent).
    void labelChanged();

private:
    void _refresh();

    UpdateService& updates_;
    UpdateInstaller* installer_;
    const HeldWork* work_;
    int listener_ = 0;
    bool compact_ = false;
    QString fullLabel_;
};

} // namespace tavrik::ui
