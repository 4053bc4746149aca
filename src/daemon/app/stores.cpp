#include "daemon/app/stores.hpp"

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

}  // namespace qz::app
