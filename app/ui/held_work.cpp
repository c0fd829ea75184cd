/*
 * Keeps the probes in a map by rising id, so they are asked in the order they were added.
 */
#include "ui/held_work.h"

namespace tavrik::ui {

void HeldWork::add(QObject* owner, Probe probe) {
    const int id = next_++;
    probes_.emplace(id, std::move(probe));
    // Erasing by id, not by owner, lets one owner hold several probes.
    QObject::connect(owner, &QObject::destroyed, &guard_, [this, id] { probes_.erase(id); });
}

std::optional<HeldWork::Held> HeldWork::_first(bool unsavedOnly) const {
    for (const auto& [id, probe] : probes_)
        if (auto held = probe(); held && (held->unsaved || !unsavedOnly)) return held;
    return std::nullopt;
}

std::optional<HeldWork::Held> HeldWork::unsaved() const {
    return _first(true);
}

std::optional<HeldWork::Held> HeldWork::any() const {
    return _first(false);
}

} // namespace tavrik::ui
