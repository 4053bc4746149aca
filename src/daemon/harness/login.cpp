#include "daemon/harness/login.hpp"

#include "adapters/agents/def.hpp"
#include "daemon/harness/auth/store.hpp"
#include "daemon/harness/jobs/runner.hpp"
#include "support/rt/rt.hpp"

namespace qz::harness {

namespace {

LoginStarted started_answer(bool started, const LoginJob& job) { return LoginStarted{started, job}; }

}  // namespace

Logins::Logins(rt::TaskGroup& jobs, LoginLimits limits, std::function<void()> on_end,
               std::function<void(const std::string&)> forget)
    : jobs_(jobs), limits_(limits), on_end_(std::move(on_end)), forget_(std::move(forget)) {}

Result<LoginStarted> Logins::start_login(const rt::Executor& ex, const std::string& harness) {
  if (forget_) forget_(harness);
  auto row = harness_auth::harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  for (const auto& m : (*row)->auth_methods)
    if (m.login && m.command) return start(ex, harness, std::string(*m.command), true);
  return Error(ErrorKind::invalid_params, "harness `" + harness +
                                              "` has no login method (its auth methods are paste-only — use "
                                              "harness.auth_set)");
}

Result<LoginStarted> Logins::start_logout(const rt::Executor& ex, const std::string& harness) {
  if (forget_) forget_(harness);
  auto row = harness_auth::harness_row(harness);
  if (!row.ok()) return std::move(row).error();
  const auto* def = *row;
  if (!def->logout_command)
    return Error(ErrorKind::invalid_params, "`" + harness + "` has no non-interactive sign-out");
  return start(ex, harness, std::string(*def->logout_command), false);
}

LoginStarted Logins::start(const rt::Executor& ex, const std::string& harness, std::string command, bool login) {
  auto started = registry_->start(harness, {}, command);
  if (started.already_running) return started_answer(false, started.job);
  const std::uint64_t gen = started.job.gen;
  const auto limit = login ? limits_.login : limits_.logout;
  std::string label = login ? "login" : "logout";
  std::string timeout_note = login
                                 ? "\n[qz] login timed out after " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) +
                                       " minutes (device codes expire) — process group killed"
                                 : "\n[qz] sign-out timed out — process group killed";
  jobs_.spawn(ex,
              [registry = registry_, harness, command, gen, limit, label, timeout_note,
               on_end = on_end_]() -> rt::awaitable<void> {
                auto op = shell_job::run(limit, registry, harness, label, command, timeout_note, gen);
                shell_job::Outcome out = co_await std::move(op);
                registry->finish(harness, gen, out.state, out.closing);
                if (on_end) on_end();
              });
  return started_answer(true, started.job);
}

Result<LoginJobs> Logins::status() const {
  LoginJobs out;
  registry_->read([&](const LoginRegistry::Jobs& all) {
    for (const auto* def : adapters::agents::table())
      if (auto it = all.find(std::string(def->id)); it != all.end()) out.jobs.push_back(it->second);
    return 0;
  });
  return out;
}

}  // namespace qz::harness
