#pragma once
// Runs a child program to completion with its input fed from memory and both output streams drained at
// the same time (one poll loop writes stdin and reads stdout and stderr, so a child that writes a lot
// before it reads everything can never deadlock with us). Optionally bounded: at the deadline the child's
// process group (or the child alone) is killed. Blocks the calling thread; call it from the blocking pool
// or a thread of your own. Nothing is logged.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace qz::sys {

struct Command {
  std::string program;  // found along PATH when it holds no "/" (sys/program_path.hpp)
  std::vector<std::string> args;
  std::filesystem::path cwd;                             // empty: the daemon's own
  std::vector<std::pair<std::string, std::string>> env;  // set over the daemon's environment, in order
  bool new_session = false;  // setsid: the child leads a process group of its own (pgid == pid)
  // Standard output goes to /dev/null, not to us: a child whose work must not stop half-way when we die
  // (its writes to a pipe nobody reads would kill it with SIGPIPE). Exited::out stays empty, and
  // RunLimits::on_output gets nothing of stream 1, not even its end.
  bool discard_stdout = false;
  // Inherited variables whose name this answers true for are left out of the child's environment (those
  // of `env` are set all the same).
  std::function<bool(std::string_view name)> drop_inherited = nullptr;
};

struct RunLimits {
  // Counted from the start; a child still running after more than this is killed with SIGKILL (its whole
  // group when it has one of its own) and reaped.
  std::optional<std::chrono::milliseconds> deadline;
  // After the child exited, output is read at most this long: a background process that keeps the pipes
  // open is then killed with the group (when the child had one of its own) and reading stops.
  std::optional<std::chrono::milliseconds> drain_after_exit;
  // Without a process-exit descriptor the exit is checked this often.
  std::chrono::milliseconds poll{25};
  // The deadline stops applying once both output streams have closed (the child is then waited for), and
  // keeps applying while output stays open after the child exited (the run then ends timed out).
  bool deadline_only_while_output_open = false;
  // When this descriptor turns readable, the child is killed as at the deadline (its whole group when it has
  // one of its own) and the run ends stopped: how another thread ends a run early. -1: none.
  int stop_fd = -1;
  // When set, output goes here as it arrives (stream 1 or 2) instead of into Exited::out and err; an
  // empty chunk marks the end of that stream.
  std::function<void(int stream, std::string_view bytes)> on_output;
};

struct Exited {
  int exit_code = -1;        // -1 when the child ended by a signal
  int signal = 0;            // the signal that ended it, 0 otherwise
  bool timed_out = false;    // killed at the deadline
  bool stopped = false;      // killed because RunLimits::stop_fd turned readable
  bool output_cut = false;   // reading stopped at drain_after_exit
  bool core_dumped = false;  // the ending signal left a core dump
  // The OS error (errno) of a write to stdin that failed, EPIPE too when the child ended without reading
  // all of `input`; 0 when every byte was taken.
  int input_error = 0;
  // The OS error (errno) of a failed read of stdout or stderr; that stream ends there, so `out` or `err`
  // lacks what came after. 0 when both were read to their end.
  int output_error = 0;
  std::string out;  // raw bytes, not decoded
  std::string err;
  bool success() const { return exit_code == 0 && !timed_out && !stopped; }
};

// How a child ended, as users read it: "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)"
// where that applies. The second form takes a raw status from waitpid.
std::string exit_status_text(const Exited& done);
std::string wait_status_text(int status);

// The child's stdin is the null device when `input` is absent, else a pipe fed with the bytes and then
// closed (a child that stops reading early is fine). Errors: the child could not be started (message: the
// system's text for the error, os kind io), or its state could not be read (context "waiting").
// How run_command reads the child's output pipes: ::read. Tests replace it to make a read fail.
using ReadFn = ssize_t (*)(int fd, void* buf, std::size_t n);
std::atomic<ReadFn>& output_read();

Result<Exited> run_command(const Command& cmd, const std::optional<std::string>& input = std::nullopt,
                           const RunLimits& limits = {});

// A child left running for a program that answers what it reads line by line: its standard input and
// output are pipes held here, its standard error the null device. Going away closes its input, then kills
// and reaps it, so keep one only while the child sits between requests. Every call blocks the calling
// thread (the blocking pool, or a thread of your own); one caller at a time.
class PipedChild {
 public:
  // Starts `cmd` (its program found as run_command finds it). Errors: as run_command's start.
  static Result<PipedChild> start(const Command& cmd);
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  ~PipedChild();

  // All of `bytes` to its input; EPIPE once it has gone.
  Result<void> write(std::string_view bytes);
  // Its next line, without the newline; an error at the end of its output or when reading fails.
  Result<std::string> read_line();

 private:
  PipedChild() = default;
  void stop() noexcept;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

}  // namespace qz::sys
