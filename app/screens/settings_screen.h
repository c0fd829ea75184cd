#pragma once
// The settings screen: server and till number, the fiscal device, the print mode, the synchronisation
// period, full screen and the settings password; the service actions (connection test, device probe,
// clock, send now); the unsent summary and the events log. In first-run mode it is the root page and its
// save also downloads the catalogue.

#include <QMap>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QComboBox;
class QRadioButton;
class QCheckBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

class QScrollArea;

namespace tavrik {
class Cash;
}

namespace tavrik::screens {

// The chain's production server: the default of the server field and the address of its preset.
// A build for another chain sets TAVRIK_PRODUCTION_SERVER.
QString productionServer();

// The gate: true at once without a settings password, else after the right password is typed.
void settingsGate(QWidget* page, Cash& cash, std::function<void(bool)> done);
// Full screen when "fullscreen" is "1", else a window.
void applyWindowMode(Cash& cash);

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    SettingsScreen(Cash& cash, bool firstRun, std::function<void()> done, QWidget* parent = nullptr);
    void setDone(std::function<void()> done) { done_ = std::move(done); }

    // The actions of the buttons.
    void save();
    void testConnection();
    void probe();
    void setClock();
    void sendNow();
    // "Провери за обновяване": a manual check for a new version.
    void checkForUpdate();

    QLineEdit* field(const QString& key) const { return fields_.value(key); }
    void setProtocol(const QString& protocol);
    QString message() const { return message_; }
    bool messageIsError() const { return error_; }
    bool busy() const { return busy_; }
    // "Друг адрес" chosen or the preset.
    void choosePreset(bool production);
    bool presetSelected() const;
    QString unsentText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QScrollArea* scroll_ = nullptr;
    void _load();
    void _reloadState();
    // finish(text, isError) ends an action: its result, or the failure's text.
    using Finish = std::function<void(const QString& text, bool isError)>;
    void _run(const QString& progress, std::function<void(Finish)> action);
    // Runs then() after the form was stored, or finishes with "Не е записано".
    void _storeThen(Finish finish, std::function<void()> then);
    // Saves the form; stored(false) when the cashier declined the server change.
    void _store(std::function<void(bool)> stored);
    void _refresh();
    std::int64_t _unsentTotal() const;
    void _updatePresetFromField();
    void _updatePasswordHint();
    void _fillPortMenu();

    Cash& cash_;
    bool firstRun_;
    std::function<void()> done_;
    QMap<QString, QLineEdit*> fields_;
    QComboBox* protocol_;
    QRadioButton* printEnd_;
    QRadioButton* printEach_;
    QCheckBox* fullscreen_;
    QRadioButton* presetProduction_;
    QRadioButton* presetOther_;
    QPushButton* eye_;
    QToolButton* portMenu_;
    QLabel* passwordHint_;
    QLabel* deviceLine_;
    QLabel* unsentLabel_;
    QLabel* versionLabel_ = nullptr;
    QLabel* messageLabel_;
    QLabel* events_;
    QVBoxLayout* eventsBox_;
    std::vector<QWidget*> actionButtons_;
    std::map<std::string, std::string> loaded_;
    std::vector<std::pair<std::string, std::int64_t>> unsent_;
    QString message_;
    bool error_ = false;
    bool busy_ = false;
    bool tokenRevealed_ = false;
};

} // namespace tavrik::screens
