/*
 * Gives each collaboration error its two outward forms: a line for logs through `debug`, and a
 * code with text for RPC callers through `to_rpc`. Both take the wording of `Disabled` and
 * `WaitBusy` from the constants here and ignore any message those errors carry.
 */
#include "daemon/collab/error.hpp"

#include <array>
#include <string_view>

namespace qz::collab {

namespace {

constexpr std::string_view kDisabledText = "collaboration is off in Options";
constexpr std::string_view kWaitBusyText =
    "another wait is already receiving this caller's messages; read and send still work";

std::string_view kind_name(CollabError::Kind k) {
  // The kind's numeric value is the index, so this list must follow the enum's order, and a new
  // kind needs its name at the matching place.
  static constexpr std::array<std::string_view, 12> names = {
      "Disabled", "HopLimit", "Forbidden",     "LimitReached", "WaitBusy", "Archived",
      "RequestConflict", "Unknown", "InvalidParams", "Engine", "Carried", "Internal"};
  return names[static_cast<std::size_t>(k)];
}

}  // namespace

std::string CollabError::debug() const {
  std::string out(kind_name(kind));
  out += ": ";
  out += kind == Kind::Disabled ? std::string(kDisabledText)
         : kind == Kind::WaitBusy ? std::string(kWaitBusyText)
                                  : message;
  return out;
}

wire::RpcError to_rpc(CollabError e) {
  using K = CollabError::Kind;
  switch (e.kind) {
    case K::Disabled: return {-32030, std::string(kDisabledText)};
    case K::HopLimit: return {-32033, std::move(e.message)};
    case K::Forbidden: return {-32034, std::move(e.message)};
    case K::LimitReached: return {-32035, std::move(e.message)};
    case K::WaitBusy: return {-32036, std::string(kWaitBusyText)};
    case K::Archived: return {-32037, std::move(e.message)};
    case K::RequestConflict: return {-32038, std::move(e.message)};
    case K::Unknown: return {wire::kNotFound, std::move(e.message)};
    case K::InvalidParams: return {wire::kInvalidParams, std::move(e.message)};
    case K::Engine: {
      // The engine's own error type chooses the code from the engine kind, so the mapping isn't
      // repeated here.
      engine::EngineError ee{e.engine_kind, std::move(e.message)};
      return {ee.code(), std::move(ee.message)};
    }
    // The code comes from the error itself and passes through unchanged.
    case K::Carried: return {e.code, std::move(e.message)};
    // Leaves the switch for the general return below.
    case K::Internal: break;
  }
  return {wire::kInternal, std::move(e.message)};
}

}  // namespace qz::collab
