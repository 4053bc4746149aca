#pragma once
// Driving the Claude Code adapter in tests: a runtime, a chat's event stream read with a time limit, and
// event texts to compare against.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agents/claude/adapter.hpp"
#include "protocol/events.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::claude::testing {

using namespace std::chrono_literals;

// The event's JSON text ({"kind":...}), for readable expectations.
inline std::string text_of(const protocol::events::EventPayload& p) { return json::to_text(p); }

class EventLog {
 public:
  explicit EventLog(EventStream rx) : rx_(std::move(rx)) {}

  // Receives until an event whose text holds `needle`; fails the test at the limit. Returns the texts
  // received on the way, that event last.
  std::vector<std::string> until(rt::Runtime& runtime, const std::string& needle,
                                 std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = rt::block_on(runtime, [&]() -> rt::awaitable<Result<std::optional<EventPair>>> {
        auto r = co_await rt::with_timeout(left, rx_.recv());
        co_return r;
      });
      if (!got.ok() || !got.value()) break;
      std::string t = text_of(got.value()->payload);
      raws_.push_back(got.value()->raw.text);
      seen.push_back(t);
      all_.push_back(t);
      if (t.find(needle) != std::string::npos) return seen;
    }
    ADD_FAILURE() << "no event with " << needle << "; saw:\n" << joined(seen);
    return seen;
  }

  // Everything that arrives within `quiet` of the last event, up to the end of the stream.
  std::vector<std::string> drain(rt::Runtime& runtime, std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> seen;
    for (;;) {
      auto got = rt::block_on(runtime, [&]() -> rt::awaitable<Result<std::optional<EventPair>>> {
        auto r = co_await rt::with_timeout(quiet, rx_.recv());
        co_return r;
      });
      if (!got.ok()) return seen;
      if (!got.value()) {
        ended_ = true;
        return seen;
      }
      std::string t = text_of(got.value()->payload);
      raws_.push_back(got.value()->raw.text);
      seen.push_back(t);
      all_.push_back(t);
    }
  }

  bool ended() const { return ended_; }
  const std::vector<std::string>& all() const { return all_; }
  const std::vector<std::string>& raws() const { return raws_; }

  static std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
  }

 private:
  EventStream rx_;
  std::vector<std::string> all_;
  std::vector<std::string> raws_;
  bool ended_ = false;
};

inline std::size_t count_with(const std::vector<std::string>& v, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& s : v) n += s.find(needle) != std::string::npos;
  return n;
}

}  // namespace qz::adapters::agents::claude::testing
