#pragma once
// skills/: the skill store: skills fetched, installed and linked for harnesses.
//
// The skills area as the method table sees it: one call per `skills.*` method on the area's `Skills`, each
// answering the method's record or its error. Every call but `fetch` and `fetch_status` blocks (files, git)
// and takes the skills lock: run them on the blocking pool.

#include <filesystem>
#include <vector>

#include "daemon/skills/store.hpp"
#include "protocol/params/harness_skills.hpp"
#include "protocol/skills.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::skills::service {

Result<protocol::skills::SkillsList> list(Skills& s);
// Starts a fetch job on `ex` over the workspace folders given; does not block.
Result<protocol::skills::SkillsFetchAnswer> fetch(Skills& s, const rt::Executor& ex,
                                                  const std::vector<std::filesystem::path>& folders,
                                                  const protocol::params::SkillsFetchParams& p);
Result<protocol::skills::SkillsFetchStatusAnswer> fetch_status(Skills& s);
Result<protocol::skills::SkillsStagedAnswer> stage(Skills& s, const protocol::params::SkillsStageParams& p);
Result<protocol::skills::SkillsList> adopt(Skills& s, const protocol::params::SkillsAdoptParams& p);
Result<protocol::skills::SkillBundle> export_skill(Skills& s, const protocol::params::SkillsExportParams& p);
Result<protocol::skills::SkillsAppliedAnswer> commit(Skills& s, const protocol::params::SkillsCommitParams& p);
Result<protocol::skills::SkillsAppliedAnswer> remove(Skills& s, const protocol::params::SkillsRemoveParams& p);
Result<protocol::skills::SkillsList> install(Skills& s, const protocol::params::SkillsInstallParams& p);
Result<protocol::skills::McpList> mcp_list(Skills& s);
Result<protocol::skills::McpList> mcp_add(Skills& s, const protocol::params::SkillsMcpAddParams& p);
Result<protocol::skills::McpList> mcp_link(Skills& s, const protocol::params::SkillsMcpLinkParams& p);
Result<protocol::skills::SkillsAppliedAnswer> mcp_remove(Skills& s, const protocol::params::SkillsMcpRemoveParams& p);

}  // namespace qz::skills::service
