/*
 * An observer that overrides nothing declines each event, so it does not ask for after_event.
 */
#include "daemon/engine/neighbours/observer.hpp"

namespace qz::engine {

bool ChatObserver::on_event(const std::string&, const protocol::events::Event&) { return false; }

rt::awaitable<void> ChatObserver::after_event(std::string, SessionPtr, protocol::events::Event) { co_return; }

void ChatObserver::turn_ended(const std::string&) {}

}  // namespace qz::engine
