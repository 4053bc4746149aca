/*
 * Builds the engine's stores, each made with the same shared database handle, and completes its
 * ports with the server's notification writer when the caller gave none.
 */
#include "daemon/app/stores.hpp"

#include "daemon/server/notifications.hpp"

namespace qz::app {

engine::Stores engine_stores(const std::shared_ptr<core::db::Db>& db) {
  return engine::Stores{
      .sessions = std::make_shared<core::db::SessionStore>(db),
      .usage = std::make_shared<core::db::UsageStore>(db),
      .workspaces = std::make_shared<core::db::WorkspaceStore>(db),
      .processes = std::make_shared<core::db::ProcessStore>(db),
      .reviews = std::make_shared<core::db::ReviewStore>(db),
      .settings = std::make_shared<core::db::SettingStore>(db),
  };
}

// Takes the ports by value, so a caller that passes a copy keeps its own unchanged.
engine::Ports engine_ports(engine::Ports ports) {
  if (!ports.notifications) ports.notifications = server::make_notification_writer();
  return ports;
}

}  // namespace qz::app
