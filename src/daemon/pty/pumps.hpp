#pragma once
// The two plain threads of a terminal: the output thread reads the master side (and watches the shell's
// exit) into an OutputQueue, the input thread writes an InputQueue's chunks to the master side. Blocking
// terminal I/O never runs on the async runtime's workers. Both wait in poll() beside a stop descriptor,
// so stop() ends them at once and joins them; the destructor stops.
//
// A plain terminal's output thread writes to its client itself (stream_output): each read becomes one
// output frame sent on the client's socket from the thread, and the exit frame follows; the OutputQueue
// then only tells the serving task how it ended. Nothing crosses to the runtime per chunk.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "daemon/pty/queues.hpp"
#include "sys/fd.hpp"

namespace qz::pty {

inline constexpr std::size_t kReadBuffer = 16384;

struct PumpEnds {
  int master = -1;
  int pidfd = -1;
  pid_t pid = 0;
  std::shared_ptr<OutputQueue> output;
  std::shared_ptr<InputQueue> input;
  // Whether an input chunk of this attachment is still to be written (checked just before writing).
  std::function<bool(std::uint64_t)> accept;
  // After the terminal's end of data: wait for the shell's exit, or for at most `exit_grace` (then 1 while
  // it still runs).
  bool wait_exit_after_eof = true;
  std::chrono::milliseconds exit_grace{150};
  // A plain terminal's client socket, written by the output thread itself (stream_output); -1: the output
  // goes to `output` (pump_output).
  int client = -1;
};

class Pumps {
 public:
  // Throws std::system_error when a thread or the stop descriptor cannot be made (nothing keeps running).
  explicit Pumps(PumpEnds ends);
  ~Pumps();
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;

  // Idempotent; call from anywhere but the pump threads.
  void stop();

 private:
  PumpEnds ends_;
  sys::Fd stop_;
  std::thread output_;
  std::thread input_;
  std::atomic<bool> stopped_{false};
};

// Bodies of the threads.
void pump_output(const PumpEnds& ends, int stop);
void pump_input(const PumpEnds& ends, int stop);
// Each read of the terminal (up to kReadBuffer bytes) is sent to `client` as one output frame, built in the
// read's own buffer. After the shell's exit, what still comes is sent until `exit_grace` passes without
// output (or the terminal's end of data), then the exit frame; `output` then holds the exit code and ends.
// A failed send ends it without an exit code (the client is gone); so does stop(). A frame costs one read
// and one send, and a poll only when the last read took all there was.
void stream_output(const PumpEnds& ends, int stop);

}  // namespace qz::pty
