/*
 * Finds out which models a harness offers in a folder by probing it and keeping the answer.
 * `target` turns a request into a probe target, whose key indexes both the kept table and the
 * table of running probes. `catalog` picks a kept answer, then has `start` launch or join a probe;
 * the probe's task stores its catalog, leaves the running table and wakes the waiters, in that
 * order. The kept table is read from disk on first use and written back by `store` and `forget`. A
 * generation counter links those two, so an answer begun before a forget is not kept.
 */
#include "daemon/harness/models/catalogs.hpp"

#include <stdlib.h>

#include <boost/asio/this_coro.hpp>

#include <tuple>

#include "adapters/agents/def.hpp"
#include "adapters/family.hpp"
#include "adapters/harness.hpp"
#include "daemon/harness/registry/resolve.hpp"
#include "daemon/harness/auth/store.hpp"
#include "daemon/harness/jobs/job.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/user.hpp"

namespace qz::harness_models {

namespace fsys = std::filesystem;
using protocol::ids::Harness;

namespace {

constexpr std::string_view kTarget = "qz::harness_models";

// Component-wise equal folders give equal keys: no doubled or trailing separator, no "." part.
fsys::path normal(const fsys::path& p) {
  fsys::path n = p.lexically_normal();
  // A trailing separator survives lexically_normal: "/src/app/" has no filename, so its parent
  // "/src/app" is taken. The root "/" has no relative path and stays as it is.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// The family a resolved wire name means: "claude" is Claude Code.
std::optional<Harness> family_of(std::string_view wire) {
  if (wire == "claude") return Harness::claude_code;
  auto h = protocol::ids::harness_from_str(wire);
  if (!h.ok()) return std::nullopt;
  return h.value();
}

std::string name_of(const CatalogKey& k) { return k.agent ? *k.agent : k.wire; }

// The contexts, then the innermost message, joined by ": ".
std::string error_text(const Error& e) { return e.to_string(); }

}  // namespace

// Orders by wire name, then agent (no agent sorts before any), then folder. Both folders are
// normalised at each comparison, so "/src//app" and "/src/app/" find the same map entry while the
// stored key keeps its own spelling. Links are not followed here; `target` does that beforehand.
bool CatalogKey::operator<(const CatalogKey& o) const {
  if (wire != o.wire) return wire < o.wire;
  if (agent != o.agent) return agent < o.agent;
  return normal(workspace).compare(normal(o.workspace)) < 0;
}

std::optional<fsys::path> home() {
  const char* h = ::getenv("HOME");
  if (h == nullptr) return std::nullopt;
  std::error_code ec;
  auto canonical = fsys::canonical(h, ec);
  return ec ? fsys::path(h) : canonical;
}

std::variant<ProbeTarget, std::string> target(std::string_view id, const std::optional<std::string>& workspace,
                                              const fsys::path& data_dir) {
  auto resolved = agent_registry::resolve(id);
  if (!resolved.ok()) return resolved.error().message();
  const Harness family = resolved.value().harness;
  ProbeTarget t;
  t.harness = family;
  t.wire = adapters::family::of(family).catalog_name();
  t.agent = adapters::harness::session_agent(family, resolved.value().agent);

  std::error_code ec;
  if (!workspace) {
    auto h = home();
    // With an error code is_directory answers false instead of throwing, so a HOME that is missing
    // or unreadable leads to the temporary directory.
    if (h && fsys::is_directory(*h, ec)) t.workspace = *h;
    else t.workspace = fsys::temp_directory_path(ec);
  } else {
    const fsys::path expanded = sys::expand_tilde(*workspace);
    if (!fsys::is_directory(expanded, ec)) return "workspace_path `" + expanded.native() + "` is not a directory";
    auto canonical = fsys::canonical(expanded, ec);
    // The canonical path makes a folder reached through a symbolic link share the key, and so the
    // probe and kept entry, of the real one.
    t.workspace = ec ? expanded : canonical;
  }

  // ACP credentials are looked up by agent, and only for an agent of the table with a registry
  // entry; any other ACP agent is probed with an empty list. The other families look them up by
  // family name.
  if (family == Harness::acp) {
    if (t.agent)
      if (const auto* def = adapters::agents::find(*t.agent); def != nullptr && def->registry() != nullptr)
        t.env = harness_auth::extra_env_for(data_dir, *t.agent);
  } else {
    t.env = harness_auth::extra_env_for(data_dir, family == Harness::claude_code ? "claude" : t.wire);
  }
  return t;
}

Catalogs::Catalogs(rt::TaskGroup& probes, Probe probe, std::function<fsys::path()> data_dir, Limits limits,
                   WallClock clock)
    : probes_(probes),
      probe_(std::move(probe)),
      data_dir_(std::move(data_dir)),
      limits_(limits),
      clock_(std::move(clock)) {}

void Catalogs::load_once() {
  if (loaded_) return;
  // Set before the read, so the file is read at most once per object even if loading throws.
  loaded_ = true;
  auto entries =
      core::settings::model_catalogs::load(data_dir_(), [](std::string_view text) -> std::optional<std::string> {
        auto h = family_of(text);
        if (!h) return std::nullopt;
        return adapters::family::of(*h).catalog_name();
      });
  for (auto& e : entries) {
    // The key copies its fields out of the entry before the next statement moves the entry away.
    // Loaded entries with equal keys collapse into one, the later replacing the earlier.
    CatalogKey key{e.wire, e.agent, fsys::path(e.workspace)};
    kept_.insert_or_assign(std::move(key), std::move(e));
  }
}

void Catalogs::save() {
  std::vector<Entry> all;
  all.reserve(kept_.size());
  for (const auto& [k, e] : kept_) all.push_back(e);
  core::settings::model_catalogs::save(data_dir_(), all);
}

std::vector<Entry> Catalogs::kept() {
  std::lock_guard l(kept_m_);
  load_once();
  std::vector<Entry> all;
  for (const auto& [k, e] : kept_) all.push_back(e);
  return all;
}

void Catalogs::store(const CatalogKey& key, const ModelCatalog& catalog, std::uint64_t generation) {
  std::lock_guard l(kept_m_);
  // Compared under the lock: a forget that ran since the probe started wins.
  if (generation_.load() != generation) return;
  load_once();
  Entry e;
  e.wire = key.wire;
  e.agent = key.agent;
  e.workspace = key.workspace.native();
  e.catalog = catalog;
  // This time decides both which entry is evicted and which one `catalog` falls back to.
  e.probed_at_ms = shell_job::epoch_ms(clock_());
  kept_.insert_or_assign(key, std::move(e));
  // The oldest entry of another folder than the home folder goes first; the home folder's stay.
  const auto h = home();
  while (kept_.size() > limits_.kept) {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (h && normal(it->first.workspace) == normal(*h)) continue;
      // Entries of equal age leave the first in key order chosen, as only a strictly older one
      // replaces it.
      if (oldest == kept_.end() || it->second.probed_at_ms < oldest->second.probed_at_ms) oldest = it;
    }
    // Only home folder entries are left, so the table may stay above its limit; erasing the end
    // iterator would be undefined. With a limit of 200 and 200 home entries, a new entry for
    // another folder is the only candidate and is dropped at once.
    if (oldest == kept_.end()) break;
    kept_.erase(oldest);
  }
  save();
}

// Returns a receiver for the one probe running for this key. Lookup and insertion happen under one
// lock, so two simultaneous requests cannot both start a probe.
Catalogs::Cell Catalogs::start(const rt::Executor& ex, const ProbeTarget& t) {
  std::lock_guard l(inflight_m_);
  const CatalogKey key = t.key();
  if (auto it = inflight_.find(key); it != inflight_.end()) return it->second;
  auto [tx, rx] = rt::Watch<Outcome>::channel(Outcome());
  inflight_.emplace(key, rx);
  // Taken before the probe runs, so a forget at any later moment makes `store` discard the result.
  const std::uint64_t generation = generation_.load();
  probes_.spawn(ex, [this, key, t, tx = std::move(tx), generation]() mutable -> rt::awaitable<void> {
    auto probing = probe_(t.harness, t.env, t.workspace, t.agent);
    auto limited = rt::with_timeout(limits_.probe, std::move(probing));
    auto done = co_await std::move(limited);
    std::variant<ModelCatalog, std::string> outcome;
    if (!done.ok())
      outcome = name_of(key) + " catalog probe timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.probe).count()) + "s";
    else if (!done.value().ok()) outcome = name_of(key) + " catalog probe failed: " + error_text(done.value().error());
    else outcome = done.value().value();
    // A failure is only logged and sent to the waiters; an earlier kept catalog stays in place.
    if (auto* failed = std::get_if<std::string>(&outcome)) log::debug(kTarget, "catalog probe failed: " + *failed);
    else store(key, std::get<ModelCatalog>(outcome), generation);
    {
      // Leaving the running table after storing means that a request which no longer finds the
      // probe can already find its catalog. Leaving it before sending means that a waiter who asks
      // again starts a new probe instead of joining a finished one.
      std::lock_guard lock(inflight_m_);
      inflight_.erase(key);
    }
    tx.send(Outcome(std::move(outcome)));
  });
  return rx;
}

// The id and folder are taken by value because a coroutine's parameters must outlive its
// suspensions.
rt::awaitable<CatalogAnswer> Catalogs::catalog(std::string id, std::optional<std::string> workspace, bool fresh) {
  auto resolved = target(id, workspace, data_dir_());
  if (auto* bad = std::get_if<std::string>(&resolved)) co_return CatalogError{-32602, *bad};
  const ProbeTarget t = std::get<ProbeTarget>(std::move(resolved));
  const CatalogKey key = t.key();

  std::optional<ModelCatalog> fallback;
  {
    std::lock_guard l(kept_m_);
    load_once();
    if (auto it = kept_.find(key); it != kept_.end()) {
      fallback = it->second.catalog;
    } else {
      // The home folder's catalog of the family and agent, else their newest one.
      const auto h = home();
      const Entry* chosen = nullptr;
      bool at_home = false;
      for (const auto& [k, e] : kept_) {
        // A catalog from another folder may stand in, but not one of another family or agent.
        if (k.wire != key.wire || k.agent != key.agent) continue;
        const bool home_entry = h && normal(k.workspace) == normal(*h);
        // The home entry wins whatever its age. With /a probed at 300, /b at 200 and home at 100,
        // home is chosen; without it, /a is.
        if (home_entry && !at_home) {
          chosen = &e;
          at_home = true;
        } else if (!at_home && (chosen == nullptr || e.probed_at_ms > chosen->probed_at_ms)) {
          chosen = &e;
        }
      }
      // Copied while the lock is held, since `chosen` points into the table. The lock ends before
      // the first co_await below.
      if (chosen != nullptr) fallback = chosen->catalog;
    }
  }

  auto ex = co_await boost::asio::this_coro::executor;
  // Started even when a kept catalog is returned on the next line: that is the background refresh.
  Cell cell = start(ex, t);
  if (fallback && !fresh) co_return *fallback;

  // Looks at the value before waiting, so a probe that has already answered is not missed. A
  // closed channel gives its last value, which may be empty. The cell is a parameter, not a
  // capture, because the closure is destroyed at the end of this statement while parameters live
  // in the coroutine's frame.
  auto waiting = [](Cell c) -> rt::awaitable<Outcome> {
    for (;;) {
      Outcome now = c.get();
      if (now) co_return now;
      const bool more = co_await c.changed();
      if (!more) co_return c.get();
    }
  }(cell);
  // Running out of time ends only this caller's wait; the probe belongs to the task group and goes
  // on. By default a 20 s probe fails a first request after 6 s, yet its catalog is kept for the
  // next one.
  auto limited = rt::with_timeout(limits_.wait, std::move(waiting));
  auto waited = co_await std::move(limited);
  std::string failure;
  if (!waited.ok())
    failure = name_of(key) + " catalog probe is taking longer than " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.wait).count()) +
              "s; retry shortly";
  else if (!waited.value()) failure = name_of(key) + " catalog probe ended without an answer";
  else if (auto* c = std::get_if<ModelCatalog>(&*waited.value())) co_return *c;
  else failure = std::get<std::string>(*waited.value());
  // Reached with a kept catalog only when `fresh` was asked for, so a failed or slow probe still
  // yields the older list.
  if (fallback) {
    log::debug(kTarget, "serving the kept catalog: " + failure);
    co_return *fallback;
  }
  co_return CatalogError{-32000, failure};
}

void Catalogs::refresh(const rt::Executor& ex, std::string_view id, const std::optional<std::string>& workspace) {
  auto resolved = target(id, workspace, data_dir_());
  if (auto* bad = std::get_if<std::string>(&resolved)) {
    log::debug(kTarget, "no catalog refresh for " + std::string(id) + ": " + *bad);
    return;
  }
  // The receiver is dropped; the probe's task stores the catalog without anyone listening.
  start(ex, std::get<ProbeTarget>(resolved));
}

void Catalogs::forget(std::string_view id) {
  // Raised before the erase: a `store` that came first has its entry erased below, and one that
  // comes later sees the new number and gives up. The counter is shared by all targets, so running
  // probes of other agents are not kept either, though their waiters still get the answer.
  generation_.fetch_add(1);
  std::optional<std::pair<std::string, std::optional<std::string>>> which;
  if (auto resolved = agent_registry::resolve(id); resolved.ok()) {
    const Harness family = resolved.value().harness;
    which.emplace(adapters::family::of(family).catalog_name(),
                  adapters::harness::session_agent(family, resolved.value().agent));
  }
  std::lock_guard l(kept_m_);
  // Without loading first, the save below would overwrite the file with a table that lacks the
  // entries to be preserved.
  load_once();
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (!which || (it->first.wire == which->first && it->first.agent == which->second)) it = kept_.erase(it);
    else ++it;
  }
  save();
}

void Catalogs::refresh_for(const rt::Executor& ex, const protocol::session::SessionMeta& chat) {
  refresh(ex, adapters::harness::agent_id(chat.harness, chat.agent), chat.workspace_path);
}

Catalogs::Probe Catalogs::family_probe() {
  return [](Harness h, EnvList env, fsys::path cwd, std::optional<std::string> agent) {
    return adapters::family::of(h).probe_catalog(std::move(env), std::move(cwd), std::move(agent));
  };
}

}  // namespace qz::harness_models
