#include "daemon/mcp/output_queue.hpp"

#include <limits.h>
#include <poll.h>

#include <string>
#include <utility>

#include "sys/fd.hpp"

namespace qz::mcp {

bool Written::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ != 0; });
  return state_ == 1;
}

void Written::settle(bool written) {
  std::lock_guard lock(mu_);
  if (state_ == 0) state_ = written ? 1 : 2;
  cv_.notify_all();
}

void OutputQueue::push(std::string frame, std::shared_ptr<Written> signal) {
  {
    std::lock_guard lock(mu_);
    if (!broken_) {
      entries_.push_back({std::move(frame), std::move(signal)});
      // A line being written wakes the writer when it is done.
      if (!writing_) cv_.notify_all();
      return;
    }
  }
  if (signal) signal->settle(false);
}

void OutputQueue::hold() {
  std::lock_guard lock(mu_);
  ++holders_;
}

void OutputQueue::release() {
  std::lock_guard lock(mu_);
  // The writer waits for the last holder only.
  if (--holders_ <= 0) cv_.notify_all();
}

void OutputQueue::abandon() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    dropped.swap(entries_);
    cv_.notify_all();
  }
  for (auto& d : dropped)
    if (d.signal) d.signal->settle(false);
}

void OutputQueue::write(std::string frame, std::shared_ptr<Written> signal) {
  std::unique_lock lock(mu_);
  if (broken_ || writing_ || !entries_.empty()) {
    lock.unlock();
    return push(std::move(frame), std::move(signal));
  }
  writing_ = true;
  write_entry(lock, Entry{std::move(frame), std::move(signal)});
}

namespace {

// The output has room for a line of up to PIPE_BUF bytes: a pipe with a free buffer, a socket below its
// limit, a file.
bool room_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

}  // namespace

void OutputQueue::offer(std::string frame) {
  std::unique_lock lock(mu_);
  // Checked with the writing_ mark free and the lock held: no other line goes out meanwhile.
  if (broken_ || writing_ || !entries_.empty() || frame.size() >= PIPE_BUF || !room_now(fd_)) {
    lock.unlock();
    return push(std::move(frame));
  }
  writing_ = true;
  write_entry(lock, Entry{std::move(frame), nullptr});
}

void OutputQueue::write_entry(std::unique_lock<std::mutex>& lock, Entry e) {
  lock.unlock();
  e.frame.push_back('\n');
  const bool written = sys::write_all(fd_, e.frame).ok();
  std::deque<Entry> dropped;
  lock.lock();
  writing_ = false;
  if (!written) {
    broken_ = true;
    dropped.swap(entries_);
  }
  // The writer waits for the line to be done before it takes the next frame, or ends; a line a tool call
  // wrote with nothing queued behind it leaves the writer asleep.
  const bool writer_goes_on = broken_ || !entries_.empty() || holders_ <= 0;
  lock.unlock();
  if (writer_goes_on) cv_.notify_all();
  if (e.signal) e.signal->settle(written);
  for (auto& d : dropped)
    if (d.signal) d.signal->settle(false);
}

void OutputQueue::write_until_done() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return broken_ || (!writing_ && (!entries_.empty() || holders_ <= 0)); });
    if (broken_ || entries_.empty()) return;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    writing_ = true;
    write_entry(lock, std::move(e));
    lock.lock();
  }
}

}  // namespace qz::mcp
