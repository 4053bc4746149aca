#pragma once
// One RPC to the daemon already running on this machine, over its local socket: connect, send one request
// line, read until the answer with id 1, close. Each call owns its connection and blocks the calling thread
// for at most its time limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "support/json/value.hpp"

namespace qz::update {

struct CallErr {
  enum class Kind { Connect, Io, Rpc, NoVersion, BadAnswer };
  CallErr() = default;
  CallErr(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  Kind kind = Kind::Io;
  std::string text;       // the system error's text, or the answer's description
  std::int64_t code = 0;  // Rpc only
  std::string message;    // Rpc only
  // What a user reads: the system error, "rpc error {code}: {message}", or the description.
  std::string display() const;
};

template <class T>
using CallResult = std::variant<T, CallErr>;

inline constexpr std::chrono::milliseconds kCallLimit{5000};

// The answer's `result` (null when absent), or why there is none.
CallResult<json::Value> call(const std::filesystem::path& socket, const std::string& method, const json::Value& params,
                             std::chrono::milliseconds limit = kCallLimit);

// The running daemon's `gateway_version` from `hello`.
CallResult<std::string> daemon_version(const std::filesystem::path& socket,
                                       std::chrono::milliseconds limit = kCallLimit);

// The running daemon's count of active turns from `system.status`.
CallResult<std::uint64_t> active_turns(const std::filesystem::path& socket,
                                       std::chrono::milliseconds limit = kCallLimit);

}  // namespace qz::update
