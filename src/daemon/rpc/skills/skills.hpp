#pragma once
// The `skills.*` methods: the skill store, fetches and MCP server entries. Each translates its params into
// one call of the skills area; the store's methods run as one job on the blocking pool, `fetch` and
// `fetch_status` on the request's task.

#include <memory>

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/harness_skills.hpp"

namespace qz::rpc::skills {

namespace pp = protocol::params;
using SkillsPtr = std::shared_ptr<::qz::skills::Skills>;

// Without the skills area every method answers as an unknown one.

rt::awaitable<Outcome> list(SkillsPtr s, NoParams);
Outcome fetch(RequestCtx ctx, pp::SkillsFetchParams p);
Outcome fetch_status(SkillsPtr s, NoParams);
rt::awaitable<Outcome> stage(SkillsPtr s, pp::SkillsStageParams p);
rt::awaitable<Outcome> adopt(SkillsPtr s, pp::SkillsAdoptParams p);
rt::awaitable<Outcome> export_skill(SkillsPtr s, pp::SkillsExportParams p);
rt::awaitable<Outcome> commit(SkillsPtr s, pp::SkillsCommitParams p);
rt::awaitable<Outcome> remove(SkillsPtr s, pp::SkillsRemoveParams p);
rt::awaitable<Outcome> install(SkillsPtr s, pp::SkillsInstallParams p);
rt::awaitable<Outcome> mcp_list(SkillsPtr s, NoParams);
rt::awaitable<Outcome> mcp_add(SkillsPtr s, pp::SkillsMcpAddParams p);
rt::awaitable<Outcome> mcp_link(SkillsPtr s, pp::SkillsMcpLinkParams p);
rt::awaitable<Outcome> mcp_remove(SkillsPtr s, pp::SkillsMcpRemoveParams p);

}  // namespace qz::rpc::skills
