/*
 * Answers small questions about a chat from its record, its id and the data dir: whether its title
 * is a given one, where its folder is, whether it may be launched, which account store it uses.
 * Nothing is kept between calls. The two checks for terminals read a process-wide switch each
 * time, so their answer holds only for the moment it is asked. What depends on the kind of harness
 * is left to its adapter family.
 */
#include "daemon/engine/base/chat.hpp"

#include "adapters/family.hpp"
#include "daemon/engine/base/accounts.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/file_in.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/user.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

std::string expand_tilde(std::string_view path) { return sys::expand_tilde(path); }

bool is_default_title(const SessionMeta& meta) {
  fs::path p(meta.workspace_path);
  std::string last;
  // For "/srv/app" the last part is "app". For "/srv/app/" or a path ending in ".." it stays
  // empty, and then only an empty title or the branch's name counts as default.
  if (p.has_filename() && p.filename() != ".." && p.filename() != ".") last = text::lossy_utf8(p.filename().native());
  return meta.title.empty() || meta.title == last || (meta.branch && meta.title == *meta.branch);
}

bool has_default_title(const DaemonSession& session) {
  return session.read_meta([](const SessionMeta& m) { return is_default_title(m); });
}

bool is_session_id(std::string_view id) {
  if (!id.starts_with("s-")) return false;
  auto uuid = id.substr(2);
  if (!text::is_uuid(uuid)) return false;
  // Capitals are refused whatever is_uuid accepts, so one UUID can't pass in two spellings.
  for (char c : uuid)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

namespace {

constexpr std::string_view kSessions = "sessions";

}  // namespace

fs::path sessions_dir(const fs::path& data_dir) { return file_in(data_dir, kSessions); }

fs::path session_dir(const fs::path& data_dir, std::string_view id) {
  // Found by thousands at start-up: joined in one step. An id that is a path of its own is that path, as
  // joining it would make it.
  if (!id.empty() && id.front() == '/') return fs::path(std::string(id));
  std::string name(kSessions);
  name += '/';
  name += id;
  return file_in(data_dir, name);
}

Result<void> require_shell() {
  if (pty::DISABLED.load())
    return invalid_params("the setup command in .quillory/worktree.toml is turned off on this gateway (--no-terminal)");
  return ok();
}

Result<void> require_launchable(const SessionMeta& meta) {
  if (!pty::DISABLED.load()) return ok();
  // The family answers the text of the refusal, or none when this agent may run with terminals
  // off.
  if (auto refused = adapters::family::of(meta.harness).needs_terminal(meta.agent)) return invalid_params(*refused);
  return ok();
}

void remove_process_row(core::db::ProcessStore& db, const std::string& session_id, std::optional<std::int32_t> pid) {
  // With a pid, a row that a newer start has written for the same chat stays.
  auto r = pid ? db.remove_process_if_pid(session_id, *pid) : db.remove_process(session_id);
  if (!r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kSessions, "removing the process row failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }
}

std::optional<std::string> account_harness(const SessionMeta& meta) {
  return adapters::family::of(meta.harness).launch(meta.agent).account_agent;
}

}  // namespace qz::engine
