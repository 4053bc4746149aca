#pragma once
// Parameter records of the collaboration methods. `token`, `session_id` and `via` are caller forms: never
// required by the reader; which one counts is decided after reading. Nested records (`PeerRef`, `ParentRef`,
// `CollabReceipt`) keep their own rule and ignore keys they do not know.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/collab.hpp"
#include "protocol/receipt.hpp"
#include "protocol/refs.hpp"
#include "protocol/params/one_text.hpp"
#include "support/json/json.hpp"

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

struct CollabSendParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
  std::optional<events::PeerRef> via;
  std::string to;  // a handle, or "parent"
  std::string text;
  std::uint32_t hops = 0;
  bool report = false;
  std::optional<std::string> reply_to;
  std::optional<std::string> request_id;  // the sender's idempotency key
  std::optional<std::string> message_id;  // the id a forwarding machine already gave the message
  bool human = false;                     // counts only for a linked machine's caller
};
QZ_JSON_RECORD(CollabSendParams,
               (token, session_id, via, to, text, hops, report, reply_to, request_id, message_id, human),
               .closed().defaulted("hops", "report", "human"))

struct CollabWaitParams {
  std::string token;
  std::optional<std::vector<std::string>> watch;    // handles of chats to watch
  std::optional<std::vector<std::string>> handles;  // the older name of `watch`, used only without it
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> cursor;
};
QZ_JSON_RECORD(CollabWaitParams, (token, watch, handles, timeout_ms, cursor), .closed())

struct CollabAckParams {
  std::string token;
  std::string cursor;  // of an earlier wait's answer
};
QZ_JSON_RECORD(CollabAckParams, (token, cursor), .closed())

// The caller form of a harness runtime that calls the collaboration tools without the MCP server.
struct RuntimeCaller {
  std::string secret;                  // a runtime credential
  std::optional<std::string> session;  // the harness's own id of the calling chat
};
QZ_JSON_RECORD(RuntimeCaller, (secret, session), .closed())

struct CollabToolsParams {
  RuntimeCaller runtime;
};
QZ_JSON_RECORD(CollabToolsParams, (runtime), .closed())

struct CollabCallParams {
  std::optional<std::string> token;  // required as text by `collab.call` itself
  std::string tool;
  json::Value arguments = json::Value::object();
  std::optional<std::string> request_id;
  std::optional<std::string> cursor;  // the last acknowledged wait cursor; only the tool `wait` uses it
};
QZ_JSON_RECORD(CollabCallParams, (token, tool, arguments, request_id, cursor), .closed().defaulted("arguments"))

struct CollabWhoamiParams {
  std::optional<std::string> token;
  std::optional<std::string> session_id;
};
QZ_JSON_RECORD(CollabWhoamiParams, (token, session_id), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::CollabTreeParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabChildrenOfParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabRemoveLinkParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabChatsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabAgentsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabDispatchParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabCancelParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabTranscriptParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabSetReceptionParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabMessageStatusParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabDeliveryUpdateParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabMintTokenParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabSetLinkParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabAttachParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabReadParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabSetSettingsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabSendParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabWaitParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabAckParams)
QZ_JSON_SHARED_READER(qz::protocol::params::RuntimeCaller)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabToolsParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabCallParams)
QZ_JSON_SHARED_READER(qz::protocol::params::CollabWhoamiParams)
