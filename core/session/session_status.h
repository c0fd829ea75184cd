#pragma once
// What a session shows on its screen's status line and over it: the message (an error also sounds the
// alert) and the busy text while the device or the store works. The session keeps both, so that the
// screen and the tests can read them back.

#include <optional>
#include <string>

namespace tavrik {

class StatusView {
public:
    virtual ~StatusView() = default;
    // The status line: "" clears it; an error also sounds the alert.
    virtual void say(const std::string& text, bool error) = 0;
    // The busy text over the screen; none: the device work is over.
    virtual void showBusy(const std::optional<std::string>& text) = 0;
};

class SessionStatus {
public:
    // The view outlives the status.
    explicit SessionStatus(StatusView& view)
        : view_(view) {}

    void say(const std::string& text, bool error) {
        message_ = text;
        error_ = error;
        view_.say(text, error);
    }
    void setBusy(const std::optional<std::string>& text) {
        busy_ = text;
        view_.showBusy(text);
    }

    const std::string& message() const { return message_; }
    bool messageIsError() const { return error_; }
    const std::optional<std::string>& busyText() const { return busy_; }
    bool busy() const { return busy_.has_value(); }

private:
    StatusView& view_;
    std::string message_;
    bool error_ = false;
    std::optional<std::string> busy_;
};

} // namespace tavrik
