#pragma once
// The Loop of the application: tasks and timers run on the Qt event loop of the user-interface thread.

#include "base/loop.h"

namespace tavrik::ui {

class QtLoop final : public Loop {
public:
    void post(Task task) override;
    TimerHandle postDelayed(std::chrono::milliseconds delay, Task task) override;
};

} // namespace tavrik::ui
