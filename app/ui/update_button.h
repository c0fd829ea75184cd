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

class UpdateButton : public QPushButton {
    Q_OBJECT
public:
    // bar: white with green letters, for coloured title bars; plain: green with white letters.
    enum class Style { bar, plain };
    static const QColor kGreen;

    // installer: none when this copy cannot update itself. saleInProgress: true while a receipt is
    // being worked on. The service and the installer outlive the button.
    UpdateButton(UpdateService& updates, UpdateInstaller* installer, std::function<bool()> saleInProgress,
                 Style style, QWidget* parent = nullptr);
    ~UpdateButton() override;

    // The label for the service's state now ("" when there is no update).
    static QString labelFor(const UpdateService& updates);
    // The press: the notice, the explanation, or the confirmation and the installation; during the
    // download, the confirmation and the download stopped.
    void press();

private:
    void _refresh();

    UpdateService& updates_;
    UpdateInstaller* installer_;
    std::function<bool()> saleInProgress_;
    int listener_ = 0;
};

} // namespace tavrik::ui
