#pragma once
// One client connection, from the accept loop's hand-over until it closes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::engine {
class Engine;
}
namespace qz::tasks {
class TaskRunner;
}
namespace qz::account {
class ConnAdmission;
}

namespace qz::server {

// A connection's credentials. The local socket gives none: it is never asked to authenticate.
struct ConnAuth {
  std::optional<std::string> token;
  std::shared_ptr<account::ConnAdmission> admission;
};

// Serves the connection until the client goes away or an upgraded stream ends; reports nothing.
rt::awaitable<void> handle_connection(std::string host, sys::ReadHalf reader, sys::WriteHalf writer,
                                      std::shared_ptr<engine::Engine> engine,
                                      std::shared_ptr<tasks::TaskRunner> tasks, ConnAuth auth);

}  // namespace qz::server
