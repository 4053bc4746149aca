#pragma once
// The frames `qz mcp` answers with, written in the order they are queued, each a compact line (frames.hpp)
// followed by a line feed, one whole line at a time. The writer thread writes what is queued; a tool call's
// thread writes its own frame itself when nothing is queued or being written, which saves a hand-over to the
// writer per call (the read loop never does: its input must keep flowing while the output is stalled).
// Producers (the read loop and every running tool call) hold the queue open; the writer ends once it is
// empty and nobody holds it. A failed write stops the output for good and later frames are dropped: the
// client has gone, and there is no one left to tell.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace qz::mcp {

// Fires once its frame is written, or is dropped when it never will be.
class Written {
 public:
  // True when the frame reached the output, false when it was dropped.
  bool wait();
  void settle(bool written);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 0 pending, 1 written, 2 dropped
};

class OutputQueue {
 public:
  explicit OutputQueue(int out_fd) : fd_(out_fd) {}

  void push(std::string frame, std::shared_ptr<Written> signal = nullptr);
  // push(), except that the frame is written on the calling thread, which may block on the output, when
  // nothing is queued or being written. For threads that hold the queue.
  void write(std::string frame, std::shared_ptr<Written> signal = nullptr);
  // write(), for a thread that must not wait on the output (a runtime worker): the frame is written here only
  // when the output takes it whole at once (a line of at most PIPE_BUF bytes with room for it), else the
  // writer thread writes it.
  void offer(std::string frame);
  void hold();
  void release();
  // The command is failing: frames queued or queued later are dropped and the writer ends after the
  // line it is writing.
  void abandon();
  // The writer's loop: returns when the queue is empty and released by every holder, or after a failed write.
  void write_until_done();

 private:
  struct Entry {
    std::string frame;
    std::shared_ptr<Written> signal;
  };
  // Writes one frame, the writing_ mark taken by the caller; after a failure the queue is dropped too.
  void write_entry(std::unique_lock<std::mutex>& lock, Entry e);

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  int holders_ = 0;
  bool writing_ = false;  // a line is being written, outside the lock
  bool broken_ = false;
};

}  // namespace qz::mcp
