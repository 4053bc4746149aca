#pragma once
// The failure of one request to another daemon, and what a call answers: the result or that failure.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/json/value.hpp"

namespace qz::collab::peers {

class CallError {
 public:
  enum class Kind {
    Rpc,      // the other side answered with an error
    Unsent,   // the request surely did not leave this side
    Timeout,  // no answer before the call's deadline; the request may have been served
    Io,       // writing failed, or the stream ended before the answer; the request may have been served
  };

  static CallError rpc(std::int64_t code, std::string message) { return {Kind::Rpc, code, std::move(message)}; }
  static CallError unsent(std::string text) { return {Kind::Unsent, 0, std::move(text)}; }
  static CallError timeout() { return {Kind::Timeout, 0, {}}; }
  static CallError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::int64_t code() const { return code_; }  // Rpc only
  // What is shown: the message alone for Rpc (no code), the fixed text for Timeout.
  std::string text() const;
  // Rpc { code: -32601, message: "…" }, Unsent("…"), Timeout, Io("…").
  std::string debug() const;

  bool operator==(const CallError&) const = default;

 private:
  CallError(Kind kind, std::int64_t code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  std::int64_t code_;
  std::string message_;
};

// The result of a call, or why there is none.
template <class E>
class Answer {
 public:
  Answer(json::Value result) : v_(std::move(result)) {}  // NOLINT: implicit by design
  Answer(E error) : v_(std::move(error)) {}              // NOLINT
  bool ok() const { return v_.index() == 0; }
  json::Value& value() { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<json::Value, E> v_;
};

using CallResult = Answer<CallError>;

}  // namespace qz::collab::peers
