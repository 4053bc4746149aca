/*
 * Holds the answer readers that depart from the generic record reader: one ignores the answer, one
 * falls back to a default, and one picks a single field and can fail.
 */
#include "daemon/collab/peers/codec.hpp"

#include <algorithm>

namespace qz::collab::peers {

template <>
Result<Unread> decode<Unread>(const json::Value&) {
  return Unread{};
}

template <>
Result<PeerContract> decode<PeerContract>(const json::Value& answer) {
  PeerContract out;
  if (!answer.is_object()) return out;
  auto it = answer.find("contract");
  if (it == answer.end() || !it->is_number_integer()) return out;
  if (it->is_number_unsigned()) {
    out.number = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
  } else if (const auto v = it->get<std::int64_t>(); v >= 0) {
    out.number = static_cast<std::uint32_t>(std::min<std::int64_t>(v, UINT32_MAX));
  }
  return out;
}

template <>
Result<AgentRows> decode<AgentRows>(const json::Value& answer) {
  if (!answer.is_object()) return Error(ErrorKind::invalid_params, "the answer isn't an object");
  auto it = answer.find("agents");
  if (it == answer.end() || !it->is_array()) return Error(ErrorKind::invalid_params, "missing field `agents`");
  auto read = json::from_tree<std::vector<protocol::collab::CollabAgent>>(*it);
  if (!read.ok()) return std::move(read).error();
  return AgentRows{std::move(*read)};
}

}  // namespace qz::collab::peers
