#pragma once
// The failure half of a reply, and the one table that picks its code. Errors travel as qz::Error values
// whose kind survives every context phrase, so a kind set deep down still picks its code here:
//
//   not_found -32001, invalid_params -32602, no_live_process -32002, orphaned -32003, unsupported -32004,
//   anything else -32000 (its message then is the whole context chain).

#include <cstdint>
#include <string>

#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::wire {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternal = -32000;
inline constexpr std::int64_t kNotFound = -32001;
inline constexpr std::int64_t kNoLiveProcess = -32002;
inline constexpr std::int64_t kOrphaned = -32003;
inline constexpr std::int64_t kUnsupported = -32004;

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};
QZ_JSON_RECORD(RpcError, (code, message))

// The reply's failure for `e`, by the table above: the innermost message for the five kinds, the whole
// chain for anything else.
RpcError into_rpc_error(const Error& e);

}  // namespace qz::wire
