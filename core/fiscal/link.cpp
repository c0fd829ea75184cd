/*
 * Passes incoming bytes from a link's reader thread to its listeners, and turns a port setting
 * into a serial or TCP link. The listeners sit in one map whose mutex stays held while they run,
 * so a listener must not subscribe or drop a subscription on the same link: it would wait for
 * itself.
 */
#include "fiscal/link.h"

#include "base/text.h"

#include <stdexcept>

namespace tavrik {

FiscalLink::Subscription& FiscalLink::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Ends the current listening before taking over the other; without the self-check, a move
        // onto itself would unsubscribe.
        reset();
        link_ = std::exchange(other.link_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void FiscalLink::Subscription::reset() {
    // link_ is cleared first, so a second reset does nothing. The link must outlive a subscription
    // still attached to it.
    if (link_) std::exchange(link_, nullptr)->_unsubscribe(id_);
}

FiscalLink::Subscription FiscalLink::subscribe(Listener listener) {
    std::lock_guard lock(listenersMutex_);
    // Ids only grow, so the map calls listeners in the order they subscribed.
    const std::uint64_t id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    return Subscription(this, id);
}

void FiscalLink::_unsubscribe(std::uint64_t id) {
    // Taking the mutex waits for a delivery in progress, so the listener is never called afterwards.
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

void FiscalLink::_deliver(const std::uint8_t* bytes, std::size_t size) {
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_)
        listener(bytes, size);
}

std::unique_ptr<FiscalLink> FiscalLink::parse(std::string_view spec, int baud) {
    if (spec.substr(0, 4) != "tcp:") return std::make_unique<SerialLink>(std::string(spec), baud);
    std::vector<std::string_view> pieces;
    std::string_view rest = spec.substr(4);
    while (true) {
        const auto p = rest.find(':');
        // "host:5000" gives "host", then "5000"; an empty rest still gives one piece, so pieces[0]
        // exists.
        pieces.push_back(rest.substr(0, p));
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p + 1);
    }
    int port = 4999;
    if (pieces.size() > 1) {
        const auto n = parseWholeNumber(trim(pieces[1]));
        if (!n || *n < 0 || *n > 65535)
            throw std::invalid_argument("Портът на апарата в „" + std::string(spec) +
                                        "“ не е число от 0 до 65535");
        port = static_cast<int>(*n);
    }
    return std::make_unique<TcpLink>(std::string(pieces[0]), port);
}

std::vector<std::string> FiscalLink::withoutPseudoPorts(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) {
        return n.find("Bluetooth") != std::string::npos || n.find("debug-console") != std::string::npos;
    });
    return names;
}

} // namespace tavrik
