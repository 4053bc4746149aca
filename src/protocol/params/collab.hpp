#pragma once
// Parameter records of the collaboration methods. `token`, `session_id` and `via` are caller forms: never
// required by the reader; which one counts is decided after reading. Nested records (`PeerRef`, `ParentRef`,
// `CollabReceipt`) keep their own rule and ignore keys they do not know.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/collab.hpp"
#include "protocol/receipt.hpp"
#include "protocol/refs.hpp"
#include "protocol/params/one_text.hpp"
#include "support/json/record.hpp"

namespace qz::protocol::params {

QZ_ONE_TEXT_RECORD(CollabTreeParams, session_id)
QZ_ONE_TEXT_RECORD(CollabChildrenOfParams, parent_handle)
QZ_ONE_TEXT_RECORD(CollabRemoveLinkParams, machine)

struct CollabChatsParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  std::optional<events::PeerRef> via;
  std::optional<std::string> query;
  std::optional<std::string> agent;
  std::optional<std::string> machine;
  std::optional<std::uint32_t> limit;  // the handler: none 20, 0 as 1, at most 100
  std::optional<std::string> cursor;
  bool include_archived = false;
  bool local_only = false;
};
QZ_JSON_RECORD(CollabChatsParams,
               (token, session_id, via, query, agent, machine, limit, cursor, include_archived, local_only),
               .closed().defaulted("include_archived", "local_only"))

struct CollabAgentsParams {
  std::optional<std::string> token;
  bool local_only = false;
};
QZ_JSON_RECORD(CollabAgentsParams, (token, local_only), .closed().defaulted("local_only"))

struct CollabDispatchParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  std::optional<session::ParentRef> via;  // the dispatching chat of a forwarded dispatch
  std::string agent_id;
  std::string prompt;
  std::optional<std::string> machine;
  std::optional<std::string> folder;
  std::optional<std::string> workspace;  // "shared" or "worktree", checked by the dispatch
  std::optional<std::string> model;
  std::optional<std::string> title;
  std::optional<std::string> approval_mode;
  std::optional<bool> read_only;
  std::optional<std::string> request_id;
  std::optional<std::string> authority;
};
QZ_JSON_RECORD(CollabDispatchParams,
               (token, session_id, via, agent_id, prompt, machine, folder, workspace, model, title, approval_mode,
                read_only, request_id, authority),
               .closed())

struct CollabCancelParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  std::optional<events::PeerRef> via;
  std::string handle;
};
QZ_JSON_RECORD(CollabCancelParams, (token, session_id, via, handle), .closed())

struct CollabTranscriptParams {
  std::string session_id;
  std::optional<std::string> reader;
};
QZ_JSON_RECORD(CollabTranscriptParams, (session_id, reader), .closed())

struct CollabSetReceptionParams {
  std::string session_id;
  bool paused = false;
};
QZ_JSON_RECORD(CollabSetReceptionParams, (session_id, paused), .closed())

struct CollabMessageStatusParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  std::string message_id;
};
QZ_JSON_RECORD(CollabMessageStatusParams, (token, session_id, message_id), .closed())

struct CollabDeliveryUpdateParams {
  collab::CollabReceipt receipt;
  std::optional<events::PeerRef> via;  // required by the handler, not the reader
};
QZ_JSON_RECORD(CollabDeliveryUpdateParams, (receipt, via), .closed())

struct CollabMintTokenParams {
  std::string machine;
  std::string machine_name;
};
QZ_JSON_RECORD(CollabMintTokenParams, (machine, machine_name), .closed())

// `token` here is the link token the other machine minted, not a caller form.
struct CollabSetLinkParams {
  std::string machine;
  std::string machine_name;
  std::string pairing;
  std::string token;
};
QZ_JSON_RECORD(CollabSetLinkParams, (machine, machine_name, pairing, token), .closed())

struct CollabAttachParams {
  std::string name;
  std::optional<std::string> title;
};
QZ_JSON_RECORD(CollabAttachParams, (name, title), .closed())

struct CollabReadParams {
  std::optional<std::string> token;
  std::optional<events::PeerRef> via;
  std::string handle;
  bool transcript = false;
  std::optional<std::string> session_id;
  std::optional<std::string> view;  // "status" or "messages", checked by the handler
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
};
QZ_JSON_RECORD(CollabReadParams, (token, via, handle, transcript, session_id, view, limit, cursor),
               .closed().defaulted("transcript"))

// The complete new settings; unknown keys inside `settings` are ignored by its own reader.
struct CollabSetSettingsParams {
  collab::CollabSettings settings;
};
QZ_JSON_RECORD(CollabSetSettingsParams, (settings), .closed())

struct CollabWhoamiParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
};
QZ_JSON_RECORD(CollabWhoamiParams, (token, session_id), .closed())

}  // namespace qz::protocol::params
