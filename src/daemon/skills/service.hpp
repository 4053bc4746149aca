#pragma once
// skills/: the skill store: skills fetched, installed and linked for harnesses.
//
// The skills area as the method table sees it: one call per `skills.*` method on the area's `Skills`, each
// answering the method's JSON result or its RPC error. Every call but `fetch` and `fetch_status` blocks
// (files, git) and takes the skills lock: run them on the blocking pool.

#include <filesystem>
#include <variant>
#include <vector>

#include "daemon/wire/rpc_error.hpp"
#include "daemon/skills/store.hpp"
#include "protocol/params/harness_skills.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::skills::service {

using Answer = std::variant<json::Value, wire::RpcError>;

Answer list(Skills& s);
// Starts a fetch job on `ex` over the workspace folders given; does not block.
Answer fetch(Skills& s, const rt::Executor& ex, const std::vector<std::filesystem::path>& folders,
             const protocol::params::SkillsFetchParams& p);
Answer fetch_status(Skills& s);
Answer stage(Skills& s, const protocol::params::SkillsStageParams& p);
Answer adopt(Skills& s, const protocol::params::SkillsAdoptParams& p);
Answer export_skill(Skills& s, const protocol::params::SkillsExportParams& p);
Answer commit(Skills& s, const protocol::params::SkillsCommitParams& p);
Answer remove(Skills& s, const protocol::params::SkillsRemoveParams& p);
Answer install(Skills& s, const protocol::params::SkillsInstallParams& p);
Answer mcp_list(Skills& s);
Answer mcp_add(Skills& s, const protocol::params::SkillsMcpAddParams& p);
Answer mcp_link(Skills& s, const protocol::params::SkillsMcpLinkParams& p);
Answer mcp_remove(Skills& s, const protocol::params::SkillsMcpRemoveParams& p);

}  // namespace qz::skills::service
