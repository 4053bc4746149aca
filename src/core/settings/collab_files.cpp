#include "core/settings/collab_files.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::collab {

namespace fsys = std::filesystem;

namespace {

constexpr const char* kTarget = "qz::collab";

// The file's record, or none when it cannot be read (silently) or parsed (the parse error, quoted
// strings hidden, goes to `unparsable`).
template <class T, class F>
std::optional<T> read_or(const fsys::path& path, F&& unparsable) {
  auto text = sys::read_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<T>(*text);
  if (!parsed) {
    unparsable(without_quoted(parsed.error().to_string()));
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// Replaces the file whole through a temporary file beside it: a crash or a full disk mid-write leaves the
// old content, never half a list of tokens or links.
Result<void> replace_file(const fsys::path& path, std::string_view bytes) {
  const fsys::path tmp =
      path.parent_path() / ("." + path.filename().native() + "." + std::to_string(::getpid()) + ".tmp");
  if (auto failed = replace_private(path, tmp, bytes))
    return Error::from_errno("writing " + path.native(), failed->os_error);
  return {};
}

template <class T>
Result<void> write_pretty(const fsys::path& path, const T& value) {
  return replace_file(path, json::to_text(value, json::Layout::pretty));
}

// The two lists of the peers: the data dir made first, a line feed after the text.
template <class T>
Result<void> save_list(const fsys::path& data_dir, std::string_view file, const std::vector<T>& list) {
  if (auto r = sys::create_private_dirs(data_dir); !r.ok())
    return Error::from_errno("creating " + data_dir.native(), r.error().os_error());
  return replace_file(data_dir / file, json::to_text(list, json::Layout::pretty) + '\n');
}

template <class T>
std::vector<T> load_list(const fsys::path& data_dir, std::string_view file) {
  const fsys::path path = data_dir / file;
  auto list = read_or<std::vector<T>>(path, [&](const std::string& error) {
    log::warn(kTarget, "store is unreadable; starting empty", {log::kv("error", error), log::kv("file", file)});
  });
  return list ? std::move(*list) : std::vector<T>{};
}

}  // namespace

protocol::collab::CollabSettings load_settings(const fsys::path& data_dir) {
  auto s = read_or<protocol::collab::CollabSettings>(data_dir / "collab.json", [](const std::string&) {});
  return s ? *s : protocol::collab::builtin_settings();
}

Result<void> save_settings(const fsys::path& data_dir, const protocol::collab::CollabSettings& s) {
  return write_pretty(data_dir / "collab.json", s);
}

Grants load_grants(const fsys::path& data_dir) {
  auto grants = read_or<Grants>(data_dir / "collab_grants.json", [](const std::string& error) {
    log::warn(kTarget, "collab_grants.json is unreadable; starting with no read grants", {log::kv("error", error)});
  });
  return grants ? std::move(*grants) : Grants{};
}

void save_grants(const fsys::path& data_dir, const Grants& grants) {
  if (auto r = write_pretty(data_dir / "collab_grants.json", grants); !r.ok()) {
    auto error = r.error().to_string();
    log::warn(kTarget, "writing collab_grants.json failed; read grants won't survive a restart",
              {log::kv("error", error)});
  }
}

std::vector<IssuedToken> load_tokens(const fsys::path& data_dir) {
  return load_list<IssuedToken>(data_dir, "collab_tokens.json");
}

std::vector<StoredLink> load_links(const fsys::path& data_dir) {
  auto links = load_list<StoredLink>(data_dir, "collab_links.json");
  std::size_t unscoped = 0;
  for (const auto& l : links) unscoped += l.token ? 0 : 1;
  if (unscoped > 0)
    log::warn(kTarget,
              "collaboration link(s) still dial with a full pairing string; re-link them from Options → Agents → "
              "Collaboration",
              {log::kv("links", unscoped)});
  return links;
}

Result<void> save_tokens(const fsys::path& data_dir, const std::vector<IssuedToken>& tokens) {
  return save_list(data_dir, "collab_tokens.json", tokens);
}

Result<void> save_links(const fsys::path& data_dir, const std::vector<StoredLink>& links) {
  return save_list(data_dir, "collab_links.json", links);
}

std::vector<protocol::collab::CollabLink> listed_links(const std::vector<StoredLink>& links,
                                                       const std::map<std::string, bool>& reachable) {
  std::vector<protocol::collab::CollabLink> out;
  out.reserve(links.size());
  for (const auto& l : links) {
    auto mark = reachable.find(l.machine);
    out.push_back({l.machine, l.machine_name, mark != reachable.end() && mark->second, l.token.has_value()});
  }
  return out;
}

namespace dispatch {

StoreFile load(const fsys::path& data_dir) {
  auto store = read_or<StoreFile>(data_dir / "collab_dispatches.json", [](const std::string& error) {
    log::warn(kTarget, "collab_dispatches.json is unreadable; starting with no dispatch records",
              {log::kv("error", error)});
  });
  return store ? std::move(*store) : StoreFile{};
}

Result<void> save(const fsys::path& data_dir, StoreFile& store, std::uint64_t now_ms) {
  std::erase_if(store.requests, [&](const auto& kv) {
    return kv.second.at_ms <= now_ms && now_ms - kv.second.at_ms >= kRecordLifetimeMs;
  });
  auto r = write_pretty(data_dir / "collab_dispatches.json", store);
  if (!r.ok()) return Error(r.error()).context("recording the dispatch failed");
  return r;
}

}  // namespace dispatch

}  // namespace qz::core::settings::collab
