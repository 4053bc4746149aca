#pragma once
// Collaboration's parts over a test's engine and database, as the daemon's assembly makes them: agents named
// by the engine's harness port. The hooks, when given, get them too (the user's dispatch from a chat).

#include <memory>
#include <string>
#include <string_view>

#include "core/db/collab_store.hpp"
#include "core/db/db.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/engine/engine.hpp"

namespace qz::collab::testing {

inline PartsPtr parts_over(std::shared_ptr<Collab> collab, const engine::EnginePtr& engine,
                           std::shared_ptr<core::db::Db> db, const std::shared_ptr<EngineHooks>& hooks = nullptr) {
  auto parts = std::make_shared<Parts>();
  parts->collab = std::move(collab);
  parts->chats = engine->chats().shared_from_this();
  parts->subs = engine->subs();
  parts->db = std::make_shared<core::db::MessageStore>(std::move(db));
  std::weak_ptr<engine::Engine> weak = engine;
  parts->agent_names = [weak](std::string_view id) -> std::string {
    auto e = weak.lock();
    return e ? e->harness().agent_info(id).display_name : std::string(id);
  };
  parts->ex = engine->executor();
  PartsPtr out = parts;
  if (hooks) hooks->use_parts(out);
  return out;
}

}  // namespace qz::collab::testing
