#include "daemon/rpc/route.hpp"

#include <array>
#include <utility>

namespace qz::rpc {

namespace {

constexpr std::array<std::pair<std::string_view, Area>, 21> kPrefixes{{
    {"session", Area::session},   {"review", Area::review},     {"workspace", Area::workspace},
    {"worktree", Area::worktree}, {"task", Area::task},         {"fs", Area::fs},
    {"git", Area::git},           {"issue", Area::issue},       {"usage", Area::usage},
    {"collab", Area::collab},     {"push", Area::push},         {"slack", Area::slack},
    {"account", Area::account},   {"gateway", Area::gateway},   {"ssh", Area::ssh},
    {"harness", Area::harness},   {"capabilities", Area::harness}, {"agents", Area::agents},
    {"skills", Area::skills},     {"approval", Area::approval}, {"port", Area::port},
}};

}  // namespace

Area route(std::string_view method) {
  if (method == "hello" || method == "system.status" || method == "system.set_telemetry" ||
      method == "system.set_keep_awake")
    return Area::router;
  // Its prefix says session, but reviews own the watermark.
  if (method == "session.set_reviewed") return Area::review;
  if (auto dot = method.find('.'); dot != std::string_view::npos) {
    std::string_view prefix = method.substr(0, dot);
    for (const auto& [p, area] : kPrefixes)
      if (p == prefix) return area;
  }
  if (method == "acp.agents") return Area::agents;
  return Area::none;
}

}  // namespace qz::rpc
