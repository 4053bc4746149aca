// The catalog probe: a short-lived child that tells which models and default efforts Claude Code offers
// in a folder, cached for the daemon's life.

#include <map>
#include <mutex>
#include <set>

#include "adapters/agents/claude/shared.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;
namespace fs = std::filesystem;
using protocol::session::ModelCatalog;

namespace {

// Folders compare by their components: "a/b/" and "a//b" name one entry.
fs::path key_of(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();
}

struct Probed {
  std::mutex m;
  std::map<fs::path, ModelCatalog> map;
};
Probed& probed() {
  static Probed p;
  return p;
}

struct Probing {
  std::mutex m;
  std::set<fs::path> dirs;
};
Probing& probing() {
  static Probing p;
  return p;
}

std::vector<CatalogModel> rows_of(const ModelCatalog& c) {
  std::vector<CatalogModel> rows;
  for (const auto& m : c.models) rows.push_back({m.value, m.label, m.efforts, std::nullopt, m.default_effort});
  return rows;
}

}  // namespace

std::optional<ModelCatalog> probed_catalog(const fs::path& cwd) {
  std::lock_guard l(probed().m);
  auto i = probed().map.find(key_of(cwd));
  if (i == probed().map.end()) return std::nullopt;
  return i->second;
}

namespace {

// The probe child's catalog, with each model's default effort asked for where the catalog lacks it.
rt::awaitable<ModelCatalog> read_default_efforts(SharedPtr sh) {
  std::vector<std::string> ask;
  for (const auto& r : sh->models.rows)
    if (!r.efforts.empty() && !r.default_effort) ask.push_back(r.value);
  for (const auto& value : ask) {
    json::Value settings = json::Value::object();
    settings["model"] = value;
    json::Value req = json::Value::object();
    req["subtype"] = "apply_flag_settings";
    req["settings"] = std::move(settings);
    auto r = co_await send_control_request(sh, std::move(req));
    if (!r.ok()) {
      log::warn(kTarget, "claude: catalog probe could not read `" + value + "`'s default effort: " + r.error().to_string());
      continue;
    }
    auto applied = co_await read_applied(sh);
    if (!applied) continue;
    for (auto& row : sh->models.rows) {
      if (row.value != value) continue;
      row.default_effort = applied->effort;
      break;
    }
  }
  co_return sh->models.catalog();
}

}  // namespace

rt::awaitable<Result<ModelCatalog>> run_probe(Options opts, session_spec::EnvPairs env, fs::path cwd) {
  SessionSpec spec;
  spec.session_id = "s-" + uuid_v4();
  spec.cwd = cwd;
  spec.env = std::move(env);
  auto spawned = co_await spawn(opts, spec, SpawnMode::probe, std::nullopt);
  if (!spawned.ok()) co_return std::move(spawned).error().context("claude catalog probe");
  // The handle kills the probe's group if this task is dropped before the shutdown below.
  std::unique_ptr<ClaudeHandle> h = std::move(spawned).value();
  auto reading = on_chat(h->shared, read_default_efforts(h->shared));
  ModelCatalog catalog = co_await std::move(reading);
  {
    std::lock_guard l(probed().m);
    probed().map[key_of(cwd)] = catalog;
  }
  co_await shutdown_handle(*h, opts.timings.shutdown_grace);
  co_return catalog;
}

void fill_from_probe(const Options& opts, const SharedPtr& sh, const SessionSpec& spec) {
  if (spec.claude_config_dir && !spec.claude_config_dir->empty()) return;
  {
    std::lock_guard l(probed().m);
    auto i = probed().map.find(key_of(spec.cwd));
    if (i != probed().map.end()) {
      sh->models.merge_probed(rows_of(i->second));
      return;
    }
  }
  if (!opts.background_probe) return;
  {
    std::lock_guard l(probing().m);
    if (!probing().dirs.insert(key_of(spec.cwd)).second) return;
  }
  std::weak_ptr<Shared> weak = sh;
  rt::spawn(sh->ex, [opts, env = spec.env, cwd = spec.cwd, weak]() -> rt::awaitable<void> {
    auto r = co_await rt::with_timeout(opts.timings.background_probe, run_probe(opts, env, cwd));
    {
      std::lock_guard l(probing().m);
      probing().dirs.erase(key_of(cwd));
    }
    if (!r.ok()) {
      log::warn(kTarget, "claude: background catalog probe timed out");
      co_return;
    }
    auto result = std::move(r).value();
    if (!result.ok()) {
      log::warn(kTarget, "claude: background catalog probe failed: " + result.error().to_string());
      co_return;
    }
    auto sh = weak.lock();
    if (!sh) co_return;
    auto merge = on_chat_call(sh, [rows = rows_of(result.value())](const SharedPtr& chat) {
      chat->models.merge_probed(rows);
      if (!chat->commands.empty()) chat->emit(ev::SessionCommands{chat->commands});
    });
    co_await std::move(merge);
  });
}

}  // namespace qz::adapters::agents::claude::adapter
