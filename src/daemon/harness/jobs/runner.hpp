#pragma once
// Running a shell job's command: `sh -lc SCRIPT` with standard input from the null device, in a session and
// process group of its own (pgid == pid), the daemon's environment and working directory. Its standard
// output and standard error are pumped into the job's log tail as they arrive while the runner waits for
// the exit, at most the time limit (then the whole group gets SIGKILL).
//
//   auto started = registry->start(key, extra, command);
//   if (!started.already_running)
//     tasks.spawn(ex, [=]() -> rt::awaitable<void> {
//       auto op = shell_job::run(limit, registry, key, label, command, timeout_text, started.job.gen);
//       auto out = co_await std::move(op);
//       registry->finish(key, started.job.gen, out.state, out.closing);
//     });
//
// The runner and its two pumps are tasks on the runtime: the caller's group owns the runner, the runner
// owns the pumps. Nothing here blocks a worker: the spawn runs on the blocking pool, the exit is watched
// through a pidfd and the pipes through the event loop. The job's process outlives the daemon.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/harness/jobs/job.hpp"
#include "daemon/harness/jobs/registry.hpp"
#include "support/rt/types.hpp"
#include "sys/fd.hpp"

namespace qz::shell_job {

struct Outcome {
  JobState state = JobState::failed;
  std::string closing;  // appended to the log by finish; empty for a success
};

// How long output is still read once the command has exited (or was killed): a descendant that keeps a
// pipe open would otherwise keep the job running for as long as it lives. Past it, what the pipes hold
// already is logged, reading stops and the outcome is reported.
inline constexpr std::chrono::milliseconds kOutputGrace{5000};

namespace detail {

using AppendLog = std::function<void(std::string_view text)>;

// Reads the pipe 4096 bytes at a time until it ends or fails, each read decoded by itself (invalid UTF-8 as
// U+FFFD) and handed to `append`. Aborted, it still hands over what the pipe holds at that moment.
rt::awaitable<void> pump_pipe(std::shared_ptr<sys::Fd> pipe, AppendLog append);

rt::awaitable<Outcome> run_script(std::chrono::milliseconds limit, std::string label, std::string script,
                                  std::string timeout_text, AppendLog append, std::chrono::milliseconds output_grace);

template <class E>
AppendLog appender(std::shared_ptr<ShellJobRegistry<E>> registry, std::string key, std::uint64_t gen) {
  return [registry = std::move(registry), key = std::move(key), gen](std::string_view text) {
    registry->append_log(key, gen, text);
  };
}

}  // namespace detail

// Feeds one of the command's output pipes into the log of the key's job of generation `gen` until the pipe
// ends.
template <class E>
rt::awaitable<void> pump(std::shared_ptr<ShellJobRegistry<E>> registry, std::string key, std::uint64_t gen,
                         sys::Fd pipe) {
  return detail::pump_pipe(std::make_shared<sys::Fd>(std::move(pipe)),
                           detail::appender(std::move(registry), std::move(key), gen));
}

// Runs `script` for the key's job of generation `gen` and answers its state and closing text, which the
// caller hands to finish. `label` names the job in the closing texts ("install", "login", ...);
// `timeout_text` is the closing text when `limit` passes (measured on the steady clock from the start).
// The outcome comes once both pipes have ended, or `output_grace` after the command's exit.
template <class E>
rt::awaitable<Outcome> run(std::chrono::milliseconds limit, std::shared_ptr<ShellJobRegistry<E>> registry,
                           std::string key, std::string label, std::string script, std::string timeout_text,
                           std::uint64_t gen, std::chrono::milliseconds output_grace = kOutputGrace) {
  return detail::run_script(limit, std::move(label), std::move(script), std::move(timeout_text),
                            detail::appender(std::move(registry), std::move(key), gen), output_grace);
}

}  // namespace qz::shell_job
