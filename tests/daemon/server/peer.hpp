#pragma once
// One client connection of a test that drives a running daemon: requests with increasing ids, and the
// notifications read meanwhile kept in order for the test to read later.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/server/conn_fixture.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::server::testing {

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
  Client client_;
  std::vector<json::Value> notes_;
  std::size_t next_ = 0;
  std::uint64_t next_id_ = 0;
};

// The kind of an event notification's payload ("turn_completed", ...).
inline std::string event_kind(const json::Value& event) { return event["payload"].value("type", std::string()); }

}  // namespace qz::server::testing
