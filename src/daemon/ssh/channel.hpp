#pragma once
// One SSH channel as its runner (a session's process, a forwarding pump) sees it: a queue of the client's
// events in arrival order, and the sends that go back through the connection's own thread. The connection
// thread pushes events without ever waiting; the runner awaits them. A runner's own helpers (the pseudo-
// terminal threads, the pipe pumps) put their results on the same queue, so a runner waits on one thing.
//
// Every call here is safe from any thread; next() and the write calls are awaited on the runtime.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/rt/types.hpp"

namespace qz::rt {
class Notify;
}

namespace qz::ssh {

struct ChannelEvent {
  enum class Kind {
    // from the client
    data,
    extended_data,
    eof,
    close,
    pty_request,
    shell,
    exec,
    signal,
    subsystem,
    x11_request,
    env,
    window_change,
    agent_forwarding,
    window_adjusted,
    // from the runner's own helpers
    output,      // a chunk the process wrote (pseudo-terminal)
    output_end,  // the pseudo-terminal reader stopped
    exited,      // the process ended; `status` is its wait status, `code` 1 when waiting failed
    pump_end,    // an output pump of a process on pipes ended; `code` 1 stdout, 2 stderr
  };
  Kind kind = Kind::data;
  std::string bytes;  // data, extended data, exec command, output
  std::string name;   // terminal type, signal, subsystem, environment name
  std::string value;  // environment value
  std::uint32_t cols = 0, rows = 0, px_width = 0, px_height = 0;
  std::uint32_t code = 0;
  int status = 0;
  bool wait_failed = false;

  static ChannelEvent of(Kind k) {
    ChannelEvent ev;
    ev.kind = k;
    return ev;
  }
};

// What the connection thread does with the sends of a channel. Implemented by the connection.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  enum class Op { write, write_stderr, eof, exit_status, exit_signal, close, release, resume, accept, refuse };
  // Queues one operation for channel `id`; `done` (when given) learns whether it went out.
  virtual void post(std::uint64_t id, Op op, std::string bytes, std::uint32_t code, std::function<void(bool)> done) = 0;
};

// The queue between the connection thread and the runner, shared by both.
class Inbox {
 public:
  Inbox();
  ~Inbox();
  // Never waits. Dropped once the inbox has ended.
  void push(ChannelEvent ev);
  // No more events after what is queued.
  void end();
  bool ended() const;
  // Bytes of client data queued and not yet taken.
  std::size_t data_bytes() const { return data_bytes_.load(); }
  // Set by the connection while it leaves client data with the library for want of room here.
  std::atomic<bool> stalled{false};
  rt::awaitable<std::optional<ChannelEvent>> next();
  std::optional<ChannelEvent> try_next();

 private:
  mutable std::mutex m_;
  std::deque<ChannelEvent> q_;
  bool ended_ = false;
  std::atomic<std::size_t> data_bytes_{0};
  std::unique_ptr<rt::Notify> ready_;
};

class Channel {
 public:
  // Above this much client data waiting for the runner, the connection leaves further data with the library,
  // which then stops widening the client's window.
  static constexpr std::size_t kQueuedDataLimit = 1 << 20;

  Channel(std::uint64_t id, std::shared_ptr<ChannelSink> sink);
  ~Channel();  // lets go of the channel: the connection closes and forgets it
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  // The next event; none once the channel is closed or the connection has ended and the queue is drained.
  rt::awaitable<std::optional<ChannelEvent>> next();
  // Completes once every byte went out within the client's window; false when the channel or connection is
  // gone.
  rt::awaitable<bool> write(std::string bytes);
  rt::awaitable<bool> write_stderr(std::string bytes);
  void send_eof();
  void send_exit_status(std::uint32_t code);
  void send_exit_signal(std::string name);
  void send_close();

  // For a channel whose open waits for an answer: accept (true once the channel is open) or refuse.
  rt::awaitable<bool> accept();
  void refuse();

 private:
  rt::awaitable<bool> send_data(std::string bytes, ChannelSink::Op op);

  const std::uint64_t id_;
  std::shared_ptr<ChannelSink> sink_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace qz::ssh
