#include "daemon/server/auth.hpp"

#include <array>

namespace qz::server {

namespace {

constexpr std::array<std::string_view, 10> kPeerMethods = {
    "hello",         "collab.send",   "collab.read",     "collab.chats",       "collab.status",
    "collab.agents", "collab.cancel", "collab.dispatch", "collab.children_of", "collab.delivery_update",
};

constexpr std::string_view kLocalCaller = "a collaboration peer can't call as a local chat: use `via`";

// The machine a `via` names: its `machine` text, else the part of its `handle` before the first "/".
std::optional<std::string_view> via_machine(const json::Value& via) {
  if (!via.is_object()) return std::nullopt;
  if (auto m = via.find("machine"); m != via.end() && m->is_string())
    return std::string_view(m->get_ref<const std::string&>());
  if (auto h = via.find("handle"); h != via.end() && h->is_string()) {
    std::string_view handle = h->get_ref<const std::string&>();
    if (auto slash = handle.find('/'); slash != std::string_view::npos) return handle.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AuthScope::refuse(std::string_view method, const json::Value& params) const {
  if (kind == Kind::full) return std::nullopt;
  bool listed = false;
  for (auto m : kPeerMethods) listed = listed || m == method;
  if (!listed) return std::string(method) + " isn't available to a collaboration peer";
  if (params.is_null()) return std::nullopt;
  // Parameter records also read arrays by position, where a caller's token or session id has no name to
  // check: a peer passes its parameters as an object.
  if (!params.is_object()) return std::string(kLocalCaller);
  if (params.contains("token") || params.contains("session_id") || params.contains("runtime"))
    return std::string(kLocalCaller);
  auto via = params.find("via");
  if (via == params.end()) return std::nullopt;
  auto named = via_machine(*via);
  if (!named || *named != machine)
    return "`via` must be a chat on " + machine + ", the machine this link was minted for";
  return std::nullopt;
}

}  // namespace qz::server
