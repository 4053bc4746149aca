#pragma once
// Registering a participant from outside the daemon ("ext-" ids): its row is stored before it is known in
// memory and given a token, so a restart finds every participant that was ever handed one.

#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
}

namespace qz::collab {

class Collab;

// Stores (or re-titles) the participant in the collaboration's database, the engine's when it has none, then
// registers it and answers its new token. A failed write registers nothing.
rt::awaitable<Result<std::string>> register_external(std::shared_ptr<Collab> collab,
                                                     std::shared_ptr<engine::Engine> engine, std::string id,
                                                     std::string title);

}  // namespace qz::collab
