#pragma once
// What an authenticated connection may call. A connection that needs no authentication (the local socket),
// or that presented the transport token or was admitted as a device of the linked account, has full scope;
// one that presented a collaboration link's token is a collaboration peer, held to the few methods another
// machine of the user calls, and never as one of this machine's chats.

#include <optional>
#include <string>
#include <string_view>

#include "support/json/json.hpp"

namespace qz::server {

inline constexpr std::int64_t kAuthRequired = -32001;

struct AuthScope {
  enum class Kind { full, collab_peer };
  Kind kind = Kind::full;
  std::string machine;  // the linked machine (collab_peer only)

  static AuthScope full() { return {}; }
  static AuthScope collab_peer(std::string machine) { return {Kind::collab_peer, std::move(machine)}; }
  bool is_full() const { return kind == Kind::full; }

  // The refusal text for calling `method` with `params` at this scope, or none when the call may proceed.
  std::optional<std::string> refuse(std::string_view method, const json::Value& params) const;
};

}  // namespace qz::server
