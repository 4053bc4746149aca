#pragma once
// The stores the engine's services are handed, each over the daemon's one connection.

#include <memory>

#include "daemon/engine/stores.hpp"

namespace qz::core::db {
class Db;
}

namespace qz::app {

engine::Stores engine_stores(const std::shared_ptr<core::db::Db>& db);

}  // namespace qz::app
