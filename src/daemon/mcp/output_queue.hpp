#pragma once
// The frames `qz mcp` answers with, written by one writer thread in the order they are queued, each a
// compact line (frames.hpp) followed by a line feed. Producers (the read loop and every running tool call)
// hold the queue open; the writer ends once it is empty and nobody holds it. A failed write stops the writer
// for good and later frames are dropped: the client has gone, and there is no one left to tell.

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
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  int holders_ = 0;
  bool broken_ = false;
};

}  // namespace qz::mcp
