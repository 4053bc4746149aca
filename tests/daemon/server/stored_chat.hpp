#pragma once
// A Claude Code chat a daemon will find at start-up: its row (titled "proj", approval mode "auto") and its
// folder with an empty log.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "core/db/sessions.hpp"

namespace qz::testing {

// The row of such a chat.
inline protocol::session::SessionMeta stored_chat_row(const std::string& id, const std::filesystem::path& project) {
  protocol::session::SessionMeta m;
  m.id = id;
  m.host_id = "local";
  m.workspace_path = project.string();
  m.harness = protocol::ids::Harness::claude_code;
  m.title = "proj";
  m.approval_mode = "auto";
  m.created_at_ms = 1;
  return m;
}

inline void seed_stored_chat(const std::filesystem::path& data, const std::string& id,
                             const std::filesystem::path& project) {
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(data);
  auto db = core::db::Db::open(data / "qz.sqlite3");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(core::db::SessionStore(*db).upsert_session(stored_chat_row(id, project)).ok());
  ASSERT_TRUE(core::eventlog::EventLog::open_inner(data / "sessions" / id).ok());
}

}  // namespace qz::testing
