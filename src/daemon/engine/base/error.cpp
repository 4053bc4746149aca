/*
 * Converts between qz::Error and the engine's own EngineError, and builds errors of the engine's
 * kinds. The five kinds with a name on both sides survive a trip through from and to_error
 * unchanged, while Internal pairs with ErrorKind::other. adapter_err narrows an adapter's failure
 * to unsupported or other before it goes further up.
 */
#include "daemon/engine/base/error.hpp"

#include "adapters/adapter.hpp"
#include "support/json/json.hpp"

namespace qz::engine {

EngineError EngineError::from(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::not_found: return {Kind::NotFound, e.message()};
    case ErrorKind::invalid_params: return {Kind::InvalidParams, e.message()};
    case ErrorKind::no_live_process: return {Kind::NoLiveProcess, e.message()};
    case ErrorKind::orphaned: return {Kind::Orphaned, e.message()};
    case ErrorKind::unsupported: return {Kind::Unsupported, e.message()};
    // A kind without an engine counterpart ends here, with the text of to_string() in place of the
    // bare message.
    default: return {Kind::Internal, e.to_string()};
  }
}

Error EngineError::to_error() const {
  switch (kind) {
    case Kind::NotFound: return Error(ErrorKind::not_found, message);
    case Kind::InvalidParams: return Error(ErrorKind::invalid_params, message);
    case Kind::NoLiveProcess: return Error(ErrorKind::no_live_process, message);
    case Kind::Orphaned: return Error(ErrorKind::orphaned, message);
    case Kind::Unsupported: return Error(ErrorKind::unsupported, message);
    // There is no default, so a kind added without a case falls through to the return below and
    // becomes other.
    case Kind::Internal: break;
  }
  return Error(ErrorKind::other, message);
}

std::string EngineError::debug() const {
  // Indexed by the enum's value, so the order must match Kind: Internal is 5 and reads the sixth
  // name.
  static constexpr std::string_view names[] = {"NotFound", "InvalidParams", "NoLiveProcess",
                                               "Orphaned", "Unsupported",   "Internal"};
  return std::string(names[static_cast<int>(kind)]) + "(" + json::to_text(message) + ")";
}

Error not_found(std::string message) { return Error(ErrorKind::not_found, std::move(message)); }
Error invalid_params(std::string message) { return Error(ErrorKind::invalid_params, std::move(message)); }
Error no_live_process(std::string message) { return Error(ErrorKind::no_live_process, std::move(message)); }
Error orphaned(std::string message) { return Error(ErrorKind::orphaned, std::move(message)); }
Error internal(std::string message) { return Error(ErrorKind::other, std::move(message)); }

// The adapter's own kind is not kept: a not_found from an adapter comes out as other, which from
// turns into Internal.
Error adapter_err(const Error& e) {
  if (auto u = adapters::Unsupported::find(e)) return Error(ErrorKind::unsupported, u->display());
  return Error(ErrorKind::other, e.to_string());
}

}  // namespace qz::engine
