#include "daemon/engine/engine.hpp"

#include <utility>

#include "daemon/engine/power/power.hpp"
#include "daemon/pty/persistent/manager.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace fs = std::filesystem;

namespace {

// The engine's own persistent terminals answer for a chat's terminals when no other port is given.
class ManagerTerminals final : public TerminalsPort {
 public:
  explicit ManagerTerminals(std::shared_ptr<::qz::pty::persistent::Manager> manager) : manager_(std::move(manager)) {}
  rt::awaitable<void> end_chat_terminals(std::string session_id) override {
    co_await manager_->end_chat(std::move(session_id));
  }

 private:
  const std::shared_ptr<::qz::pty::persistent::Manager> manager_;
};

Ports with_terminals(Ports ports, const std::shared_ptr<::qz::pty::persistent::Manager>& manager) {
  if (!ports.terminals) ports.terminals = std::make_shared<ManagerTerminals>(manager);
  return std::move(ports).completed();
}

// The keep-awake power over the settings, in the mode they store.
std::shared_ptr<power::Power> stored_power(std::shared_ptr<core::db::SettingStore> settings) {
  const auto mode = power::stored_mode(*settings);
  return std::make_shared<power::Power>(std::move(settings), mode);
}

}  // namespace

Engine::Engine(rt::Executor ex, fs::path data_dir, const Stores& stores, Ports ports, Options options)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      // Made before `ports` is moved into neighbours_.
      subs_(std::make_shared<::qz::subs::SubsRegistry>(
          ex_, ::qz::subs::SubsRegistry::initial_version(std::chrono::system_clock::now()), ports.notifications)),
      persistent_terminals_(std::make_shared<::qz::pty::persistent::Manager>(ex_)),
      neighbours_(with_terminals(std::move(ports), persistent_terminals_)),
      peers_(neighbours_.collab->link_tokens()),
      workspaces_(std::make_shared<Workspaces>(stores.workspaces, subs_, data_dir_ / "worktrees")),
      approvals_(std::make_shared<Approvals>(ex_, data_dir_, stores.sessions, subs_, table_)),
      worktrees_(std::make_shared<Worktrees>(ex_, data_dir_, stores.workspaces, stores.sessions, table_, workspaces_,
                                             neighbours_.terminals)),
      chats_(Chats::make(ex_, data_dir_, ChatStores{stores.sessions, stores.usage, stores.processes}, subs_,
                         neighbours_, table_, approvals_, workspaces_, worktrees_, file_search_,
                         options.wall_clock_ms)),
      limits_(std::make_shared<Limits>(ex_, stores.sessions, stores.usage, stores.settings, neighbours_.accounts,
                                       chats_, std::move(options.wall_clock_ms), std::move(options.limit_prompt))),
      reviews_(std::make_shared<Reviews>(stores.reviews, neighbours_, chats_, worktrees_)),
      // A missing row, a failed read or an unknown word all mean the default mode, silently.
      keep_awake_(
          std::make_shared<KeepAwake>(ex_, table_, worktrees_->setup_counter(), stored_power(stores.settings))) {}

Result<std::shared_ptr<Engine>> Engine::create(rt::Executor ex, fs::path data_dir, Stores stores, Ports ports,
                                               Options options) {
  if (!ports.notifications) return Error("the engine needs a notification writer");
  if (auto made = sys::create_private_dirs(data_dir / "worktrees"); !made.ok())
    return std::move(made).context("creating worktrees root " + (data_dir / "worktrees").string()).error();
  auto engine =
      std::make_shared<Engine>(std::move(ex), std::move(data_dir), stores, std::move(ports), std::move(options));
  // A hidden workspace's chats count as put away: their worktrees go back in the background.
  std::weak_ptr<Worktrees> worktrees = engine->worktrees_;
  engine->workspaces_->on_hidden([worktrees](const std::string& key) {
    if (auto w = worktrees.lock()) w->release_put_away_project(key);
  });
  // The hub tells the observers given, then the limits, about every chat's events.
  for (const auto& observer : engine->neighbours_.observers) engine->chats_->hub().observe(observer);
  engine->chats_->hub().observe(engine->limits_);
  return engine;
}

Result<void> Engine::load() {
  // The daemon answers before the summaries of chats that had none are on disk.
  QZ_TRY_VOID(chats_->table().rehydrate(ChatTable::NewSummaries::after_return));
  worktrees_->sweep_provisional();
  return ok();
}

void Engine::start() {
  limits_->start();
  chats_->start_reaper();
  worktrees_->start_put_away_sweep();
  keep_awake_->start();
}

rt::awaitable<void> Engine::shutdown() {
  // No shell outlives the daemon.
  auto terminals = persistent_terminals_->shutdown();
  co_await std::move(terminals);
  // The loops first: nothing starts a continue, a failover or a release once the harnesses go.
  auto limits = limits_->stop();
  co_await std::move(limits);
  auto power = keep_awake_->stop();
  co_await std::move(power);
  auto reaper = chats_->stop_reaper();
  co_await std::move(reaper);
  auto put_away = worktrees_->stop();
  co_await std::move(put_away);
  auto chats = chats_->shutdown();
  co_await std::move(chats);
}

}  // namespace qz::engine
