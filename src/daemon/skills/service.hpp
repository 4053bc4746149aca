#pragma once
// The skills area as the method table sees it: one call per `skills.*` method, each answering the
// method's JSON result or its RPC error. Every call but `fetch` and `fetch_status` blocks (files, git) and
// takes the skills lock: run them on the blocking pool.

#include <variant>

#include "daemon/wire/rpc_error.hpp"
#include "protocol/params/harness_skills.hpp"
#include "support/json/value.hpp"

namespace qz::engine {
class Engine;
}

namespace qz::skills::service {

using Answer = std::variant<json::Value, wire::RpcError>;

Answer list();
// Starts a fetch job over the engine's workspace folders; does not block.
Answer fetch(engine::Engine& engine, const protocol::params::SkillsFetchParams& p);
Answer fetch_status();
Answer stage(const protocol::params::SkillsStageParams& p);
Answer adopt(const protocol::params::SkillsAdoptParams& p);
Answer export_skill(const protocol::params::SkillsExportParams& p);
Answer commit(const protocol::params::SkillsCommitParams& p);
Answer remove(const protocol::params::SkillsRemoveParams& p);
Answer install(const protocol::params::SkillsInstallParams& p);
Answer mcp_list();
Answer mcp_add(const protocol::params::SkillsMcpAddParams& p);
Answer mcp_link(const protocol::params::SkillsMcpLinkParams& p);
Answer mcp_remove(const protocol::params::SkillsMcpRemoveParams& p);

}  // namespace qz::skills::service
