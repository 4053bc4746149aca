#pragma once
// The calls of one line-delimited JSON-RPC connection that wait for their answer, shared by the calls and
// the connection's read loop. One std::mutex guards the map; it is held for one insertion, one removal or
// the final clearing, never across a wait.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "support/json/value.hpp"
#include "support/rt/oneshot.hpp"

namespace qz::collab::peers::detail {

class Pending {
 public:
  // The waiter of request `id` (an entry already under that id is replaced). After the read loop ended the
  // waiter is closed at once, so a call that raced the end never waits for its deadline.
  rt::OneshotReceiver<json::Value> add(std::uint64_t id);
  void remove(std::uint64_t id);

  // One line the other side wrote: an answer (an object with `result` or `error` and a non-negative integer
  // `id`) goes to its waiter whole; anything else, or an answer nobody waits for, is dropped.
  void deliver(std::string_view line);

  // No new call may start (a write failed). Waiting calls still get their answers.
  void mark_closed() { closed_ = true; }
  // The stream has ended: closed for good, and every waiting call fails.
  void end();
  bool closed() const { return closed_; }

 private:
  std::mutex m_;
  std::unordered_map<std::uint64_t, rt::OneshotSender<json::Value>> waiting_;
  bool ended_ = false;  // under m_
  std::atomic<bool> closed_{false};
};

}  // namespace qz::collab::peers::detail
