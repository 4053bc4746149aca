// A session's process on three pipes: the pumps are tasks, the runner waits on its channel's queue, where
// the pumps' ends and the child's end arrive too.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>

#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/groups.hpp"
#include "daemon/ssh/session_run.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/fd.hpp"
#include "sys/path_gate.hpp"

namespace qz::ssh::session {

namespace {

namespace asio = boost::asio;
using Kind = ChannelEvent::Kind;
using Desc = asio::posix::stream_descriptor;
constexpr std::string_view kPipesTarget = "qz::ssh";
constexpr std::size_t kPipeReadBuffer = 32768;
constexpr std::size_t kInputQueue = 1024;

std::string lossy(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Stdout (1) or stderr (2) to the channel until the stream ends or a write fails.
rt::awaitable<void> copy_out(Desc from, std::shared_ptr<Channel> ch, int which) {
  std::array<char, kPipeReadBuffer> buf;
  for (;;) {
    boost::system::error_code ec;
    auto read = from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(read);
    if (ec || n == 0) break;
    std::string chunk(buf.data(), n);
    bool ok = false;
    if (which == 1) {
      auto op = ch->write(std::move(chunk));
      ok = co_await std::move(op);
    } else {
      auto op = ch->write_stderr(std::move(chunk));
      ok = co_await std::move(op);
    }
    if (!ok) break;
  }
  ChannelEvent ev;
  ev.kind = Kind::pump_end;
  ev.code = static_cast<std::uint32_t>(which);
  ch->inbox()->push(std::move(ev));
}

rt::awaitable<void> copy_in(Desc to, rt::Mpsc<std::string>::Receiver rx) {
  for (;;) {
    auto op = rx.recv();
    std::optional<std::string> chunk = co_await std::move(op);
    if (!chunk) break;
    boost::system::error_code ec;
    auto w = asio::async_write(to, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(w);
    if (ec || n == 0) break;
  }
  boost::system::error_code ignored;
  to.close(ignored);
}

// Reaps the child whatever becomes of the runner, and tells the runner how it ended.
rt::awaitable<void> wait_child(int pid, int pidfd, std::shared_ptr<Inbox> inbox) {
  auto ex = co_await asio::this_coro::executor;
  Desc fd(ex, pidfd);
  boost::system::error_code ec;
  auto op = fd.async_wait(Desc::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  int status = 0;
  int rc;
  do rc = ::waitpid(pid, &status, 0);
  while (rc < 0 && errno == EINTR);
  ChannelEvent ev;
  ev.kind = Kind::exited;
  ev.status = status;
  ev.wait_failed = rc < 0;
  inbox->push(std::move(ev));
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out = sys::environment();
  for (const auto& [name, value] : pairs) {
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
    out.push_back(prefix + value);
  }
  return out;
}

sys::Spawn start_of(const Spec& spec) {
  sys::Spawn start;
  start.program = spec.program;
  start.args = spec.args;
  start.env = environment_with(spec.env);
  if (spec.cwd) start.cwd = *spec.cwd;
  start.group = sys::Group::session;
  return start;
}

rt::awaitable<RunOutcome> run_pipes(Spec spec, std::shared_ptr<Channel> ch, std::shared_ptr<Groups> groups,
                                    std::uint64_t conn_id) {
  sys::Spawn start = start_of(spec);
  start.in = start.out = start.err = sys::Stdio::pipe();
  auto started = sys::spawn(start);
  if (!started) co_return "could not start " + lossy(spec.program) + ": " + std::strerror(started.error().os_error());
  const pid_t pid = started->pid;
  sys::Fd in_w = std::move(started->in), out_r = std::move(started->out), err_r = std::move(started->err);
  if (pid <= 0) co_return std::string("the process exited before it started");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  groups->add(pid);
  log::debug(kPipesTarget, "ssh: started",
             {log::kv("conn_id", conn_id), log::kv("group", pid), log::kv("program", lossy(spec.program))});

  auto ex = co_await asio::this_coro::executor;
  if (pidfd >= 0) {
    background().spawn(ex, wait_child(pid, pidfd, ch->inbox()));
  } else {
    // No pidfd: a blocking wait on the pool does the same.
    background().spawn(ex, [pid, inbox = ch->inbox()]() -> rt::awaitable<void> {
      auto op = rt::spawn_blocking([pid] {
        int status = 0, r;
        do r = ::waitpid(pid, &status, 0);
        while (r < 0 && errno == EINTR);
        return std::make_pair(status, r < 0);
      });
      auto [status, failed] = co_await std::move(op);
      ChannelEvent ev;
      ev.kind = Kind::exited;
      ev.status = status;
      ev.wait_failed = failed;
      inbox->push(std::move(ev));
    });
  }

  rt::TaskGroup pumps;
  auto [tx, rx] = rt::Mpsc<std::string>::channel(kInputQueue);
  std::optional<rt::Mpsc<std::string>::Sender> input(std::move(tx));
  pumps.spawn(ex, copy_in(Desc(ex, in_w.release()), std::move(rx)));
  pumps.spawn(ex, copy_out(Desc(ex, out_r.release()), ch, 1));
  pumps.spawn(ex, copy_out(Desc(ex, err_r.release()), ch, 2));

  bool child_done = false, out_done = false, err_done = false;
  int status = 0;
  bool wait_failed = false;
  bool abandoned = false;
  while (!(child_done && out_done && err_done)) {
    auto op = ch->next();
    std::optional<ChannelEvent> ev = co_await std::move(op);
    if (!ev || ev->kind == Kind::close) {
      abandoned = true;
      break;
    }
    switch (ev->kind) {
      case Kind::data:
        if (input) {
          auto send = input->send(std::move(ev->bytes));
          bool sent = co_await std::move(send);
          if (!sent) input.reset();
        }
        break;
      case Kind::eof: input.reset(); break;
      case Kind::signal: deliver(pid, ev->name, conn_id); break;
      case Kind::exited:
        child_done = true;
        status = ev->status;
        wait_failed = ev->wait_failed;
        break;
      case Kind::pump_end:
        if (ev->code == 1) out_done = true;
        else err_done = true;
        break;
      default: break;
    }
  }
  input.reset();
  if (abandoned) {
    end_group(pid, ex);
    co_await pumps.stop();
    co_return std::monostate{};
  }
  co_await pumps.stop();
  co_return pipes_exit(status, wait_failed);
}

}  // namespace qz::ssh::session
