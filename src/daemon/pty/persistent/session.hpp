#pragma once
// One persistent terminal's runtime: the output and input threads (pumps.hpp) and one task that owns
// everything else: the history (screen and scrollback), the current attachment's frame queue, the size, the
// shell. The manager and the attachments reach it only through its command queue, its input queue and
// the number of its current attachment (`current`, also published on a watch).
//
// The task hands each Attach a replay of the history and a fresh frame queue, then offers it every output
// chunk without waiting: an attachment whose queue is full is dropped (the next attach replays what it
// missed). The terminal ends when its shell exits (its output followed for kDrain more), on End by its latest
// attachment, on Close, after `idle` without an attachment (when set), or once no command sender is left.
// Ending kills the shell's foreground group and its own group, sends the exit frame to the attachment and
// acknowledges End or Close once all that is done.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/pty/queues.hpp"
#include "daemon/pty/terminal.hpp"
#include "support/rt/group.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::pty::persistent {

inline constexpr std::size_t kCommandQueue = 32;
inline constexpr std::size_t kFrameQueue = 64;
inline constexpr std::uint16_t kMaxCols = 500;
inline constexpr std::uint16_t kMaxRows = 200;

struct Frame {
  std::string payload;
  std::uint8_t kind = 0;  // 0 output, 2 exit code
};

struct Attached {
  std::string replay;
  rt::Receiver<Frame> frames;
  std::uint64_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

using Ack = rt::OneshotSender<std::monostate>;

struct Attach {
  rt::OneshotSender<Attached> reply;
};
struct Detach {
  std::uint64_t id = 0;
};
struct Resize {
  std::uint64_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Answered once the terminal has the size (dropped when the resize does not apply).
  std::optional<Ack> applied;
};
struct End {
  std::uint64_t id = 0;
  std::optional<Ack> ack;
};
struct Close {
  Ack ack;
};
using Command = std::variant<Attach, Detach, Resize, End, Close>;

// A sender of a terminal's commands; the terminal's task wakes for each, and notices within a tick once no
// sender is left.
class Commands {
 public:
  Commands(rt::MpscSender<Command> tx, std::shared_ptr<rt::Notify> wake, std::shared_ptr<void> life)
      : tx_(std::move(tx)), wake_(std::move(wake)), life_(std::move(life)) {}
  // Waits for room; false once the terminal has ended.
  rt::awaitable<bool> send(Command command);
  bool closed() const { return tx_.is_closed(); }

 private:
  rt::MpscSender<Command> tx_;
  std::shared_ptr<rt::Notify> wake_;
  std::shared_ptr<void> life_;
};

// What the manager keeps of a running terminal.
struct Handles {
  std::string shell;
  Commands commands;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<std::atomic<std::uint64_t>> current;
  rt::WatchReceiver<std::uint64_t> current_watch;
};

struct Timings {
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds drain{150};
  // The clock of the idle time.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Session {
 public:
  // Starts the threads and the task (in `tasks`, on `ex`) for an opened terminal of this size; the
  // handles, or the reason the threads could not start (the shell is then killed and its slot given back).
  static std::variant<Handles, std::string> start(Terminal terminal, std::uint16_t rows, std::uint16_t cols,
                                                  std::optional<std::chrono::milliseconds> idle, rt::TaskGroup& tasks,
                                                  const rt::Executor& ex, Timings timings = {});
};

}  // namespace qz::pty::persistent
