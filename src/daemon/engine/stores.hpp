#pragma once
// The engine's stores: the rows each of its services owns, every store over the daemon's one connection.
// Made beside the engine and handed to it; each service gets only the stores it works on.

#include <memory>

#include "core/db/processes.hpp"
#include "core/db/review.hpp"
#include "core/db/sessions.hpp"
#include "core/db/settings.hpp"
#include "core/db/usage.hpp"
#include "core/db/workspaces.hpp"

namespace qz::engine {

struct Stores {
  std::shared_ptr<core::db::SessionStore> sessions;
  std::shared_ptr<core::db::UsageStore> usage;
  std::shared_ptr<core::db::WorkspaceStore> workspaces;
  std::shared_ptr<core::db::ProcessStore> processes;
  std::shared_ptr<core::db::ReviewStore> reviews;
  std::shared_ptr<core::db::SettingStore> settings;
};

}  // namespace qz::engine
