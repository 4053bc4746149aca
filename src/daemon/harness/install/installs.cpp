/*
 * Installs and uninstalls harness programs by shell command, with one running job per harness in
 * the registry. A request first returns a running job, then detects the program, and ends in a
 * status, a recorded failure or a started job; the request does not wait for that job. Install
 * picks the first available installer by a probe. Uninstall loops in the background: find the
 * installer that owns the copy, run its command, detect again. Script builders and output parsers
 * come in pairs joined by the markers "FOUND:" and "OWNS:", so change both sides together.
 */
#include "daemon/harness/install/installs.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "adapters/agents/def.hpp"
#include "adapters/setup/setup.hpp"
#include "daemon/harness/jobs/runner.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"

namespace qz::harness_install {

namespace {

using adapters::HarnessDef;
using adapters::setup::Installer;
using harness_status::HarnessStatus;

std::string_view verb(Action a) { return a == Action::install ? "install" : "uninstall"; }

// `started` is false for a job that was already running and for a failure recorded without running
// anything.
InstallAnswer started_form(bool started, const Job& job) {
  InstallAnswer out;
  out.started = started;
  out.job = job;
  return out;
}

InstallAnswer status_form(InstallAnswer::Found found, const HarnessStatus& status) {
  InstallAnswer out;
  out.found = found;
  out.status = status;
  return out;
}

Error unknown_harness(std::string_view id) {
  return Error(ErrorKind::invalid_params,
               "unknown harness `" + std::string(id) + "` (expected one of: " + adapters::setup::ids_joined() + ")");
}

// Whole minutes, rounded down: 600000 ms reads "10 minutes". The leading line feed separates the
// note from a last output line that was cut off.
std::string timeout_note(Action a, std::chrono::milliseconds limit) {
  return "\n[qz] " + std::string(verb(a)) + " timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limit).count()) +
         " minutes — process group killed";
}

// The trimmed lines of a probe's output (a carriage return before the line end dropped).
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // Blank lines are left out: "FOUND:x\r\n\n" gives the single line "FOUND:x". The views point
  // into `text`, so it must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
    lines.push_back(line);
  }
  return lines;
}

// A probe shell: `sh -lc SCRIPT` in a session of its own, its output collected, killed with its group past
// `limit`. Blocks: run it on the blocking pool.
Result<sys::Exited> run_probe(const std::string& script, std::chrono::milliseconds limit) {
  // `-l` makes a login shell, which reads the user's profile and so sees the PATH set there. A
  // profile may print text of its own, which is why the parsers look for marked lines and skip the
  // rest.
  sys::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-lc", script};
  cmd.new_session = true;
  sys::RunLimits limits;
  limits.deadline = limit;
  // A background process of the probe must not hold the answer open.
  limits.drain_after_exit = std::chrono::milliseconds(500);
  return sys::run_command(cmd, std::nullopt, limits);
}

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// `installers` points into the static harness table (adapters::agents::find), which lives as the program does.
rt::awaitable<ProbeResult> probe_installer(std::span<const Installer> installers, std::chrono::milliseconds limit) {
  // Without installers there is nothing to look for, so no shell is started.
  if (installers.empty()) co_return NoTool{};
  // The script is built here, before the blocking task starts, so the task carries a string of its
  // own and not the span.
  auto probing =
      rt::spawn_blocking([script = installer_probe_script(installers), limit] { return run_probe(script, limit); });
  auto ran = co_await std::move(probing);
  if (!ran.ok()) co_return ProbeFailed{"could not run installer probe: " + ran.error().message()};
  if (ran->timed_out)
    co_return ProbeFailed{"installer probe (`sh -lc 'command -v …'`) timed out after " + seconds_text(limit) + "s"};
  // The exit status is not consulted; the marked line alone decides, and output without one means
  // NoTool.
  co_return chosen_installer(installers, text::lossy_utf8(ran->out));
}

// `failure` set means the check did not run or did not finish. Both members empty means it
// finished and no installer claimed the program.
struct OwnerProbe {
  std::optional<std::size_t> owner;
  std::optional<std::string> failure;
};

// `installers` as for probe_installer.
rt::awaitable<OwnerProbe> probe_owner(std::span<const Installer> installers, std::vector<std::size_t> used,
                                      std::chrono::milliseconds limit) {
  auto probing =
      rt::spawn_blocking([script = owner_probe_script(installers, used), limit] { return run_probe(script, limit); });
  auto ran = co_await std::move(probing);
  if (!ran.ok()) co_return OwnerProbe{std::nullopt, "could not run the ownership check: " + ran.error().message()};
  if (ran->timed_out)
    co_return OwnerProbe{std::nullopt, "the ownership check timed out after " + seconds_text(limit) + "s"};
  co_return OwnerProbe{named_owner(installers, text::lossy_utf8(ran->out)), std::nullopt};
}

// Names the installers that have an ownership check, joined by ", ". An empty result tells
// uninstall() that it has no way to find an owner.
std::string checked_tools(std::span<const Installer> installers) {
  std::string tools;
  for (const auto& i : installers)
    if (!i.owns.empty()) tools += (tools.empty() ? "" : ", ") + std::string(i.kind);
  return tools;
}

}  // namespace

// Asking again for the action in progress joins its job; the opposite action is an error, as the
// two would work on the same program at once. The message adds "ed" to the verb, giving
// "installed" or "uninstalled".
Result<InstallAnswer> answer_running(std::string_view display_name, Action requested, const Job& job) {
  if (job.extra.action == requested) return started_form(false, job);
  return Error(ErrorKind::other, std::string(display_name) + " is being " + std::string(verb(job.extra.action)) +
                                     "ed on this host — wait for that to finish, then retry the " +
                                     std::string(verb(requested)));
}

// For an npm command, the folder of the program found on PATH goes to the front of PATH if it also
// holds an npm, so that this npm does the install. If the program is not found, B is empty and
// PATH stays as it is. Other commands pass unchanged.
std::string install_script(std::string_view program, std::string_view command) {
  if (!command.starts_with("npm ")) return std::string(command);
  const std::string p(program);
  return "B=\"$(command -v " + p +
         " 2>/dev/null || true)\"; if [ -n \"$B\" ] && [ -f \"$(dirname \"$B\")/npm\" ]; then "
         "PATH=\"$(dirname \"$B\"):$PATH\"; fi\n" +
         std::string(command);
}

// The loop stops at the first tool found, so the order of the list is the order of preference: for
// kinds `a` and `b`, both present, it prints just "FOUND:a".
std::string installer_probe_script(std::span<const Installer> installers) {
  std::string tools;
  for (const auto& i : installers) tools += (tools.empty() ? "" : " ") + std::string(i.kind);
  return "for t in " + tools + "; do if command -v \"$t\" >/dev/null 2>&1; then echo \"FOUND:$t\"; break; fi; done";
}

// Turns the tool name back into that installer's install command. A name not in the list is passed
// over and the next line tried.
ProbeResult chosen_installer(std::span<const Installer> installers, std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    if (line.size() < 6 || !line.starts_with("FOUND:")) continue;
    const std::string_view tool = line.substr(6);
    for (const auto& i : installers)
      if (i.kind == tool) return std::string(i.install);
  }
  return NoTool{};
}

// The number printed is the position in the full list, not among those left: with three installers
// and 0 used, the answer is "OWNS:1" or "OWNS:2". named_owner() relies on this.
std::string owner_probe_script(std::span<const Installer> installers, std::span<const std::size_t> used) {
  std::string script;
  for (std::size_t i = 0; i < installers.size(); ++i) {
    if (installers[i].owns.empty() || std::find(used.begin(), used.end(), i) != used.end()) continue;
    // The parentheses run the check in a subshell, so an `exit` inside it cannot end the script,
    // and its output is discarded to leave the marker alone. `exit 0` makes the first owner win.
    script += "if ( " + std::string(installers[i].owns) + " ) >/dev/null 2>&1; then echo \"OWNS:" + std::to_string(i) +
              "\"; exit 0; fi\n";
  }
  // Empty when no installer is left to ask; the shell then prints nothing, which reads as no
  // owner.
  return script;
}

std::optional<std::size_t> named_owner(std::span<const Installer> installers, std::string_view output) {
  for (std::string_view line : trimmed_lines(output)) {
    if (!line.starts_with("OWNS:")) continue;
    std::string_view digits = line.substr(5);
    // std::from_chars accepts no plus sign, so one is removed: "OWNS:+1" is 1.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole rest must be a number that fits: "OWNS:1x" and an overflowing value are skipped,
    // and the search goes on with the next line.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (index < installers.size() && !installers[index].owns.empty()) return static_cast<std::size_t>(index);
  }
  return std::nullopt;
}

// `forget` and `on_end` may be empty and are tested before use; `detect` is called untested, so it
// must be set.
Installs::Installs(rt::TaskGroup& jobs, Limits limits, DetectOne detect, std::function<void(const std::string&)> forget,
                   std::function<void()> on_end)
    : jobs_(jobs),
      limits_(limits),
      detect_(std::move(detect)),
      forget_(std::move(forget)),
      on_end_(std::move(on_end)) {}

// Records a refusal as a failed job with an empty command, so it shows up among the jobs like a
// real run. If another job began in the meantime, that one is the answer.
Result<InstallAnswer> Installs::answer_terminal(std::string_view display_name, Action action,
                                                const std::string& harness, std::string_view message) {
  auto recorded = registry_->record_failed(harness, InstallExtra{action}, std::string(), message);
  if (recorded.already_running) return answer_running(display_name, action, recorded.job);
  return started_form(false, recorded.job);
}

rt::awaitable<Result<InstallAnswer>> Installs::install(std::string harness) {
  if (forget_) forget_(harness);
  const HarnessDef* def = adapters::agents::find(harness);
  if (def == nullptr) co_return unknown_harness(harness);
  const std::string name(def->display_name);
  // Spares the detection and the probe when a job is already running. It is no guarantee: another
  // request can start one during the waits below, so start() checks again.
  if (auto running = registry_->running(harness)) co_return answer_running(name, Action::install, *running);

  auto ex = co_await boost::asio::this_coro::executor;
  // Detection and the installer probe side by side; the decision waits for both.
  rt::TaskGroup side;
  auto probing = side.spawn(ex, probe_installer(def->installers, limits_.installer_probe));
  auto detecting = detect_(harness);
  HarnessStatus status = co_await std::move(detecting);
  // Joined before any return below, so the probe has ended before `side` goes out of scope.
  auto joining = probing.join();
  ProbeResult probe = co_await std::move(joining);

  // Detection is judged before the probe: a program already present is reported as such even if
  // the probe failed or found no tool.
  if (status.installed) co_return status_form(InstallAnswer::Found::already_installed, status);
  if (status.undetermined)
    co_return answer_terminal(name, Action::install, harness,
                              "could not determine whether " + name + " is already installed (" + status.detail +
                                  ") — nothing was run; re-check detection, then retry the install");
  if (auto* failed = std::get_if<ProbeFailed>(&probe))
    co_return answer_terminal(name, Action::install, harness, failed->message);
  if (std::holds_alternative<NoTool>(probe))
    co_return answer_terminal(name, Action::install, harness, def->no_installer_message);

  const std::string command = std::get<std::string>(probe);
  // The registry keeps the plain command, while the shell gets the text from install_script(),
  // which may carry the PATH prefix.
  auto started = registry_->start(harness, InstallExtra{Action::install}, command);
  if (started.already_running) co_return answer_running(name, Action::install, started.job);
  // `gen` identifies this run in the registry and goes with the task's later updates.
  start_install(ex, harness, started.job.gen, install_script(def->program, command));
  co_return started_form(true, started.job);
}

rt::awaitable<Result<InstallAnswer>> Installs::uninstall(std::string harness) {
  if (forget_) forget_(harness);
  const HarnessDef* def = adapters::agents::find(harness);
  if (def == nullptr) co_return unknown_harness(harness);
  const std::string name(def->display_name);
  if (auto running = registry_->running(harness)) co_return answer_running(name, Action::uninstall, *running);

  auto ex = co_await boost::asio::this_coro::executor;
  auto detecting = detect_(harness);
  HarnessStatus status = co_await std::move(detecting);
  if (status.undetermined)
    co_return answer_terminal(name, Action::uninstall, harness,
                              "could not determine whether " + name + " is installed (" + status.detail +
                                  ") — nothing was run; re-check detection, then retry the uninstall");
  if (!status.installed) co_return status_form(InstallAnswer::Found::not_installed, status);
  // Refused before a job starts: without an ownership check the loop in start_uninstall() could
  // not choose a command.
  if (checked_tools(def->installers).empty())
    co_return answer_terminal(name, Action::uninstall, harness,
                              "the gateway has no uninstaller for " + name +
                                  " — it was not installed through the gateway; remove `" + std::string(def->program) +
                                  "` on the host by hand (" + status.detail + ")");
  // The command is still empty because the owner is not known yet; set_command() fills it in once
  // the probe has named one.
  auto started = registry_->start(harness, InstallExtra{Action::uninstall}, std::string());
  if (started.already_running) co_return answer_running(name, Action::uninstall, started.job);
  start_uninstall(ex, harness, started.job.gen);
  co_return started_form(true, started.job);
}

void Installs::start_install(const rt::Executor& ex, std::string harness, std::uint64_t gen, std::string script) {
  // The task captures copies and not `this`, so it does not touch the Installs object while it
  // runs.
  jobs_.spawn(
      ex, [registry = registry_, harness, gen, script, limit = limits_.job, on_end = on_end_]() -> rt::awaitable<void> {
        auto op =
            shell_job::run(limit, registry, harness, "install", script, timeout_note(Action::install, limit), gen);
        shell_job::Outcome out = co_await std::move(op);
        // The job is finished before `on_end` runs, so the callback finds its final state in the
        // registry.
        registry->finish(harness, gen, out.state, out.closing);
        if (on_end) on_end();
      });
}

void Installs::start_uninstall(const rt::Executor& ex, std::string harness, std::uint64_t gen) {
  jobs_.spawn(
      ex,
      [registry = registry_, harness, gen, limits = limits_, detect = detect_,
       on_end = on_end_]() -> rt::awaitable<void> {
        // Used without a null test because uninstall() has already found this id in the table.
        const HarnessDef* def = adapters::agents::find(harness);
        const std::string program(def->program);
        const std::string name(def->display_name);
        std::vector<std::size_t> used;
        // Each way out of the loop passes through here, so the job gets its final state and
        // `on_end` runs once.
        auto end = [&](shell_job::JobState state, std::string_view closing) {
          registry->finish(harness, gen, state, closing);
          if (on_end) on_end();
        };
        // One round per copy. If installers 0 and 1 each own one, round one removes the first and
        // detection still finds the program; round two asks without 0 and removes the second. An
        // installer is used at most once, so the loop ends even if the program keeps answering.
        for (;;) {
          registry->append_log(harness, gen, "[qz] checking which installer owns " + program + "…\n");
          auto probing = probe_owner(def->installers, used, limits.owner_probe);
          OwnerProbe probe = co_await std::move(probing);
          if (probe.failure) co_return end(shell_job::JobState::failed, "[qz] " + *probe.failure);
          if (!probe.owner) {
            // An empty `used` means nothing has been removed yet; otherwise at least one copy is
            // gone and another remains, which the message must say.
            const std::string lead = used.empty()
                                         ? name + " is installed, but not"
                                         : "another copy of " + program + " still answers on this host, and not";
            co_return end(shell_job::JobState::failed,
                          "[qz] " + lead + " through a channel the gateway can undo (checked: " +
                              checked_tools(def->installers) + ") — remove it on the host by hand");
          }
          // Noted before the command runs, so the next probe leaves this installer out.
          used.push_back(*probe.owner);
          const std::string command(def->installers[*probe.owner].uninstall);
          registry->set_command(harness, gen, command);
          registry->append_log(harness, gen, "[qz] $ " + command + "\n");
          auto running = shell_job::run(limits.job, registry, harness, "uninstall", command,
                                        timeout_note(Action::uninstall, limits.job), gen);
          shell_job::Outcome out = co_await std::move(running);
          // A command that fails or times out ends the job; no other installer is tried after it.
          if (out.state != shell_job::JobState::succeeded) co_return end(out.state, out.closing);

          // Exit 0 does not prove the program is gone, since another copy may be on PATH.
          // Detection decides between success, failure and another round.
          auto detecting = detect(harness);
          HarnessStatus after = co_await std::move(detecting);
          if (after.undetermined)
            co_return end(shell_job::JobState::failed,
                          "\n[qz] the uninstall command exited 0, but detection could not confirm " + name +
                              " is gone (" + after.detail + ") — re-check");
          if (!after.installed) co_return end(shell_job::JobState::succeeded, "");
          registry->append_log(harness, gen,
                               "\n[qz] removed that copy; another " + program +
                                   (after.version ? " (" + *after.version + ")" : std::string()) + " still answers\n");
        }
      });
}

// Goes by the harness table, so the result has the table's order. The registry is looked up by
// harness id, so a harness appears at most once, and not at all if its job there is of the other
// action.
InstallJobs Installs::jobs_of(Action action) const {
  InstallJobs out;
  registry_->read([&](const Registry::Jobs& all) {
    for (const auto* def : adapters::agents::table())
      if (auto it = all.find(std::string(def->id)); it != all.end() && it->second.extra.action == action)
        out.jobs.push_back(it->second);
    return 0;
  });
  return out;
}

}  // namespace qz::harness_install
