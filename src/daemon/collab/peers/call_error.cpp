/*
 * Renders a call's failure in two forms: a plain sentence to show, and a tagged one that keeps the
 * kind, so that equal messages of different kinds can be told apart.
 */
#include "daemon/collab/peers/call_error.hpp"

#include "daemon/wire/frames.hpp"

namespace qz::collab::peers {

std::string CallError::text() const {
  if (kind_ == Kind::Timeout) return "timed out waiting for the daemon's answer";
  return message_;
}

std::string CallError::debug() const {
  switch (kind_) {
    case Kind::Rpc: return "Rpc { code: " + std::to_string(code_) + ", message: " + wire::json_string(message_) + " }";
    case Kind::Unsent: return "Unsent(" + wire::json_string(message_) + ")";
    case Kind::Timeout: return "Timeout";
    case Kind::Io: return "Io(" + wire::json_string(message_) + ")";
  }
  return "Io(" + wire::json_string(message_) + ")";
}

}  // namespace qz::collab::peers
