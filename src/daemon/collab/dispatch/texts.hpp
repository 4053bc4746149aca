#pragma once
// The texts a dispatch derives before it starts a chat: the key and fingerprint that recognise a repeated
// request, the new chat's title and branch, the read-only permission mode, the name of the send tool its
// harness shows, and its first prompt, the brief. Pure, but for the branch's six random digits.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/collab/messages.hpp"
#include "protocol/ids.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/session.hpp"

namespace qz::collab::dispatch {

// Who asked, as request keys name callers: "human:" and the chat's id for the user acting in a chat (so
// the user and that chat's agent never share keys), else the caller's handle.
std::string user_identity(std::string_view session_id);
// The identity, a line feed, the request id as the caller sent it.
std::string request_key(std::string_view identity, std::string_view request_id);

// SHA-256 (lower-case hex) of the compact JSON array [agent_id, prompt, machine, folder, workspace, model,
// title, read_only], absent ones null. Approval mode, request id, authority and the caller don't count.
std::string dispatch_fingerprint(const protocol::params::CollabDispatchParams& params, std::string_view trimmed_prompt);

// The caller's title when it has more than white space; else the prompt's first non-blank line, trimmed,
// at most 60 characters and "…" after a cut; else "Dispatched chat".
std::string dispatch_title(const std::optional<std::string>& title, std::string_view trimmed_prompt);

// "collab/<slug>-<6 random hex digits>", the slug the lower-cased title's ASCII letters and digits with
// every other run of characters one "-", at most 40 characters; "collab/<digits>" when nothing is left.
std::string branch_name(std::string_view title);

// The permission mode that keeps the harness from writing; none for a harness that has no such mode.
std::optional<std::string> read_only_mode(protocol::ids::Harness harness);

// The name under which the harness shows the collaboration server's `send` tool.
std::string send_tool_name(protocol::ids::Harness harness);

// The new chat's first prompt: who started it, the prompt, and how to answer.
std::string brief_text(const protocol::session::ParentRef& parent, bool from_user, std::string_view send_tool,
                       std::string_view trimmed_prompt, const messages::AgentNames& names);

}  // namespace qz::collab::dispatch
