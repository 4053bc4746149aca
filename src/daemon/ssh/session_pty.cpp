// A session's process on a pseudo-terminal. Three plain threads serve it (reader, writer, waiter), so no
// blocking terminal read or write runs on the runtime's workers; they meet the runner on its channel's queue
// (output, the reader's end, the exit) and on a bounded queue of input chunks.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/groups.hpp"
#include "daemon/ssh/session_run.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/fd.hpp"
#include "sys/pty.hpp"

namespace qz::ssh::session {

namespace {

using Kind = ChannelEvent::Kind;
constexpr std::string_view kPtyTarget = "qz::ssh";
constexpr std::size_t kPtyReadBuffer = 32768;
constexpr std::size_t kOutputChunks = 16;
constexpr std::size_t kInputChunks = 1024;
constexpr std::chrono::milliseconds kDrainWait{150};

std::string lossy_text(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

void set_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

// The threads and queues of one terminal. Shared by the runner and the three threads.
struct PtyIo {
  sys::Fd master;
  sys::Fd stop;  // an eventfd: readable once the threads are to end
  pid_t pid = -1;
  std::shared_ptr<Inbox> inbox;

  std::mutex m;
  std::condition_variable cv;
  std::size_t outstanding = 0;  // output chunks queued for the runner
  std::deque<std::string> input;
  bool stopping = false;
  rt::Notify room;

  std::thread reader, writer, waiter;

  // The last holder is the join on the blocking pool, unless that pool had stopped and dropped it (a daemon
  // exiting), or a thread's own capture. Every thread's body has ended by then, so the others join at once;
  // a thread can't join itself.
  ~PtyIo() {
    for (std::thread* t : {&reader, &writer, &waiter}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) t->detach();
      else t->join();
    }
  }

  bool wait_ready(short events) {
    pollfd fds[2] = {{master.get(), events, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      return true;
    }
  }

  void read_loop() {
    std::string buf(kPtyReadBuffer, '\0');
    for (;;) {
      if (!wait_ready(POLLIN)) break;
      ssize_t n = ::read(master.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // EIO once the last holder of the terminal side is gone
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return outstanding < kOutputChunks || stopping; });
        if (stopping) break;
        ++outstanding;
      }
      ChannelEvent ev;
      ev.kind = Kind::output;
      ev.bytes.assign(buf.data(), static_cast<std::size_t>(n));
      inbox->push(std::move(ev));
    }
    inbox->push(ChannelEvent::of(Kind::output_end));
  }

  void write_loop() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return !input.empty() || stopping; });
        if (stopping) return;
        chunk = std::move(input.front());
        input.pop_front();
      }
      room.notify_one();
      std::size_t off = 0;
      while (off < chunk.size()) {
        if (!wait_ready(POLLOUT)) return;
        ssize_t n = ::write(master.get(), chunk.data() + off, chunk.size() - off);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  void wait_loop() {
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

  void took_output() {
    {
      std::lock_guard l(m);
      if (outstanding > 0) --outstanding;
    }
    cv.notify_all();
  }

  void shut() {
    {
      std::lock_guard l(m);
      stopping = true;
    }
    cv.notify_all();
    std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
  }

  void join() {
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
    if (waiter.joinable()) waiter.join();
  }
};

// Stops the threads and joins them on the blocking pool: the waiter may need the group's SIGKILL first.
struct PtyHold {
  std::shared_ptr<PtyIo> io;
  rt::Executor ex;
  ~PtyHold() {
    if (!io) return;
    io->shut();
    rt::post_blocking(ex, [io = io] { io->join(); });
  }
};

ExitReport report_of(const ChannelEvent& ev) {
  if (ev.wait_failed) return pty_exit(1, std::nullopt);
  if (WIFSIGNALED(ev.status)) return pty_exit(1, std::string(::strsignal(WTERMSIG(ev.status))));
  return pty_exit(static_cast<std::uint32_t>(WIFEXITED(ev.status) ? WEXITSTATUS(ev.status) : 1), std::nullopt);
}

}  // namespace

rt::awaitable<RunOutcome> run_pty(Spec spec, std::uint16_t cols, std::uint16_t rows, std::shared_ptr<Channel> ch,
                                  std::shared_ptr<Groups> groups, std::uint64_t conn_id) {
  auto pty = sys::open_pty(rows, cols);
  if (!pty) co_return std::string("could not open a pty: ") + std::strerror(pty.error().os_error());
  sys::Fd master = std::move(pty->master);

  sys::Spawn start = start_of(spec);
  start.in = start.out = start.err = sys::Stdio::terminal();
  start.terminal = pty->terminal;
  auto started = sys::spawn(start);
  if (!started)
    co_return "could not start " + lossy_text(spec.program) + ": " + std::strerror(started.error().os_error());
  const pid_t pid = started->pid;
  if (pid <= 0) co_return std::string("the process exited before it started");
  groups->add(pid);
  log::debug(kPtyTarget, "ssh: started on a pty",
             {log::kv("conn_id", conn_id), log::kv("group", pid), log::kv("program", lossy_text(spec.program))});

  auto ex = co_await boost::asio::this_coro::executor;
  auto io = std::make_shared<PtyIo>();
  io->pid = pid;
  io->inbox = ch->inbox();
  io->stop.reset(::eventfd(0, EFD_CLOEXEC));
  io->master = std::move(master);
  if (!io->stop.valid()) {
    end_group(pid, ex);
    co_return std::string("pty handles unavailable: ") + std::strerror(errno);
  }
  io->waiter = std::thread([io] { io->wait_loop(); });
  io->reader = std::thread([io] { io->read_loop(); });
  io->writer = std::thread([io] { io->write_loop(); });
  PtyHold hold{io, ex};

  bool reader_done = false;
  for (;;) {
    auto op = ch->next();
    std::optional<ChannelEvent> ev = co_await std::move(op);
    if (!ev || (!reader_done && ev->kind == Kind::close)) {
      end_group(pid, ex);
      co_return std::monostate{};
    }
    switch (ev->kind) {
      case Kind::data:
        if (reader_done) break;
        for (;;) {
          {
            std::lock_guard l(io->m);
            if (io->stopping) break;
            if (io->input.size() < kInputChunks) {
              io->input.push_back(std::move(ev->bytes));
              break;
            }
          }
          co_await io->room.notified();
        }
        io->cv.notify_all();
        break;
      case Kind::window_change: {
        if (reader_done) break;
        auto [c, r] = pty_size(ev->cols, ev->rows);
        set_size(io->master.get(), c, r);
        break;
      }
      case Kind::signal:
        if (!reader_done) deliver(pid, ev->name, conn_id);
        break;
      case Kind::output: {
        io->took_output();
        auto w = ch->write(std::move(ev->bytes));
        bool ok = co_await std::move(w);
        if (!ok) {
          end_group(pid, ex);
          co_return std::monostate{};
        }
        break;
      }
      case Kind::output_end: reader_done = true; break;
      case Kind::exited: {
        ExitReport report = report_of(*ev);
        // What the process printed last may still be on its way: take it while it keeps coming.
        while (!reader_done) {
          auto wait = rt::with_timeout(kDrainWait, ch->inbox()->next());
          auto got = co_await std::move(wait);
          if (!got.ok() || !*got) break;
          ChannelEvent& next = **got;
          if (next.kind == Kind::output_end) break;
          if (next.kind != Kind::output) continue;
          io->took_output();
          auto w = ch->write(std::move(next.bytes));
          bool ok = co_await std::move(w);
          if (!ok) break;
        }
        co_return report;
      }
      default: break;
    }
  }
}

}  // namespace qz::ssh::session
