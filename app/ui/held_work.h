#pragma once
// "HeldWork": what the screens hold that closing the till would lose or cut short — a receipt being
// built, typed document lines, a typed amount, a reversal on the screen — told through one interface.
// The update button asks it before it installs, and the update waits while anything is held.
//
// A screen adds a probe for as long as it lives; the probe says what it holds now, or nothing.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace tavrik::ui {

class HeldWork {
public:
    struct Held {
        // For the cashier, the definite noun: "бона", "документа", "сумата", "сторното".
        QString what;
        // False when nothing would be lost and the cashier is only still at it (the change of the last
        // receipt on the screen): the update waits, a press of the button goes on.
        bool unsaved = true;
    };
    using Probe = std::function<std::optional<Held>()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    // How long the sale screen must be left alone after a receipt before an update may close the till
    // over the change it shows.
    static constexpr std::chrono::seconds kQuietSpell{60};

    // Adds a probe for as long as owner lives.
    void add(QObject* owner, Probe probe);
    // The first unsaved work, or none.
    std::optional<Held> unsaved() const;
    // Any work held, unsaved or not.
    std::optional<Held> any() const;

    // "Now" for the quiet spells; tests move it.
    std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };

private:
    std::optional<Held> _first(bool unsavedOnly) const;

    std::map<int, Probe> probes_;
    int next_ = 1;
    // Ends the owners' connections when this goes first.
    QObject guard_;
};

} // namespace tavrik::ui
