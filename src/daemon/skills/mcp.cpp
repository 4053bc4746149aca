/*
 * Keeps the wanted MCP servers in a manifest and brings the harnesses' config files in line with
 * it. Each entry holds two sets: agents, where the server should be, and written, where it was put
 * or found identical. The public calls take the skills lock, load the manifest and, for add and
 * link, save the change before mcp_list_locked applies it to the configs. So a plain listing also
 * repairs configs, and a failed write is tried again by the next one.
 */
#include "daemon/skills/mcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/agents/def.hpp"
#include "adapters/setup/setup.hpp"
#include "core/paths.hpp"
#include "daemon/skills/store.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::skills {

namespace fs = std::filesystem;
namespace ps = protocol::skills;

namespace {

constexpr std::string_view kMcpLog = "qz::skills";

std::string errno_text(int e) { return os_message(std::error_code(e, std::generic_category())); }

// NUL is refused in both cases; allow_breaks lifts only the ban on CR and LF.
bool bad_char(std::string_view s, bool allow_breaks) {
  for (char c : s)
    if (c == '\0' || (!allow_breaks && (c == '\r' || c == '\n'))) return true;
  return false;
}

// Gives the reason for a refusal, or nothing if the server is acceptable. Only the field the
// transport needs is checked, the URL for http and the command otherwise, while args, env and
// headers are checked for both.
std::optional<std::string> server_refusal(const std::string& name, const ps::McpServer& s) {
  if (!valid_name(name)) return "bad server name: letters, digits, `.`, `_` and `-` only";
  if (s.transport == ps::McpTransport::http) {
    if (!s.url || s.url->empty() || bad_char(*s.url, false) ||
        !(s.url->starts_with("https://") || s.url->starts_with("http://")))
      return "the URL must start with https:// or http://";
  } else if (!s.command || s.command->empty() || bad_char(*s.command, false)) {
    return "a command is needed";
  }
  const std::string bad = "a value has a line break or NUL in it";
  for (const auto& a : s.args)
    if (bad_char(a, false)) return bad;
  for (const auto* m : {&s.env, &s.headers})
    for (const auto& [k, v] : *m)
      if (k.empty() || bad_char(k, false) || bad_char(v, true)) return bad;
  return std::nullopt;
}

std::vector<std::string> unsupported_agents() {
  std::vector<std::string> out;
  for (const adapters::HarnessDef* row : adapters::agents::table())
    if (row->listed && !row->mcp) out.emplace_back(row->id);
  return out;
}

}  // namespace

// Harnesses whose folder is missing are returned too, with present false, so that callers can tell
// an absent harness from one without MCP support.
std::vector<McpRow> mcp_rows(const fs::path& home) {
  std::vector<McpRow> out;
  for (const adapters::HarnessDef* row : adapters::agents::table()) {
    if (!row->listed || !row->mcp) continue;
    out.push_back({row->mcp->file.resolve(home), std::string(row->id), *row->mcp, is_dir(row->mcp->dir.resolve(home))});
  }
  return out;
}

McpManifest mcp_load(const Skills& s) {
  auto m = core::settings::skill_store::mcp_load(s.root());
  if (!m) refuse(kFailed, m.error().message());
  return std::move(*m);
}

void mcp_save(const Skills& s, const McpManifest& manifest) {
  if (auto r = core::settings::skill_store::mcp_save(s.root(), manifest); !r.ok()) refuse(kFailed, r.error().message());
}

std::variant<std::optional<std::string>, std::string> read_config(const fs::path& path) {
  auto t = sys::read_file(path);
  if (!t) {
    // A missing file is an empty optional, not an error, so the first server can create the
    // config. The bare string alternative carries error text.
    if (t.error().os_error() == ENOENT) return std::optional<std::string>();
    return errno_text(t.error().os_error());
  }
  if (!text::is_valid_utf8(*t)) return std::string("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*t));
}

std::optional<std::string> write_config(const fs::path& path, const std::string& text) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::string("no parent folder");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_message(ec);
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    const fs::path backup = path.native() + ".quillory-backup";
    struct stat bst;
    // Made only when there is no backup yet, so later writes don't replace the earliest saved text
    // with one already changed here.
    if (::stat(backup.c_str(), &bst) != 0) {
      fs::copy_file(path, backup, fs::copy_options::none, ec);
      if (ec) return os_message(ec);
    }
  }
  std::string leaf = path.filename().native();
  if (!text::is_valid_utf8(leaf)) leaf = "mcp";
  const fs::path tmp = unique(parent, "." + leaf + ".quillory");
  // The owner-only writer, straight into the temporary name (no rename of its own).
  {
    auto fd = sys::open_private(tmp, O_WRONLY | O_TRUNC);
    if (!fd) return fd.error().message();
    std::string_view rest = text;
    // write may take only part of the text: if 6 of 10 bytes go out, the loop goes on with the
    // other 4. EINTR means nothing was written and the same bytes are tried again.
    while (!rest.empty()) {
      ssize_t n = ::write(fd->get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_text(errno);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The temporary file is owner-only, so an existing config gets its permissions back before the
  // rename: 0644 stays 0644. The mask drops the file type bits. A new config stays owner-only.
  if (existed) (void)::chmod(tmp.c_str(), st.st_mode & 07777);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because the removal may overwrite errno.
    const int e = errno;
    fs::remove(tmp, ec);
    return errno_text(e);
  }
  return std::nullopt;
}

ps::McpLinkStatus mcp_link_one(const McpRow& row, const std::string& name, McpEntry& entry) {
  // An agent that isn't wanted is reported as off even if its entry couldn't be removed;
  // mcp_unlink_one then only logs the reason.
  if (!entry.agents.count(row.agent)) {
    mcp_unlink_one(row, name, entry);
    return ps::McpLinkStatus::off;
  }
  auto failed = [&](const std::string& why) {
    log::warn(kMcpLog, "mcp server " + name + " in " + row.file.string() + ": " + why);
    return ps::McpLinkStatus::failed;
  };
  auto read = read_config(row.file);
  if (auto* why = std::get_if<std::string>(&read)) return failed(*why);
  const auto& text = std::get<std::optional<std::string>>(read);
  const json::Value wanted = adapters::setup::mcp_render(row.mcp.format, entry.server);
  auto found = adapters::setup::mcp_entry(row.mcp.format, text, name);
  if (!found) return failed(found.error().message());
  // An identical entry is taken over as written whoever put it there, and the file isn't touched.
  if (*found && **found == wanted) {
    entry.written.insert(row.agent);
    return ps::McpLinkStatus::linked;
  }
  // A differing entry counts as foreign unless written names this agent. If it does, the entry is
  // an outdated one of ours and is replaced below.
  if (*found && !entry.written.count(row.agent)) return ps::McpLinkStatus::conflict;
  auto next = adapters::setup::mcp_set(row.mcp.format, text, name, entry.server);
  if (!next) return failed(next.error().message());
  if (auto e = write_config(row.file, *next)) return failed(*e);
  entry.written.insert(row.agent);
  return ps::McpLinkStatus::linked;
}

// Touches only configs recorded in written, so a foreign entry of the same name survives. The
// record is dropped once the entry is gone; after a failure it stays, and the next listing tries
// again.
void mcp_unlink_one(const McpRow& row, const std::string& name, McpEntry& entry) {
  if (!entry.written.count(row.agent)) return;
  auto warn = [&](const std::string& why) {
    log::warn(kMcpLog, "removing mcp server " + name + " from " + row.file.string() + ": " + why);
  };
  auto read = read_config(row.file);
  if (auto* why = std::get_if<std::string>(&read)) return warn(*why);
  const auto& text = std::get<std::optional<std::string>>(read);
  auto found = adapters::setup::mcp_entry(row.mcp.format, text, name);
  if (!found) return warn(found.error().message());
  // Already gone from the config, so just the record needs clearing.
  if (!*found) {
    entry.written.erase(row.agent);
    return;
  }
  auto next = adapters::setup::mcp_set(row.mcp.format, text, name, std::nullopt);
  if (!next) return warn(next.error().message());
  if (auto e = write_config(row.file, *next)) return warn(*e);
  entry.written.erase(row.agent);
}

ps::McpList mcp_list_locked(const Skills& s, const fs::path& home, McpManifest& manifest) {
  const auto rows = mcp_rows(home);
  // mcp_link_one may change the written sets. Comparing the serialised text before and after shows
  // whether a save is needed, so a listing that changes nothing leaves the manifest file alone.
  const std::string before = json::to_text(manifest);
  ps::McpList out;
  for (auto& [name, entry] : manifest.servers) {
    ps::McpServerInfo info{name, entry.server, entry.updated_at, {}};
    // Absent harnesses get no link status and no config file, but they still appear in out.agents.
    for (const auto& row : rows)
      if (row.present) info.links.push_back({row.agent, mcp_link_one(row, name, entry)});
    out.servers.push_back(std::move(info));
  }
  if (json::to_text(manifest) != before) mcp_save(s, manifest);
  for (const auto& [name, at] : manifest.removed) out.removed.push_back({name, at});
  for (const auto& row : rows) out.agents.push_back({row.agent, display(home, row.file), row.present});
  out.unsupported = unsupported_agents();
  return out;
}

ps::McpList mcp_list(Skills& s) {
  // Held until return, because mcp_list_locked takes no lock of its own.
  auto held = s.locked();
  const fs::path h = home();
  McpManifest m = mcp_load(s);
  return mcp_list_locked(s, h, m);
}

ps::McpList mcp_add(Skills& s, const protocol::params::SkillsMcpAddParams& p) {
  if (auto why = server_refusal(p.name, p.server)) refuse(kInvalid, *why);
  auto held = s.locked();
  const fs::path h = home();
  const auto rows = mcp_rows(h);
  McpManifest m = mcp_load(s);
  const std::uint64_t t = p.updated_at.value_or(core::now_ms());
  auto cur = m.servers.find(p.name);
  auto tomb = m.removed.find(p.name);
  // The newest change wins and a tie goes to what is stored: with an entry or a removal at 100, a
  // request at 100 is ignored and one at 101 is applied. A stale request is no error; the caller
  // just gets the current list.
  const bool stale =
      (cur != m.servers.end() && cur->second.updated_at >= t) || (tomb != m.removed.end() && tomb->second >= t);
  if (!stale) {
    std::set<std::string> wanted;
    if (p.agents) {
      for (const auto& id : *p.agents) {
        // Tested against all rows, so an absent harness may be named explicitly; the default below
        // takes only present ones.
        if (std::none_of(rows.begin(), rows.end(), [&](const McpRow& r) { return r.agent == id; }))
          refuse(kInvalid, id + " has no MCP config the gateway can write");
        wanted.insert(id);
      }
    } else {
      for (const auto& r : rows)
        if (r.present) wanted.insert(r.agent);
    }
    McpEntry e{p.server, t, std::move(wanted), {}};
    // Carried over so that the old entries are still known as ours. Without it a changed server
    // would be reported as a conflict, and agents dropped from the set would keep their entry.
    if (cur != m.servers.end()) e.written = cur->second.written;
    m.servers[p.name] = std::move(e);
    m.removed.erase(p.name);
    // Saved before any config is written, so the request is on record even if the work on the
    // configs is cut short.
    mcp_save(s, m);
  }
  return mcp_list_locked(s, h, m);
}

ps::McpList mcp_link(Skills& s, const protocol::params::SkillsMcpLinkParams& p) {
  auto held = s.locked();
  const fs::path h = home();
  McpManifest m = mcp_load(s);
  auto it = m.servers.find(p.name);
  if (it == m.servers.end()) refuse(kInvalid, "no MCP server named " + p.name);
  const auto rows = mcp_rows(h);
  if (std::none_of(rows.begin(), rows.end(), [&](const McpRow& r) { return r.agent == p.agent; }))
    refuse(kInvalid, p.agent + " has no MCP config the gateway can write");
  if (p.on) it->second.agents.insert(p.agent);
  else it->second.agents.erase(p.agent);
  // Makes the switch count as a change, so an mcp_add with an earlier time can't undo it.
  it->second.updated_at = core::now_ms();
  mcp_save(s, m);
  return mcp_list_locked(s, h, m);
}

bool mcp_remove(Skills& s, const protocol::params::SkillsMcpRemoveParams& p) {
  if (!valid_name(p.name)) refuse(kInvalid, "bad server name");
  auto held = s.locked();
  const fs::path h = home();
  const std::uint64_t t = p.deleted_at.value_or(core::now_ms());
  McpManifest m = mcp_load(s);
  if (auto it = m.servers.find(p.name); it != m.servers.end()) {
    // Only a strictly newer entry survives. At equal times the removal wins, which matches
    // mcp_add, where a removal of the same time makes the request stale.
    if (it->second.updated_at > t) return false;
    // Taken out before the erase, as mcp_unlink_one still needs its written set.
    McpEntry e = std::move(it->second);
    m.servers.erase(it);
    for (const auto& row : mcp_rows(h)) mcp_unlink_one(row, p.name, e);
  }
  // Recorded even for an unknown name, so an older add arriving later is ignored. A new record
  // starts at 0, and max keeps the later time: a removal at 80 after one at 100 leaves 100.
  auto& tomb = m.removed[p.name];
  tomb = std::max(tomb, t);
  mcp_save(s, m);
  return true;
}

}  // namespace qz::skills
