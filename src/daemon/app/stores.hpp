#pragma once
// What the engine is made over: the stores its services are handed, each over the daemon's one connection,
// and its ports as the daemon completes them.

#include <memory>

#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/stores.hpp"

namespace qz::core::db {
class Db;
}

namespace qz::app {

engine::Stores engine_stores(const std::shared_ptr<core::db::Db>& db);
// `ports` with the server's framing of the lines the engine pushes to clients, where none is given.
engine::Ports engine_ports(engine::Ports ports = {});

}  // namespace qz::app
