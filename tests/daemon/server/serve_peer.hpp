#pragma once
// A client of a running `qz serve` in tests: requests with increasing ids over one connection, the
// notifications read meanwhile kept in order, and waiting on a condition with a deadline.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/conn_fixture.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::testing {

// One client connection: requests with increasing ids; notifications read meanwhile are kept in order.
class Peer {
 public:
  explicit Peer(int fd) : client_(fd) { client_.wait_up_to(120); }

  json::Value call(const std::string& method, const std::string& params) {
    const std::uint64_t id = ++next_id_;
    client_.send("{\"id\":" + std::to_string(id) + ",\"method\":" + wire::json_string(method) +
                 ",\"params\":" + params + "}\n");
    for (;;) {
      json::Value v = client_.reply();
      if (v.is_null() || (v.contains("id") && v["id"] == id)) return v;
      notes_.push_back(std::move(v));
    }
  }
  // Notifications up to the first for which `done` holds (included); stops early when none arrives.
  std::vector<json::Value> notes_until(const std::function<bool(const json::Value&)>& done) {
    std::vector<json::Value> out;
    for (;;) {
      json::Value v;
      if (next_ < notes_.size()) v = notes_[next_++];
      else v = client_.reply();
      if (v.is_null()) return out;
      out.push_back(v);
      if (done(out.back())) return out;
    }
  }

 private:
  server::testing::Client client_;
  std::vector<json::Value> notes_;
  std::size_t next_ = 0;
  std::uint64_t next_id_ = 0;
};

template <class P>
bool eventually(P pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qz::testing
