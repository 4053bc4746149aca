#pragma once
// The engine's pushed lines as this server frames them: JSON-RPC notifications, one compact line each.

#include <memory>

#include "daemon/engine/neighbours/notifications.hpp"

namespace qz::server {

// It keeps no state: the engine's subscriptions share one.
std::shared_ptr<const engine::NotificationWriter> make_notification_writer();

}  // namespace qz::server
