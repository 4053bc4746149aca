#pragma once
// What a stored chat is resumed from, and the refusal for a chat without a running harness. Every call but
// known_resume_id may block (database, file reads): call them where blocking is allowed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/sessions.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"

namespace qz::engine {

// The harness's own session id this chat resumes from: the stored one, else the one its family derives
// from the chat id, else one recovered from the chat's wire log and stored; none when the chat cannot be
// resumed; an error when that cannot be told.
Result<std::optional<std::string>> resume_id(core::db::SessionStore& db, const std::filesystem::path& data_dir,
                                             const protocol::session::SessionMeta& meta);
// The same for a loaded chat, which keeps what it learns: answered from the id it knows, else from its row
// (read again when the chat knows it holds none) and its wire log (scanned again only once it has grown).
Result<std::optional<std::string>> resume_id(core::db::SessionStore& db, const std::filesystem::path& data_dir,
                                             DaemonSession& session);
// What resume_id answers for the chat, when the chat knows it without the database or the wire log: an id,
// or none (it cannot be resumed, as far as this process wrote or read its row); unknown (outer none)
// otherwise. Never blocks.
std::optional<std::optional<std::string>> known_resume_id(DaemonSession& session);
// The refusal of bringing up a chat with nothing to resume from: "cannot resume {harness} session {id}: ...".
Error nothing_to_resume(std::string_view harness_name, std::string_view session_id);
// What a bring-up of the chat ends with when known_resume_id says none, in the bring-up's order of checks:
// a chat that may not be launched, else nothing_to_resume.
Error cannot_resume(const protocol::session::SessionMeta& meta);
// The id on the first line of the chat's wire log that its family finds one on; none for a family that
// keeps none there, a missing file or a scan that meets a line that is not UTF-8. Never fails (problems
// are logged).
std::optional<std::string> recover_harness_session_id(const std::filesystem::path& raw_log,
                                                      const protocol::session::SessionMeta& meta);
// A copy of the chat's live adapter, or NoLiveProcess saying whether the chat can be resumed.
Result<LiveAdapter> require_live(core::db::SessionStore& db, const std::filesystem::path& data_dir,
                                 const SessionPtr& session, std::string_view id);

}  // namespace qz::engine
