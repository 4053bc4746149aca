#pragma once
// A harness's own sign-in and sign-out commands, run as logged shell jobs that clients poll: one job per
// harness key at a time (a sign-in and a sign-out of one key exclude each other), the whole process group
// killed when it overruns. Jobs live in memory only.
//
//   auto started = logins.start_login(ex, "codex");  // the job started, or a refusal
//
// The daemon's Logins is one of its areas (areas/areas.hpp), whose group owns the jobs' tasks.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/harness/jobs/registry.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {
class TaskGroup;
}

namespace qz::harness {

using LoginRegistry = shell_job::ShellJobRegistry<shell_job::NoExtra>;
using LoginJob = shell_job::ShellJob<shell_job::NoExtra>;

// A sign-in or sign-out request's job: `started` when this request started it, else the one running.
struct LoginStarted {
  bool started = false;
  LoginJob job;
};
QZ_JSON_RECORD(LoginStarted, (started, job))

// The job of every table row that has one, in table order.
struct LoginJobs {
  std::vector<LoginJob> jobs;
};
QZ_JSON_RECORD(LoginJobs, (jobs))

struct LoginLimits {
  std::chrono::milliseconds login{std::chrono::minutes(15)};  // device codes expire meanwhile
  std::chrono::milliseconds logout{std::chrono::seconds(60)};
};

class Logins {
 public:
  // `jobs` owns the job tasks; `on_end` runs after each job finished (detection goes stale); `forget`, when
  // given, first in every request with the requested key (what is kept of the harness goes stale).
  Logins(rt::TaskGroup& jobs, LoginLimits limits, std::function<void()> on_end,
         std::function<void(const std::string&)> forget = nullptr);

  // The harness's first login method's command started as a job, or the running job of the key left as it
  // was. Refusals (invalid_params): unknown harness, no login method.
  Result<LoginStarted> start_login(const rt::Executor& ex, const std::string& harness);
  // The same for the harness's sign-out command; refused when it has none.
  Result<LoginStarted> start_logout(const rt::Executor& ex, const std::string& harness);
  // Never fails; a Result so the method table binds it as it binds the rest.
  Result<LoginJobs> status() const;

  std::shared_ptr<LoginRegistry> registry() const { return registry_; }

 private:
  LoginStarted start(const rt::Executor& ex, const std::string& harness, std::string command, bool login);

  rt::TaskGroup& jobs_;
  LoginLimits limits_;
  std::function<void()> on_end_;
  std::function<void(const std::string&)> forget_;
  std::shared_ptr<LoginRegistry> registry_ = std::make_shared<LoginRegistry>();
};

}  // namespace qz::harness
