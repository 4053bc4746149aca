#pragma once
// The error of every collaboration operation: a kind and a message. It travels as a value through the
// collaboration code, and through the engine for the chats collaboration starts for it, and becomes a
// (code, message) only at the RPC boundary.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/engine/base/error.hpp"

namespace qz::collab {

struct CollabError {
  enum class Kind {
    Disabled,         // collaboration is switched off
    HopLimit,         // a message relayed through too many chats
    Forbidden,        // the access rules refuse
    LimitReached,     // a size, queue, rate or launch limit
    WaitBusy,         // a second wait of a caller whose wait still runs
    Archived,         // the target chat is archived
    RequestConflict,  // a request id reused with other arguments
    Unknown,          // unknown chat, session, token, message or runtime credential
    InvalidParams,
    Engine,   // a failed engine operation; `engine_kind` says which
    Carried,  // an error that already has its JSON-RPC form (`code`), e.g. a linked machine's answer
    Internal,
  };

  Kind kind = Kind::Internal;
  std::string message;
  engine::EngineError::Kind engine_kind = engine::EngineError::Kind::Internal;  // Engine only
  std::int64_t code = 0;                                                        // Carried only

  static CollabError disabled() { return {Kind::Disabled, {}}; }
  static CollabError hop_limit(std::string m) { return {Kind::HopLimit, std::move(m)}; }
  static CollabError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static CollabError limit_reached(std::string m) { return {Kind::LimitReached, std::move(m)}; }
  static CollabError wait_busy() { return {Kind::WaitBusy, {}}; }
  static CollabError archived(std::string m) { return {Kind::Archived, std::move(m)}; }
  static CollabError request_conflict(std::string m) { return {Kind::RequestConflict, std::move(m)}; }
  static CollabError unknown(std::string m) { return {Kind::Unknown, std::move(m)}; }
  static CollabError invalid_params(std::string m) { return {Kind::InvalidParams, std::move(m)}; }
  static CollabError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static CollabError carried(std::int64_t code, std::string m) {
    CollabError e{Kind::Carried, std::move(m)};
    e.code = code;
    return e;
  }
  static CollabError engine(const engine::EngineError& e) {
    CollabError out{Kind::Engine, e.message};
    out.engine_kind = e.kind;
    return out;
  }
  // An engine operation's failure (a qz::Error carrying an engine kind).
  static CollabError engine(const Error& e) { return engine(engine::EngineError::from(e)); }

  // What the caller is told: a fixed text for Disabled and WaitBusy, the message otherwise.
  std::string_view text() const;
  // "Forbidden: {text}", for logs and test failures.
  std::string debug() const;
};

}  // namespace qz::collab
