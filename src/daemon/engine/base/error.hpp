#pragma once
// The engine's errors. They travel as qz::Error values whose kind is one of the six below, so a kind added
// deep down survives every context phrase and still picks its code at the RPC boundary.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::engine {

struct EngineError {
  enum class Kind { NotFound, InvalidParams, NoLiveProcess, Orphaned, Unsupported, Internal };
  Kind kind = Kind::Internal;
  std::string message;

  static EngineError from(const Error& e);
  Error to_error() const;
  // NotFound("unknown session s-1")
  std::string debug() const;
};

Error not_found(std::string message);
Error invalid_params(std::string message);
Error no_live_process(std::string message);
Error orphaned(std::string message);
Error internal(std::string message);

// The one mapping from an adapter's failure: its Unsupported stays Unsupported ("{op} is not supported by
// this adapter"), every other failure becomes Internal with the whole chain as its message.
Error adapter_err(const Error& e);

}  // namespace qz::engine
