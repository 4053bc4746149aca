#pragma once
// The `skills.*` methods: the skill store, fetches and MCP server entries. Each translates its params into
// one call of the skills area; the store's methods run as one job on the blocking pool, `fetch` and
// `fetch_status` on the request's task.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/harness_skills.hpp"

namespace qz::engine {
class Engine;
using EnginePtr = std::shared_ptr<Engine>;
}  // namespace qz::engine

namespace qz::rpc::skills {

namespace pp = protocol::params;

rt::awaitable<Outcome> list(engine::EnginePtr engine, NoParams);
rt::awaitable<Outcome> fetch(engine::EnginePtr engine, pp::SkillsFetchParams p);
rt::awaitable<Outcome> fetch_status(engine::EnginePtr engine, NoParams);
rt::awaitable<Outcome> stage(engine::EnginePtr engine, pp::SkillsStageParams p);
rt::awaitable<Outcome> adopt(engine::EnginePtr engine, pp::SkillsAdoptParams p);
rt::awaitable<Outcome> export_skill(engine::EnginePtr engine, pp::SkillsExportParams p);
rt::awaitable<Outcome> commit(engine::EnginePtr engine, pp::SkillsCommitParams p);
rt::awaitable<Outcome> remove(engine::EnginePtr engine, pp::SkillsRemoveParams p);
rt::awaitable<Outcome> install(engine::EnginePtr engine, pp::SkillsInstallParams p);
rt::awaitable<Outcome> mcp_list(engine::EnginePtr engine, NoParams);
rt::awaitable<Outcome> mcp_add(engine::EnginePtr engine, pp::SkillsMcpAddParams p);
rt::awaitable<Outcome> mcp_link(engine::EnginePtr engine, pp::SkillsMcpLinkParams p);
rt::awaitable<Outcome> mcp_remove(engine::EnginePtr engine, pp::SkillsMcpRemoveParams p);

}  // namespace qz::rpc::skills
