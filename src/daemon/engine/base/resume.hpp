#pragma once
// What a stored chat is resumed from, and the refusal for a chat without a running harness. Every call
// blocks (database, file reads): call them where blocking is allowed.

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
// The id on the first line of the chat's wire log that its family finds one on; none for a family that
// keeps none there, a missing file or a scan that meets a line that is not UTF-8. Never fails (problems
// are logged).
std::optional<std::string> recover_harness_session_id(const std::filesystem::path& raw_log,
                                                      const protocol::session::SessionMeta& meta);
// A copy of the chat's live adapter, or NoLiveProcess saying whether the chat can be resumed.
Result<LiveAdapter> require_live(core::db::SessionStore& db, const std::filesystem::path& data_dir,
                                 const SessionPtr& session, std::string_view id);

}  // namespace qz::engine
