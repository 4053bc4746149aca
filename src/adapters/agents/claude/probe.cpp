// The catalog probe: a short-lived child that tells which models and default efforts Claude Code offers
// in a folder, kept in the options' probe cache.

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

std::vector<CatalogModel> rows_of(const ModelCatalog& c) {
  std::vector<CatalogModel> rows;
  for (const auto& m : c.models) rows.push_back({m.value, m.label, m.efforts, std::nullopt, m.default_effort});
  return rows;
}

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
      log::warn(kTarget,
                "claude: catalog probe could not read `" + value + "`'s default effort: " + r.error().to_string());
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
  if (opts.probe_cache) opts.probe_cache->store(cwd, catalog);
  co_await shutdown_handle(*h, opts.timings.shutdown_grace);
  co_return catalog;
}

void fill_from_probe(const Options& opts, const SharedPtr& sh, const SessionSpec& spec) {
  if (spec.claude_config_dir && !spec.claude_config_dir->empty()) return;
  const std::shared_ptr<ProbeCache>& cache = opts.probe_cache;
  if (!cache) return;
  if (auto stored = cache->find(spec.cwd)) {
    sh->models.merge_probed(rows_of(*stored));
    return;
  }
  if (!opts.background_probe) return;
  if (!cache->begin_probe(spec.cwd)) return;
  std::weak_ptr<Shared> weak = sh;
  // A task of the cache's, holding it weakly: the cache's end ends the probe.
  std::weak_ptr<ProbeCache> weak_cache = cache;
  Options probe_opts = opts;
  probe_opts.probe_cache.reset();
  auto probing = cache->probes().spawn(
      sh->ex, [probe_opts, env = spec.env, cwd = spec.cwd, weak, weak_cache]() -> rt::awaitable<void> {
        auto r = co_await rt::with_timeout(probe_opts.timings.background_probe, run_probe(probe_opts, env, cwd));
        auto cache = weak_cache.lock();
        if (cache) cache->end_probe(cwd);
        if (r.ok() && r->ok() && cache) cache->store(cwd, **r);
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
  if (!probing) cache->end_probe(spec.cwd);  // refused: the cache is going
}

}  // namespace qz::adapters::agents::claude::adapter
