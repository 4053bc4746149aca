// A sub-agent's task call shows which child session works on it: the oldest child of the chat that no other
// task call of the chat has claimed gives the call its label and agent.

#include <algorithm>
#include <limits>

#include "adapters/agents/opencode/map.hpp"
#include "adapters/agents/opencode/routes.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode {

namespace it = protocol::items;

namespace map {

void enrich_task_presentation(it::ToolPresentation& p, const json::Value& child) {
  if (!p.task_label && child.is_object() && child.contains("title") && child["title"].is_string()) {
    const auto& title = child["title"].get_ref<const std::string&>();
    p.task_label = title.substr(0, title.find(" (@"));
  }
  if (!p.agent_type && child.is_object() && child.contains("agent") && child["agent"].is_string())
    p.agent_type = child["agent"].get<std::string>();
}

}  // namespace map

namespace adapter {

namespace {

constexpr int kIdentityAttempts = 8;
constexpr std::chrono::milliseconds kIdentityPause{150};

// Creation time of a child session; children without one sort last.
std::int64_t child_created(const json::Value& child) {
  constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
  if (!child.contains("time") || !child["time"].is_object()) return kLast;
  const auto& time = child["time"];
  if (!time.contains("created")) return kLast;
  const auto& c = time["created"];
  if (c.is_number_unsigned()) {
    auto u = c.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kLast) ? kLast : static_cast<std::int64_t>(u);
  }
  if (c.is_number_integer()) return c.get<std::int64_t>();
  return kLast;
}

// Claims the oldest unclaimed child of `s` in a session list and fills `p` from it; whether one was claimed.
bool claim_child(SessionCtx& s, const std::vector<json::Value>& list, it::ToolPresentation& p) {
  std::vector<const json::Value*> children;
  for (const auto& e : list)
    if (e.is_object() && e.contains("parentID") && e["parentID"].is_string() &&
        e["parentID"].get_ref<const std::string&>() == s.opencode_id)
      children.push_back(&e);
  std::stable_sort(children.begin(), children.end(),
                   [](const json::Value* a, const json::Value* b) { return child_created(*a) < child_created(*b); });
  std::lock_guard l(s.m);
  for (const auto* child : children) {
    if (!child->contains("id") || !(*child)["id"].is_string()) continue;
    if (!s.claimed_children.insert((*child)["id"].get<std::string>()).second) continue;
    map::enrich_task_presentation(p, *child);
    return true;
  }
  return false;
}

}  // namespace

rt::awaitable<it::ItemPayload> resolve_task_identity(http::Client client, std::shared_ptr<SessionCtx> s,
                                                     it::ItemPayload item) {
  auto* call = std::get_if<it::ToolCall>(&item);
  if (call == nullptr || !call->presentation) co_return item;
  for (int attempt = 1; attempt <= kIdentityAttempts; ++attempt) {
    auto answer = co_await client.call(routes::sessions(s->directory));
    if (!answer.ok()) {
      log::debug(kTarget, "opencode: GET /session (task identity) failed for " + s->opencode_id + ": " +
                              answer.error().to_string());
    } else if (claim_child(*s, http::elements(std::move(answer).value()), *call->presentation)) {
      co_return item;
    }
    co_await rt::sleep_for(kIdentityPause);
  }
  co_return item;
}

}  // namespace adapter

}  // namespace qz::adapters::agents::opencode
