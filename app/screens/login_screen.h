#pragma once
// The login screen: the root page while no cashier is logged in. A numeric code typed on the keyboard or
// the keypad selects the cashier; F5 synchronises, F9 opens the settings.

#include "base/models.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace tavrik {
class Cash;
}

namespace tavrik::ui {
class MessageLine;
}

namespace tavrik::screens {

class CodeDots;

class LoginScreen : public QWidget {
    Q_OBJECT
public:
    LoginScreen(Cash& cash, std::function<void(const Cashier&)> onLogin, std::function<void()> onSettings,
                const QStringList& notices, QWidget* parent = nullptr);
    ~LoginScreen() override;

    // What the keypad's keys do: a digit, "⌫" or "OK".
    void press(const QString& key);
    QString code() const { return code_; }
    QString error() const { return error_; }
    QString info() const { return info_; }
    void loadInfo();
    void synchronise();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void _logIn();
    void _refresh();

    Cash& cash_;
    std::function<void(const Cashier&)> onLogin_;
    std::function<void()> onSettings_;
    QString code_;
    QString error_;
    QString info_;
    bool checking_ = false;
    CodeDots* dots_;
    QLabel* errorLabel_;
    ui::MessageLine* infoLabel_;
    int syncListener_ = 0;
};

} // namespace tavrik::screens
