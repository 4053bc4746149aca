#include "daemon/pty/pumps.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "daemon/pty/frames.hpp"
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

namespace {

void put_header(char* at, std::uint8_t kind, std::size_t len) {
  at[0] = static_cast<char>(kind);
  at[1] = static_cast<char>(len >> 24);
  at[2] = static_cast<char>(len >> 16);
  at[3] = static_cast<char>(len >> 8);
  at[4] = static_cast<char>(len);
}

enum class Sent { ok, failed, stopped };

// All of `len` bytes on the socket, waiting for room (or the stop) while it is full.
Sent send_all(int fd, const char* data, std::size_t len, int stop) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLOUT, 0}};
      if (!wait(fds, 2)) return Sent::stopped;
      continue;
    }
    return Sent::failed;
  }
  return Sent::ok;
}

}  // namespace

void stream_output(const PumpEnds& e, int stop) {
  std::string frame(5 + kReadBuffer, '\0');
  bool reading = true;
  std::optional<std::uint32_t> code;
  // After the exit: the end of the wait for more output, pushed back by every chunk.
  std::chrono::steady_clock::time_point quiet_until;
  Sent sent = Sent::ok;
  // A read that filled the buffer likely left more behind: the next read comes without a poll. A shorter
  // one took what there was, and the poll waits for the next.
  bool more = false;
  for (;;) {
    if (reading && more) {
      const ssize_t got = ::read(e.master, frame.data() + 5, kReadBuffer);
      if (got > 0) {
        put_header(frame.data(), kOutput, static_cast<std::size_t>(got));
        sent = send_all(e.client, frame.data(), 5 + static_cast<std::size_t>(got), stop);
        if (sent != Sent::ok) break;
        if (code) quiet_until = std::chrono::steady_clock::now() + e.exit_grace;
        more = static_cast<std::size_t>(got) == kReadBuffer;
        continue;
      }
      more = false;
      if (got < 0 && errno == EINTR) continue;
      // The terminal is gone (every holder of its slave side closed it), or failed.
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) reading = false;
    }
    if (!reading && code) break;
    int timeout_ms = -1;
    if (code) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[3] = {{stop, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (reading) fds[n++] = {e.master, POLLIN, 0};
    const nfds_t pid_at = n;
    if (!code) fds[n++] = {e.pidfd, POLLIN, 0};
    if (!wait(fds, n, timeout_ms)) {
      sent = Sent::stopped;
      break;
    }
    if (reading && fds[1].revents) more = true;  // readable, hung up or failed: the read tells which
    if (!code && fds[pid_at].revents) {
      code = sys::exit_code_unreaped(e.pid);
      if (code) quiet_until = std::chrono::steady_clock::now() + e.exit_grace;
    }
  }
  if (sent == Sent::ok && code) {
    char exit[9];
    put_header(exit, kExit, 4);
    exit[5] = static_cast<char>(*code >> 24);
    exit[6] = static_cast<char>(*code >> 16);
    exit[7] = static_cast<char>(*code >> 8);
    exit[8] = static_cast<char>(*code);
    if (send_all(e.client, exit, sizeof exit, stop) == Sent::ok) e.output->push_exit(*code);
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
  output_ = std::thread([this] {
    if (ends_.client >= 0) stream_output(ends_, stop_.get());
    else pump_output(ends_, stop_.get());
  });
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
