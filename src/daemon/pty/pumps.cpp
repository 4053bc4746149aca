#include "daemon/pty/pumps.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "sys/pty.hpp"

namespace qz::pty {

namespace {

// poll() over `fds`, restarted after signals; false when the stop descriptor is readable.
bool wait(pollfd* fds, nfds_t n, int timeout_ms = -1) {
  int r;
  do r = ::poll(fds, n, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r >= 0 && !(fds[0].revents & POLLIN);
}

}  // namespace

void pump_output(const PumpEnds& e, int stop) {
  bool reading = true;
  bool exited = false;
  std::string buf;
  auto report_exit = [&](std::uint32_t code) {
    e.output->push_exit(code);
    exited = true;
  };
  // The terminal can report its end a moment before the shell's exit shows: that long is waited for.
  std::optional<std::chrono::steady_clock::time_point> exit_due;
  while (reading || !exited) {
    int timeout_ms = -1;
    if (exit_due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*exit_due - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        report_exit(sys::exit_code_unreaped(e.pid).value_or(1));
        continue;
      }
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[3] = {{stop, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    int master_at = -1, pid_at = -1;
    if (reading) {
      fds[n] = {e.master, POLLIN, 0};
      master_at = static_cast<int>(n++);
    }
    if (!exited) {
      fds[n] = {e.pidfd, POLLIN, 0};
      pid_at = static_cast<int>(n++);
    }
    if (!wait(fds, n, timeout_ms)) break;
    if (master_at >= 0 && fds[master_at].revents) {
      buf.resize(kReadBuffer);
      ssize_t got = ::read(e.master, buf.data(), buf.size());
      if (got > 0) {
        buf.resize(static_cast<std::size_t>(got));
        if (!e.output->push(std::move(buf))) break;
        buf = std::string();
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The terminal is gone (every holder of its slave side closed it).
        reading = false;
        if (!exited && !e.wait_exit_after_eof) exit_due = std::chrono::steady_clock::now() + e.exit_grace;
      }
    }
    if (pid_at >= 0 && !exited && fds[pid_at].revents) {
      if (auto code = sys::exit_code_unreaped(e.pid)) report_exit(*code);
    }
  }
  e.output->finish();
}

void pump_input(const PumpEnds& e, int stop) {
  while (auto item = e.input->pop()) {
    if (e.accept && !e.accept(item->attachment)) continue;
    std::string_view rest = item->bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(e.master, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The shell is not reading: wait for room, or for the stop.
        pollfd fds[2] = {{stop, POLLIN, 0}, {e.master, POLLOUT, 0}};
        if (!wait(fds, 2)) return e.input->close();
        continue;
      }
      return e.input->close();
    }
  }
  e.input->close();
}

Pumps::Pumps(PumpEnds ends) : ends_(std::move(ends)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stop_) throw std::system_error(errno, std::generic_category(), "eventfd");
  output_ = std::thread([this] { pump_output(ends_, stop_.get()); });
  try {
    input_ = std::thread([this] { pump_input(ends_, stop_.get()); });
  } catch (...) {
    stop();
    throw;
  }
}

Pumps::~Pumps() { stop(); }

void Pumps::stop() {
  if (stopped_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  ends_.output->close();
  ends_.input->close();
  if (output_.joinable()) output_.join();
  if (input_.joinable()) input_.join();
}

}  // namespace qz::pty
