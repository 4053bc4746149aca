#pragma once
// The calls a daemon makes of a linked machine's daemon on behalf of one of its own callers: the request
// the other daemon reads with its own method's parameters, `via` naming the calling chat. Only written;
// every member is written, an absent optional as null unless it is marked left out.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/refs.hpp"
#include "support/json/record.hpp"

namespace qz::protocol::collab {

// `collab.dispatch` forwarded: the calling chat's approval mode and the authority its launch runs under.
struct ForwardedDispatch {
  session::ParentRef via;
  std::string agent_id;
  std::string prompt;  // trimmed
  std::optional<std::string> folder;
  std::optional<std::string> workspace;
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::string approval_mode;
  std::optional<bool> read_only;
  std::optional<std::string> request_id;
  std::string authority;
  bool operator==(const ForwardedDispatch&) const = default;
};
QZ_JSON_RECORD(ForwardedDispatch, (via, agent_id, prompt, folder, workspace, model, title, approval_mode, read_only,
                                   request_id, authority))

struct ForwardedCancel {
  std::string handle;
  events::PeerRef via;
  bool operator==(const ForwardedCancel&) const = default;
};
QZ_JSON_RECORD(ForwardedCancel, (handle, via))

// `collab.read` forwarded with the caller's own values, `limit` unclamped.
struct ForwardedRead {
  std::string handle;
  events::PeerRef via;
  bool transcript = false;
  std::optional<std::string> view;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  bool operator==(const ForwardedRead&) const = default;
};
QZ_JSON_RECORD(ForwardedRead, (handle, via, transcript, view, limit, cursor), .omit_if_none("view", "limit", "cursor"))

}  // namespace qz::protocol::collab
