// The worktrees service's state, the checkout a chat works in, and the worktree of a chat being made.

#include "daemon/engine/worktrees/worktrees.hpp"

#include "core/worktree/setup.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/engine/worktrees/teardown.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

namespace {

// Lets code that knows only SetupWaits wait for or forget a chat's setup. It shares ownership of
// the store, so it may outlive the Worktrees that handed it out.
class StoreSetups final : public SetupWaits {
 public:
  explicit StoreSetups(std::shared_ptr<::qz::worktrees::WorktreeStore> store) : store_(std::move(store)) {}
  rt::awaitable<Result<void>> wait(std::string session_id) override {
    auto waiting = ::qz::worktrees::before_prompt(store_, std::move(session_id));
    auto r = co_await std::move(waiting);
    co_return r;
  }
  void forget(const std::string& session_id) override { store_->forget_setup(session_id); }

 private:
  std::shared_ptr<::qz::worktrees::WorktreeStore> store_;
};

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list. root_
// reads data_dir_, and store_ reads root_ and db_, so those must stay declared first. The
// parameters are moved from by then, which is why the members are read.
Worktrees::Worktrees(rt::Executor ex, fs::path data_dir, std::shared_ptr<core::db::WorkspaceStore> db,
                     std::shared_ptr<core::db::SessionStore> stored_chats, std::shared_ptr<SessionTable> table,
                     std::shared_ptr<Workspaces> workspaces, std::shared_ptr<TerminalsPort> terminals)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      stored_chats_(std::move(stored_chats)),
      table_(std::move(table)),
      workspaces_(std::move(workspaces)),
      terminals_(std::move(terminals)),
      root_(data_dir_ / "worktrees"),
      store_(std::make_shared<::qz::worktrees::WorktreeStore>(root_, db_)),
      setups_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

std::shared_ptr<SetupWaits> Worktrees::setup_waits() const { return std::make_shared<StoreSetups>(store_); }

// Raises the count and returns the counter itself; the caller must pass it to a SetupDone, which
// lowers it again. Two setups at once take it from 0 to 2, and it is back at 0 when both guards
// are gone.
SetupCounter Worktrees::setup_running() {
  setups_->fetch_add(1);
  return setups_;
}

// Without a branch the chat works in its own folder and no repository root is given. With one, it
// gets the branch's worktree, made again if it is no longer listed. This may run git, so it
// blocks.
Result<CheckoutDirs> Worktrees::session_checkout(const SessionMeta& meta) {
  const std::string expanded = expand_tilde(meta.workspace_path);
  std::error_code ec;
  // With the error code overload a path that cannot be examined counts as no directory instead of
  // throwing.
  if (!fs::is_directory(expanded, ec))
    return invalid_params("workspace_path `" + meta.workspace_path + "` is not a directory");
  if (!meta.branch) return CheckoutDirs{expanded, std::nullopt};

  // The key comes from the path as the chat stores it, while git below gets the expanded one.
  const std::string workspace = workspace_key("local", meta.workspace_path);
  auto made = store_->create_or_reuse(expanded, workspace, *meta.branch, std::nullopt);
  if (!made.ok())
    return internal("worktree reuse for branch '" + *meta.branch + "' failed: " + made.error().to_string());
  auto& [info, fresh] = *made;
  // Made just now for a chat that already exists: it is the chat's for good, whatever the caller does next.
  if (fresh) store_->keep(std::move(*fresh));
  return CheckoutDirs{info.path.string(), info.repo_root.string()};
}

// Loads the setup file, makes or reuses the worktree, then prepares it, with the blocking steps on
// the blocking pool. The caller owns fresh_slot and must pass it empty: it receives the guard of a
// new worktree, and a slot already filled would make a reused worktree count as created.
rt::awaitable<Result<ChatWorktree>> Worktrees::prepare_chat_worktree(
    std::string folder, WorktreeRequest request, std::shared_ptr<provisional::Creation> record,
    std::shared_ptr<std::optional<CreatedWorktree>> fresh_slot) {
  // Keeps the service alive across the waits; the object must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  std::optional<CreatedWorktree>& fresh = *fresh_slot;
  auto w = std::make_shared<WorktreeRequest>(std::move(request));
  auto repo = std::make_shared<std::string>(std::move(folder));
  auto loading = rt::spawn_blocking([repo] { return core::worktree_setup::load(*repo); });
  auto setup = co_await std::move(loading);
  if (!setup.ok()) co_return invalid_params(setup.error().to_string());
  // Checked before anything is made, so a refused shell leaves no worktree to undo.
  if (*setup && (*setup)->setup) {
    if (auto shell = require_shell(); !shell.ok()) co_return shell.error();
  }
  auto making_tree = rt::spawn_blocking(
      [self, repo, w,
       record]() -> Result<std::pair<::qz::worktrees::WorktreeInfo, std::optional<::qz::worktrees::FreshWorktree>>> {
        // Noted before the creation; if the note fails, the step ends with nothing created.
        QZ_TRY_VOID(record->note_worktree(self->store_->manager(), *repo, w->branch, w->base_ref));
        return self->store_->create_or_reuse(*repo, ::qz::worktrees::workspace_id(*repo), w->branch, w->base_ref);
      });
  auto tree = co_await std::move(making_tree);
  if (!tree.ok())
    co_return internal("worktree create/reuse for branch '" + w->branch + "' failed: " + tree.error().to_string());
  auto info = std::make_shared<::qz::worktrees::WorktreeInfo>(tree->first);
  // Put in the caller's slot at once, so the guard is there to undo the worktree if a later step
  // fails. The chat's id is not known here; owned_by can supply it.
  if (tree->second) fresh.emplace(std::move(*tree->second), std::nullopt, self);
  const bool created = fresh.has_value();
  auto preparing = rt::spawn_blocking([self, repo, info, created] {
    return sessions::prepare_worktree(*self->db_, self->port_block_mutex_, *repo, info->path, created,
                                      [](const fs::path& r) -> Result<std::uint32_t> {
                                        QZ_TRY(auto loaded, core::worktree_setup::load(r));
                                        // A folder without a setup file asks for 0 ports.
                                        return loaded ? std::uint32_t{loaded->ports} : 0U;
                                      });
  });
  auto ready = co_await std::move(preparing);
  if (!ready.ok())
    co_return internal("worktree setup for branch '" + w->branch + "' failed: " + ready.error().to_string());
  co_return ChatWorktree{text::lossy_utf8(info->path.native()), text::lossy_utf8(info->repo_root.native()),
                         ::qz::worktrees::Prepared{ready->env, *setup, ready->port_base, created}};
}

::qz::worktrees::SetupHold Worktrees::hold_setup(const std::string& session_id, ::qz::worktrees::ChatExists exists) {
  // The receiver is dropped on return; waiters subscribe later through the stored sender. The
  // entry is added before the hold is handed out, so a wait begun after that finds it.
  auto [tx, rx] = rt::Watch<::qz::worktrees::SetupStatus>::channel({});
  store_->add_setup(session_id, std::move(tx));
  return ::qz::worktrees::SetupHold(session_id, store_, std::move(exists));
}

Result<std::uint16_t> Worktrees::reserve_port_block(const fs::path& worktree, std::uint32_t n,
                                                    const sessions::BusyPorts& busy) {
  // Uses the same mutex as prepare_chat_worktree, so both ways of reserving ports share one lock.
  return sessions::reserve_port_block(*db_, port_block_mutex_, worktree, n, busy);
}

void Worktrees::sweep_provisional() { provisional::sweep(*this, *stored_chats_); }

rt::awaitable<void> Worktrees::stop() {
  // Covers the put-away tasks only; running setups are not waited for here.
  auto stopping = put_away_tasks_.stop();
  co_await std::move(stopping);
}

}  // namespace qz::engine
