#pragma once
// The calls a daemon makes of a linked machine's daemon on behalf of one of its own callers: the request
// the other daemon reads with its own method's parameters, `via` naming the calling chat. Only written;
// every member is written, an absent optional as null unless it is marked left out.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/refs.hpp"
#include "support/json/codec.hpp"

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

// A call about one chat of the other machine: `collab.cancel`, and the `collab.read` of its status alone
// that is asked while another request waits (a chat's relations, a recipient's name).
struct ForwardedHandle {
  std::string handle;
  events::PeerRef via;
  bool operator==(const ForwardedHandle&) const = default;
};
QZ_JSON_RECORD(ForwardedHandle, (handle, via))
using ForwardedCancel = ForwardedHandle;
using ForwardedStatusRead = ForwardedHandle;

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

// `collab.chats` forwarded: the other machine's own share of a listing, `limit` as clamped here.
struct ForwardedChats {
  events::PeerRef via;
  bool local_only = true;
  std::optional<std::string> query;
  std::optional<std::string> agent;
  std::uint32_t limit = 0;
  std::optional<std::string> cursor;
  bool include_archived = false;
  bool operator==(const ForwardedChats&) const = default;
};
QZ_JSON_RECORD(ForwardedChats, (via, local_only, query, agent, limit, cursor, include_archived))

// `collab.agents` forwarded: the other machine's own rows.
struct ForwardedAgents {
  bool local_only = true;
  bool operator==(const ForwardedAgents&) const = default;
};
QZ_JSON_RECORD(ForwardedAgents, (local_only))

// `collab.send` of an outbox row to a daemon of contract 2 or later: the message keeps its id and its
// sender's request id there, so a repeat is recognised, and the receipt comes back.
struct ForwardedSend {
  events::PeerRef via;
  std::string to;
  std::string text;
  std::uint32_t hops = 0;
  std::string message_id;
  std::string request_id;
  bool human = false;
  std::optional<std::string> reply_to;
  bool operator==(const ForwardedSend&) const = default;
};
QZ_JSON_RECORD(ForwardedSend, (via, to, text, hops, message_id, request_id, human, reply_to))

// The same to a daemon of contract 1, which reads neither ids nor `human` and answers no receipt.
struct ForwardedSendContract1 {
  events::PeerRef via;
  std::string to;
  std::string text;
  std::uint32_t hops = 0;
  bool report = false;
  bool operator==(const ForwardedSendContract1&) const = default;
};
QZ_JSON_RECORD(ForwardedSendContract1, (via, to, text, hops, report))

}  // namespace qz::protocol::collab

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedDispatch)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedHandle)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedRead)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedChats)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedAgents)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedSend)
QZ_JSON_SHARED_CODECS(qz::protocol::collab::ForwardedSendContract1)
