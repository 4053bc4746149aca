// Which harness session id a stored chat is resumed from: the stored one, else the one Claude Code derives
// from the chat id, else one recovered from the chat's wire log (Codex's thread id), stored once found.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/log_targets.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::ids::Harness;
using protocol::session::SessionMeta;

namespace {

// The thread id a frame of the wire log carries in params.threadId, if any.
std::optional<std::string> thread_id_of(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto params = parsed->find("params");
  if (params == parsed->end() || !params->is_object()) return std::nullopt;
  auto id = params->find("threadId");
  if (id == params->end() || !id->is_string()) return std::nullopt;
  auto text = id->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> Engine::recover_harness_session_id(const fs::path& raw_log, const SessionMeta& meta) {
  int fd;
  do fd = ::open(raw_log.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    auto error = Error::from_errno("open", err).to_string();
    log::warn(targets::kResume, "opening the wire log to recover the harness session id failed",
              {log::kv("session", meta.id), log::kv("path", raw_log.string()), log::kv("error", error)});
    return std::nullopt;
  }
  sys::Fd owned(fd);
  if (meta.harness != Harness::codex) return std::nullopt;

  // One line at a time; the scan stops at the end, a read error or a line that is not UTF-8.
  std::string line;
  char buf[8192];
  auto take_line = [&](std::string_view l) -> std::pair<bool, std::optional<std::string>> {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!text::is_valid_utf8(l)) return {false, std::nullopt};
    return {true, thread_id_of(l)};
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

Result<std::optional<std::string>> Engine::resume_id(const SessionMeta& meta) {
  auto stored = db->get_harness_session_id(meta.id);
  if (!stored.ok())
    return internal("reading persisted harness_session_id for session " + meta.id +
                    " failed: " + stored.error().to_string());
  if (*stored) return *stored;
  if (meta.harness == Harness::claude_code) {
    std::string_view id = meta.id;
    if (id.starts_with("s-")) id.remove_prefix(2);
    return std::optional<std::string>(std::string(id));
  }
  auto recovered = recover_harness_session_id(session_dir(meta.id) / "raw.jsonl", meta);
  if (!recovered) return std::optional<std::string>();
  log::info(targets::kResume, "recovered the harness session id from the session's wire log",
            {log::kv("session", meta.id), log::kv("harness_session", *recovered)});
  if (auto r = db->set_harness_session_id(meta.id, *recovered); !r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kResume, "persisting the recovered harness session id failed; it will be re-scanned next time",
              {log::kv("session", meta.id), log::kv("error", error)});
  }
  return recovered;
}

}  // namespace qz::engine
