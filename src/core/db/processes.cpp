// Agent-process rows and the setting table.

#include "core/db/processes.hpp"
#include "core/db/internal.hpp"
#include "core/db/settings.hpp"
#include "support/json/json.hpp"

namespace qz::core::db {

// Keeps one process row per chat session and a key-value table of settings, and turns stored
// settings into usable values. The store methods take the lock and then run a single statement
// each. The functions at the end read a setting through get_setting and pass the raw text to a
// rule that supplies the default when the key is unset, unreadable or holds an unexpected value.
Result<std::vector<ProcessRow>> ProcessStore::list_processes() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT session_id, pid, pgid, argv_hash, started_at FROM process"));
  return detail::collect(
      s,
      [](sql::Stmt& r) {
        return ProcessRow{r.text(0), r.i32(1), r.i32(2), r.text(3), r.i64(4)};
      },
      "listing processes");
}

// session_id is the primary key, so recording a session again overwrites the four other columns
// and the table never holds two processes for one session.
Result<void> ProcessStore::record_process(std::string_view session_id, std::int32_t pid, std::int32_t pgid,
                                          std::string_view argv_hash, std::int64_t started_at) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s,
         conn_.prepare("INSERT INTO process (session_id, pid, pgid, argv_hash, started_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT(session_id) DO UPDATE SET pid = excluded.pid, pgid = excluded.pgid, "
                       "argv_hash = excluded.argv_hash, started_at = excluded.started_at"));
  s.bind(1, session_id).bind(2, pid).bind(3, pgid).bind(4, argv_hash).bind(5, started_at);
  return s.run();
}

Result<void> ProcessStore::remove_process(std::string_view session_id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("DELETE FROM process WHERE session_id = ?1"));
  s.bind(1, session_id);
  return s.run();
}

// The pid condition protects a newer row: if pid 100 has been replaced by pid 200, a late removal
// for 100 matches nothing and still returns success.
Result<void> ProcessStore::remove_process_if_pid(std::string_view session_id, std::int32_t pid) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("DELETE FROM process WHERE session_id = ?1 AND pid = ?2"));
  s.bind(1, session_id).bind(2, pid);
  return s.run();
}

Result<std::optional<std::string>> SettingStore::get_setting(std::string_view key) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare("SELECT value FROM setting WHERE key = ?1");
  if (!s.ok()) return std::move(s).error().context("reading setting");
  s->bind(1, key);
  return detail::first(*s, [](sql::Stmt& r) { return r.text(0); }).context("reading setting");
}

Result<void> SettingStore::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s,
         conn_.prepare(
             "INSERT INTO setting (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  s.bind(1, key).bind(2, value);
  return s.run();
}

// ---- reading rules of the keys ----

std::string_view keep_awake_from(const std::optional<std::string>& stored) {
  if (stored) {
    // The value is stored as JSON text, so it must carry its quotes: "always" with them is
    // accepted, while a bare always fails to parse and falls through to the default.
    auto v = qz::json::from_text<std::string>(*stored);
    if (v.ok() && *v == "always") return "always";
    if (v.ok() && *v == "never") return "never";
  }
  return "while_agents_run";
}

// On unless the text is exactly false, so an unset key means on. The rule below is the reverse,
// off unless the text is exactly true.
bool continue_at_reset_from(const std::optional<std::string>& stored) { return !(stored && *stored == "false"); }

bool switch_accounts_on_limit_from(const std::optional<std::string>& stored) { return stored && *stored == "true"; }

namespace {
// A failed read is treated like an unset key, so callers get the default and cannot tell the two
// apart.
std::optional<std::string> read_or_none(SettingStore& db, std::string_view key) {
  auto r = db.get_setting(key);
  return r.ok() ? std::move(r).value() : std::nullopt;
}
}  // namespace

std::string_view read_keep_awake(SettingStore& db) { return keep_awake_from(read_or_none(db, kKeepAwakeKey)); }

bool read_continue_at_reset(SettingStore& db) { return continue_at_reset_from(read_or_none(db, kContinueAtResetKey)); }

bool read_switch_accounts_on_limit(SettingStore& db) {
  return switch_accounts_on_limit_from(read_or_none(db, kSwitchAccountsOnLimitKey));
}

}  // namespace qz::core::db
