#include "daemon/harness/jobs/runner.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "adapters/proc/proc.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/process.hpp"
#include "sys/spawn.hpp"

namespace qz::shell_job::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadBlock = 4096;
constexpr std::string_view kLogTarget = "qz::shell_job";

std::string os_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

struct ShellChild {
  pid_t pid = -1;
  sys::Fd out, err;
};

// `sh -lc SCRIPT` leading a new session; stdin from the null device, stdout and stderr on pipes whose
// other ends stay close-on-exec here. Blocks (PATH may still be settling): run on the blocking pool. A
// failure is the OS error, setsid's in the child included.
Result<ShellChild> spawn_shell(const std::string& script) {
  sys::Spawn spec;
  spec.program = "sh";
  spec.args = {"-lc", script};
  spec.out = spec.err = sys::Stdio::pipe();
  spec.group = sys::Group::session;
  QZ_TRY(sys::Child started, sys::spawn(spec));
  ShellChild child;
  child.pid = started.pid;
  child.out = std::move(started.out);
  child.err = std::move(started.err);
  return child;  // the write ends close here: the pipes end with the child's last holder
}

// Joins a pump, whatever ended it; only the cancellation of this wait itself goes on.
rt::awaitable<void> join_quietly(rt::JoinHandle<void> task) {
  if (!task) co_return;
  try {
    co_await task.join();
  } catch (...) {
    if (rt::is_cancellation(std::current_exception())) throw;
  }
}

rt::awaitable<void> join_pumps(rt::JoinHandle<void> out, rt::JoinHandle<void> err) {
  co_await join_quietly(std::move(out));
  co_await join_quietly(std::move(err));
}

std::string error_text(const Error& e) { return e.os_error() != 0 ? os_text(e.os_error()) : e.message(); }

Outcome spawn_failed(const std::string& label, const Error& e) {
  return {JobState::failed, "[qz] could not spawn " + label + " shell: " + error_text(e)};
}

// The outcome of a wait for the command: `exited` as the timed wait answered, `status` once reaped.
Outcome ended(const Result<bool>& exited, bool timed_out, std::optional<int> status, const std::string& label,
              const std::string& timeout_text) {
  if (timed_out) return {JobState::failed, timeout_text};
  if (!exited.ok())
    return {JobState::failed, "\n[qz] error waiting for " + label + " process: " + error_text(exited.error())};
  const int st = status.value_or(0);
  if (st == 0) return {JobState::succeeded, std::string()};
  return {JobState::failed, "\n[qz] " + label + " command failed: " + sys::wait_status_text(st)};
}

}  // namespace

rt::awaitable<void> pump_pipe(std::shared_ptr<sys::Fd> pipe, AppendLog append) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex);
  boost::system::error_code ec;
  in.assign(pipe->get(), ec);
  if (ec) co_return;
  pipe->release();
  std::array<char, kReadBlock> buf;
  auto take = [&](std::size_t n) { append(text::lossy_utf8(std::string_view(buf.data(), n))); };
  // Stopped (the runner gave up on a pipe a descendant holds open): what the pipe holds already is still
  // logged, at most a pipe's worth, without waiting for more.
  auto take_what_is_there = [&] {
    boost::system::error_code nb;
    in.non_blocking(true, nb);
    if (nb) return;
    for (int i = 0; i < 16; ++i) {
      boost::system::error_code read_ec;
      std::size_t n = in.read_some(asio::buffer(buf), read_ec);
      if (read_ec || n == 0) return;
      take(n);
    }
  };
  try {
    for (;;) {
      auto [read_ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (read_ec == asio::error::operation_aborted) {
        take_what_is_there();
        co_return;
      }
      // End of file and read errors end the pump alike; what was read stays in the log.
      if (read_ec || n == 0) co_return;
      take(n);
    }
  } catch (const boost::system::system_error& e) {
    // A stop that came between two reads.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  take_what_is_there();
}

rt::awaitable<Outcome> run_script(std::chrono::milliseconds limit, std::string label, std::string script,
                                  std::string timeout_text, AppendLog append, std::chrono::milliseconds output_grace) {
  auto ex = co_await asio::this_coro::executor;
  auto spawning = rt::spawn_blocking([script] { return spawn_shell(script); });
  auto spawned = co_await std::move(spawning);
  if (!spawned.ok()) {
    Outcome failed = spawn_failed(label, spawned.error());
    co_return failed;
  }
  ShellChild child = std::move(spawned).value();
  const int pgid = child.pid;

  // Owned here: when the runner is dropped, its pumps go with it.
  rt::TaskGroup pumps;
  auto out_task = pumps.spawn(ex, pump_pipe(std::make_shared<sys::Fd>(std::move(child.out)), append));
  auto err_task = pumps.spawn(ex, pump_pipe(std::make_shared<sys::Fd>(std::move(child.err)), append));

  adapters::proc::ChildProcess process(child.pid);
  auto exited = co_await process.wait_for(limit);
  const bool timed_out = exited.ok() && !exited.value();
  if (timed_out) {
    sys::signal_group_by_name(pgid, "KILL");
    auto reaped = co_await process.wait();
    (void)reaped;
  }
  const Outcome outcome = ended(exited, timed_out, process.status(), label, timeout_text);

  // The closing text follows all the output: both pumps end first, unless a descendant holds a pipe open
  // past the grace, which would keep the job running for as long as it lives.
  auto both = join_pumps(std::move(out_task), std::move(err_task));
  auto drained = co_await rt::with_timeout(output_grace, std::move(both));
  if (!drained.ok())
    log::info(kLogTarget, "output still open after the command ended; stopped reading",
              {log::kv("label", label), log::kv("pgid", pgid)});
  co_await pumps.stop();
  co_return outcome;
}

}  // namespace qz::shell_job::detail
