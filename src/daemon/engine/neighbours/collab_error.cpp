#include "daemon/engine/neighbours/collab_error.hpp"

#include <array>

namespace qz::collab {

namespace {

std::string_view kind_name(CollabError::Kind k) {
  static constexpr std::array<std::string_view, 12> names = {
      "Disabled",        "HopLimit", "Forbidden",     "LimitReached", "WaitBusy", "Archived",
      "RequestConflict", "Unknown",  "InvalidParams", "Engine",       "Carried",  "Internal"};
  return names[static_cast<std::size_t>(k)];
}

}  // namespace

std::string_view CollabError::text() const {
  switch (kind) {
    case Kind::Disabled: return "collaboration is off in Options";
    case Kind::WaitBusy: return "another wait is already receiving this caller's messages; read and send still work";
    default: return message;
  }
}

std::string CollabError::debug() const {
  std::string out(kind_name(kind));
  out += ": ";
  out += text();
  return out;
}

}  // namespace qz::collab
