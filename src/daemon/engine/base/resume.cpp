// Which harness session id a stored chat is resumed from: the stored one, else the one its family derives
// from the chat id, else one its family finds in the chat's wire log, stored once found.

#include "daemon/engine/base/resume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "adapters/family.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

std::optional<std::string> recover_harness_session_id(const fs::path& raw_log, const SessionMeta& meta) {
  const adapters::Family& family = adapters::family::of(meta.harness);
  if (!family.keeps_session_id_in_wire_log()) return std::nullopt;
  const int fd = sys::open_retry(raw_log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    auto error = Error::from_errno("open", err).to_string();
    log::warn(targets::kResume, "opening the wire log to recover the harness session id failed",
              {log::kv("session", meta.id), log::kv("path", raw_log.string()), log::kv("error", error)});
    return std::nullopt;
  }
  sys::Fd owned(fd);

  // One line at a time; the scan stops at the end, a read error or a line that is not UTF-8.
  std::string line;
  char buf[8192];
  auto take_line = [&](std::string_view l) -> std::pair<bool, std::optional<std::string>> {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!text::is_valid_utf8(l)) return {false, std::nullopt};
    return {true, family.session_id_in_wire_line(l)};
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      auto [go_on, id] = take_line(line);
      line.clear();
      if (id) return id;
      if (!go_on) return std::nullopt;
    }
  }
  if (!line.empty()) return take_line(line).second;
  return std::nullopt;
}

namespace {

Result<std::optional<std::string>> stored_id(core::db::SessionStore& db, const SessionMeta& meta) {
  auto stored = db.get_harness_session_id(meta.id);
  if (!stored.ok())
    return internal("reading persisted harness_session_id for session " + meta.id +
                    " failed: " + stored.error().to_string());
  return std::move(*stored);
}

// What the chat resumes from when its row holds no id: the one its family derives, else one found in its
// wire log, stored once found. `stored` tells whether a found one could be stored.
std::optional<std::string> derived_or_recovered(core::db::SessionStore& db, const fs::path& data_dir,
                                                const SessionMeta& meta, bool& stored) {
  stored = false;
  if (auto derived = adapters::family::of(meta.harness).derived_session_id(meta.id)) return derived;
  auto recovered = recover_harness_session_id(session_dir(data_dir, meta.id) / "raw.jsonl", meta);
  if (!recovered) return std::nullopt;
  log::info(targets::kResume, "recovered the harness session id from the session's wire log",
            {log::kv("session", meta.id), log::kv("harness_session", *recovered)});
  if (auto r = db.set_harness_session_id(meta.id, *recovered); !r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kResume, "persisting the recovered harness session id failed; it will be re-scanned next time",
              {log::kv("session", meta.id), log::kv("error", error)});
    return recovered;
  }
  stored = true;
  return recovered;
}

}  // namespace

Result<std::optional<std::string>> resume_id(core::db::SessionStore& db, const fs::path& data_dir,
                                             const SessionMeta& meta) {
  auto stored = stored_id(db, meta);
  if (!stored.ok() || *stored) return stored;
  bool kept = false;
  return derived_or_recovered(db, data_dir, meta, kept);
}

std::optional<std::optional<std::string>> known_resume_id(DaemonSession& session) {
  auto known = session.known_harness_id();
  if (!known) return std::nullopt;
  if (known->stored) return known->stored;
  auto [id, harness] = session.read_meta([](const SessionMeta& m) { return std::pair(m.id, m.harness); });
  const adapters::Family& family = adapters::family::of(harness);
  if (auto derived = family.derived_session_id(id)) return derived;
  if (!family.keeps_session_id_in_wire_log() || known->wire_log_without_id_at == session.log->last_seq())
    return std::optional<std::string>();
  return std::nullopt;
}

Result<std::optional<std::string>> resume_id(core::db::SessionStore& db, const fs::path& data_dir,
                                             DaemonSession& session) {
  if (auto known = session.known_harness_id(); known && known->stored) return known->stored;
  // That the row holds none is read again: a caller that needs the harness is refused on it.
  const SessionMeta meta = session.meta_copy();
  auto stored = stored_id(db, meta);
  if (!stored.ok()) return stored;
  session.read_harness_id(*stored);
  if (*stored) return stored;
  // Read before the scan: an event appended during it leaves the next call to scan again.
  const std::uint64_t scanned_at = session.log->last_seq();
  bool kept = false;
  auto found = derived_or_recovered(db, data_dir, meta, kept);
  if (kept) session.wrote_harness_id(found);
  else if (!found) session.wire_log_without_id(scanned_at);
  return found;
}

Error nothing_to_resume(std::string_view harness_name, std::string_view session_id) {
  return Error(ErrorKind::unsupported,
               fmt::format("cannot resume {} session {}: no harness session id was persisted for it (its adapter "
                           "never reported one, or the session predates recording it), so there is nothing to "
                           "resume against \u2014 create a new session instead",
                           harness_name, session_id));
}

Error cannot_resume(const SessionMeta& meta) {
  if (auto allowed = require_launchable(meta); !allowed.ok()) return std::move(allowed).error();
  return nothing_to_resume(protocol::ids::debug_name(meta.harness), meta.id);
}

Result<LiveAdapter> require_live(core::db::SessionStore& db, const fs::path& data_dir, const SessionPtr& session,
                                 std::string_view id) {
  if (auto live = session->live_copy()) return *live;
  std::string reason;
  auto rid = resume_id(db, data_dir, *session);
  if (!rid.ok()) reason = "its resumability could not be determined";
  else if (*rid) reason = "send a message to resume it";
  else reason = "it cannot be resumed \u2014 no harness session id was persisted; create a new session";
  return no_live_process("session " + std::string(id) + " has no live process (" + reason + ")");
}

}  // namespace qz::engine
