#pragma once
// Fetching skills: a source line (a GitHub or GitLab https link, a GitHub owner/repo, or a folder inside a
// project folder) becomes a plan; a background job clones the repository shallowly with git (https only,
// no prompt, within a time limit) or takes the folder in place, then scans it for skill folders.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/skills/store.hpp"
#include "protocol/skills.hpp"
#include "support/rt/types.hpp"

namespace qz::skills {

struct LocalPlan {
  std::filesystem::path path;  // canonical
  bool operator==(const LocalPlan&) const = default;
};
struct GitPlan {
  std::string url;
  std::string name;  // for a skill at the top of the scanned folder
  std::optional<std::string> branch;
  std::optional<std::string> folder;
  bool operator==(const GitPlan&) const = default;
};
using Plan = std::variant<LocalPlan, GitPlan>;

inline constexpr std::string_view kGithub = "github.com";
inline constexpr std::string_view kGitlab = "gitlab.com";

// The plan, or the refusal's message (all refusals are invalid params).
std::variant<Plan, std::string> plan(std::string_view source, const std::vector<std::filesystem::path>& folders);

struct FetchLimits {
  std::chrono::seconds clone{180};
};

struct Scanned {
  std::filesystem::path root;
  std::vector<protocol::skills::SkillCandidate> found;
};
// The job's work in the skills root `root`, noted in `jobs`; blocks (git, files).
std::variant<Scanned, std::string> run_fetch(const std::filesystem::path& root, jobs::Jobs& jobs, const std::string& id,
                                             const Plan& plan, const FetchLimits& limits);
// Breadth first, at most 200 candidates, six levels deep, never below a skill folder.
std::vector<protocol::skills::SkillCandidate> scan(const std::filesystem::path& root, const std::string& top_name);

// Checks the source, registers a running job of `skills` and starts it on `ex` in its fetch group; answers
// the job.
Result<protocol::skills::SkillsFetchAnswer> fetch(Skills& skills, const rt::Executor& ex, std::string_view source,
                                                  const std::vector<std::filesystem::path>& folders,
                                                  FetchLimits limits = {});

}  // namespace qz::skills
