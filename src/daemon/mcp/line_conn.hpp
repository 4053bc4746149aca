#pragma once
// One connection of `qz mcp` to the daemon's local socket: JSON-RPC requests as lines, answers matched to
// their requests by id, so that several tool calls share it. A reader thread takes the answers in; lines
// the daemon pushes on its own (no matching id) are dropped. The socket closes with the last share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/json/json.hpp"

namespace qz::mcp {

// How one request ends when it does not succeed.
struct CallError {
  enum class Kind {
    rpc,      // the daemon answered with an error object
    unsent,   // the request was never written (no byte of it reached the socket)
    timeout,  // no answer within the limit
    io,       // writing failed part-way or the connection closed while the request was out: it may have run
  };
  Kind kind = Kind::unsent;
  std::int64_t code = 0;  // rpc only
  std::string message;    // the daemon's message, or the transport's text

  // The daemon's message for a refusal, the transport's text otherwise.
  std::string text() const;
};

inline constexpr const char* kTimedOut = "timed out waiting for the daemon's answer";

// A request's answer (`result`, null when absent) or its error.
struct Answer {
  std::optional<json::Value> value;
  CallError error;
  bool ok() const { return value.has_value(); }
  static Answer of(json::Value v) { return Answer{std::move(v), {}}; }
  static Answer failed(CallError e) { return Answer{std::nullopt, std::move(e)}; }
};

class LineConn {
 public:
  // The connection, or the operating system's error text.
  static std::variant<std::shared_ptr<LineConn>, std::string> open(const std::filesystem::path& socket);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // Blocks the calling thread until the answer, the connection's end or the limit.
  Answer call(const std::string& method, const json::Value& params, std::chrono::milliseconds limit);
  // The daemon ended the stream (or reading it failed).
  bool closed() const;

  struct State;

 private:
  explicit LineConn(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace qz::mcp
