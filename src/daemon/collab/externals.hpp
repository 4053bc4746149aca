#pragma once
// Registering a participant from outside the daemon ("ext-" ids): its row is stored before it is known in
// memory and given a token, so a restart finds every participant that was ever handed one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/collab/parts.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

class Collab;

// Stores (or re-titles) the participant in the collaboration's database, the parts' when it has none, then
// registers it and answers its new token. A failed write registers nothing.
rt::awaitable<Result<std::string>> register_external(PartsPtr parts, std::string id, std::string title);

// A participant's name: 1 to 32 bytes of a-z, 0-9 and "-".
bool is_participant_name(std::string_view name);

struct Attached {
  std::string token;
  std::string handle;
};

// `collab.attach`: an agent the daemon did not start (`qz mcp --as NAME`) joins this machine's collaboration
// as the participant "ext-NAME", titled `title` (trimmed; the name when blank). Refused while outside agents
// are off, for a name that is not one, and for a Quillory agent's id. The token lives in memory only:
// attaching again under the same name replaces it, so the earlier token stops working at once.
rt::awaitable<Result<Attached, CollabError>> attach(PartsPtr parts, std::string name, std::optional<std::string> title);

}  // namespace qz::collab
