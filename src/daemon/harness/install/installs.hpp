#pragma once
// harness/install/: installing and removing harness programs.
//
// Installing and removing harness programs as logged shell jobs that clients poll: one job per harness at a
// time, whatever its action, the whole process group killed when it overruns. A request first detects the
// harness (and, to install, looks for an installer tool) and starts a job only when one makes sense; a
// refusal is kept as a failed job so the client's job list shows it. Jobs live in memory only.
//
//   auto answer = co_await installs.install("codex");   // the job started, or another answer
//
// The daemon's Installs is one of its areas (areas/areas.hpp), whose group owns the jobs' tasks.
//
// Every call may come from any runtime task; the registry locks itself and no lock is held across a wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/harness/status/status.hpp"
#include "daemon/harness/jobs/registry.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::setup {
struct Installer;
}

namespace qz::rt {
class TaskGroup;
}

namespace qz::harness_install {

enum class Action { install, uninstall };
QZ_JSON_ENUM(Action, install, uninstall)

struct InstallExtra {
  Action action = Action::install;
  bool operator==(const InstallExtra&) const = default;
};
QZ_JSON_RECORD(InstallExtra, (action))

using Job = shell_job::ShellJob<InstallExtra>;
using Registry = shell_job::ShellJobRegistry<InstallExtra>;

// What an install or uninstall request got: a job (`started` when this request started it), or no job
// because the harness already is (or is not) installed, with its detection record.
struct InstallAnswer {
  enum class Found { none, already_installed, not_installed };
  bool started = false;
  std::optional<Job> job;
  Found found = Found::none;
  std::optional<harness_status::HarnessStatus> status;  // with `found` only
};

// The jobs of one action.
struct InstallJobs {
  std::vector<Job> jobs;
};
QZ_JSON_RECORD(InstallJobs, (jobs))

struct Limits {
  std::chrono::milliseconds job{std::chrono::minutes(15)};
  std::chrono::milliseconds installer_probe{std::chrono::seconds(6)};
  std::chrono::milliseconds owner_probe{std::chrono::seconds(60)};
};

// What the installer probe found: the chosen installer's install command, or why none.
struct NoTool {};
struct ProbeFailed {
  std::string message;
};
using ProbeResult = std::variant<std::string, NoTool, ProbeFailed>;

class Installs {
 public:
  using DetectOne = std::function<rt::awaitable<harness_status::HarnessStatus>(std::string id)>;

  // `jobs` owns the job tasks; `detect` detects one harness afresh; `forget` runs first in every request
  // with the requested id (what is kept of the harness goes stale); `on_end` after every job's end.
  Installs(rt::TaskGroup& jobs, Limits limits, DetectOne detect, std::function<void(const std::string&)> forget,
           std::function<void()> on_end);

  // harness.install / harness.uninstall: the job started, the running job, "already installed" / "not
  // installed" with the detection record, or a refusal kept as a failed job. Errors: an unknown harness
  // (invalid_params) and a job of the other action running (other).
  rt::awaitable<Result<InstallAnswer>> install(std::string harness);
  rt::awaitable<Result<InstallAnswer>> uninstall(std::string harness);

  // The job of that action of every table row that has one, in table order.
  InstallJobs jobs_of(Action action) const;

  std::shared_ptr<Registry> registry() const { return registry_; }

 private:
  Result<InstallAnswer> answer_terminal(std::string_view display_name, Action action, const std::string& harness,
                                        std::string_view message);
  void start_install(const rt::Executor& ex, std::string harness, std::uint64_t gen, std::string script);
  void start_uninstall(const rt::Executor& ex, std::string harness, std::uint64_t gen);

  rt::TaskGroup& jobs_;
  Limits limits_;
  DetectOne detect_;
  std::function<void(const std::string&)> forget_;
  std::function<void()> on_end_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

// The answer to a request that meets a running job: that job, not started, when it has the requested
// action; otherwise the error (other) "{name} is being {verb}ed on this host — wait for that to finish, then
// retry the {verb}".
Result<InstallAnswer> answer_running(std::string_view display_name, Action requested, const Job& job);

// The script an install command runs as: an npm command first puts on PATH the npm that sits beside an
// already installed copy of `program`, so the same npm tree takes the new one.
std::string install_script(std::string_view program, std::string_view command);

// The installer probe's script over `installers`, and the install command its output chooses.
std::string installer_probe_script(std::span<const adapters::setup::Installer> installers);
ProbeResult chosen_installer(std::span<const adapters::setup::Installer> installers, std::string_view output);

// The ownership probe's script over the installers not in `used`, and the index of the owner its output
// names (an index out of range, or of an installer without an ownership check, is ignored).
std::string owner_probe_script(std::span<const adapters::setup::Installer> installers,
                               std::span<const std::size_t> used);
std::optional<std::size_t> named_owner(std::span<const adapters::setup::Installer> installers, std::string_view output);

}  // namespace qz::harness_install
