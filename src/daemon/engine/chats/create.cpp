// Session creation.

#include "daemon/engine/chats/sessions.hpp"

#include <fmt/format.h>

#include "adapters/family.hpp"
#include "core/paths.hpp"
#include "core/worktree/setup.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/chats/unborn_token.hpp"
#include "daemon/engine/worktrees/hold.hpp"
#include "daemon/engine/worktrees/port_blocks.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/engine/worktrees/teardown.hpp"
#include "daemon/switches.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

namespace {

// Frees a reserved id when creation ends, whatever way it ends.
class IdReservation {
 public:
  IdReservation(SessionTable& t, std::string id) : t_(&t), id_(std::move(id)) {}
  IdReservation(const IdReservation&) = delete;
  IdReservation& operator=(const IdReservation&) = delete;
  ~IdReservation() { t_->release(id_); }

 private:
  SessionTable* t_;
  std::string id_;
};

}  // namespace

void Chats::record_process(const std::string& session_id, const adapters::Handle& handle) {
  auto child = handle.child_process();
  if (!child) return;
  std::string program = child->argv.empty() ? std::string() : child->argv.front();
  std::vector<std::string> args;
  if (child->argv.size() > 1) args.assign(child->argv.begin() + 1, child->argv.end());
  auto started = static_cast<std::int64_t>(core::now_ms() / 1000);
  auto r = db_->record_process(session_id, static_cast<std::int32_t>(child->pid), static_cast<std::int32_t>(child->pgid),
                              sys::hash_argv(program, args), started);
  if (!r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kSessions, "record_process failed", {log::kv("session", session_id), log::kv("error", error)});
  }
}

void Chats::persist_harness_session_id(const std::string& session_id, const adapters::Adapter& adapter,
                                        const adapters::Handle& handle) {
  auto hid = adapter.harness_session_id(handle);
  if (!hid) return;
  if (auto r = db_->set_harness_session_id(session_id, *hid); !r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kSessions,
              "persisting harness_session_id failed; this session will not be resumable after a daemon restart",
              {log::kv("session", session_id), log::kv("error", error)});
  }
}

Result<void> Chats::install_session(SessionMeta meta, std::shared_ptr<core::eventlog::EventLog> log, LiveAdapter live,
                                     checkouts::SessionWork work, std::optional<std::string> last_agent_message) {
  const std::string id = meta.id;
  record_process(id, *live.handle);
  if (auto r = db_->upsert_session(meta); !r.ok()) return adapter_err(r.error());
  persist_harness_session_id(id, *live.adapter, *live.handle);
  workspaces_->seed(meta.host_id, meta.workspace_path);
  auto session = std::make_shared<DaemonSession>(std::move(meta), std::move(log), std::move(work));
  session->know_agent_message(std::move(last_agent_message));
  session->last_event_ms.store(core::now_ms());
  session->with_live([&](std::optional<LiveAdapter>& l) { l = live; });
  {
    sessions_->put(id, session);
  }
  subs_->bump_list_version();
  auto hub = hub_;
  // The live adapter moves into the pump: the reaper counts the handle's holders.
  session->tasks.spawn(ex_, [hub, id, session, live]() mutable { return hub->pump(id, session, std::move(live)); });
  return ok();
}

rt::awaitable<void> Chats::discard_unborn(std::string session_id, LiveAdapter live) {
  auto shut = live.adapter->shutdown(live.handle);
  auto shut_r = co_await std::move(shut);
  if (!shut_r.ok()) {
    auto msg = "adapter shutdown after a failed create: " + shut_r.error().to_string();
    log::warn(targets::kSessions, msg, {log::kv("session", session_id)});
  }
  auto stop = live.stop_own();
  auto stop_r = co_await std::move(stop);
  if (!stop_r.ok()) {
    auto msg = "adapter stop after a failed create: " + stop_r.error().to_string();
    log::warn(targets::kSessions, msg, {log::kv("session", session_id)});
  }
  auto database = db_;
  auto remove = [database, session_id] { remove_process_row(*database, session_id); };
  auto removed = rt::spawn_blocking(std::move(remove));
  co_await std::move(removed);
}

rt::awaitable<Result<SessionMeta>> Chats::create_session(CreateSessionParams p) {
  // A worktree made for a chat that then failed is undone before the answer and under the gate, so no
  // archive or delete of the same branch overlaps the undo.
  // What it makes before the chat has a row is written down first: a start after a kill undoes it.
  auto gate = co_await worktrees_->gate().read();
  auto fresh = std::make_shared<std::optional<CreatedWorktree>>();
  auto record = std::make_shared<provisional::Creation>(data_dir_);
  auto creating = create_session_under_gate(std::move(p), fresh, record);
  auto made = co_await std::move(creating);
  if (*fresh) {
    auto undoing = std::move(**fresh).undo();
    co_await std::move(undoing);
  }
  auto settling = rt::spawn_blocking([record] { record->settle(); });
  co_await std::move(settling);
  co_return made;
}

rt::awaitable<Result<SessionMeta>> Chats::create_session_under_gate(
    CreateSessionParams p, std::shared_ptr<std::optional<CreatedWorktree>> fresh_slot,
    std::shared_ptr<provisional::Creation> record) {
  auto self = shared_from_this();

  // Harness, and what its family refuses while terminals are off.
  const adapters::Family* family = adapters::family::named(p.harness);
  if (family == nullptr) {
    std::string names;
    for (const auto& f : adapters::family::all())
      for (std::string_view name : f->names()) names.append(names.empty() ? "" : ", ").append(name);
    co_return invalid_params("unsupported harness `" + p.harness + "` (expected one of: " + names + ")");
  }
  const protocol::ids::Harness harness = family->harness();
  if (auto refused = family->needs_terminal(p.agent_id); refused && pty::DISABLED.load())
    co_return invalid_params(*refused);

  // Working folder: the canonical path of an existing directory.
  std::string expanded = expand_tilde(p.workspace_path);
  auto canon = [expanded]() -> std::optional<std::string> {
    std::error_code ec;
    // A text holding a NUL byte names a shorter path to the system: it names no folder.
    if (sys::has_nul(expanded) || !fs::is_directory(expanded, ec)) return std::nullopt;
    fs::path c = fs::canonical(expanded, ec);
    return text::lossy_utf8(ec ? expanded : c.native());
  };
  auto resolving = rt::spawn_blocking(std::move(canon));
  std::optional<std::string> folder = co_await std::move(resolving);
  if (!folder) co_return invalid_params("workspace_path `" + expanded + "` is not a directory");

  // The worktree the harness will work in; the chat's row keeps the repository folder.
  std::string cwd = *folder;
  std::optional<std::string> worktree_dir;
  std::optional<std::string> repo_root;
  std::optional<CreatedWorktree>& fresh = *fresh_slot;
  std::optional<worktrees::Prepared> prepared;
  if (p.worktree) {
    auto preparing = worktrees_->prepare_chat_worktree(*folder, *p.worktree, record, fresh_slot);
    auto tree = co_await std::move(preparing);
    if (!tree.ok()) co_return std::move(tree).error();
    prepared = std::move(tree->prepared);
    worktree_dir = std::move(tree->path);
    repo_root = std::move(tree->repo_root);
    cwd = *worktree_dir;
  }

  std::optional<std::string> agent = family->session_agent(p.agent_id);

  // The account the chat runs on, by the harness's account store; its refusal is the answer. Without a
  // named account the chat runs on the harness's default and records none.
  std::optional<std::string> account;
  if (auto key = family->launch(agent).account_agent; key && p.account) {
    auto accounts = ports_.accounts;
    auto resolve = [accounts, key = *key, name = *p.account] { return accounts->resolve_account(key, name); };
    auto resolving = rt::spawn_blocking(std::move(resolve));
    auto resolved = co_await std::move(resolving);
    if (!resolved.ok()) co_return invalid_params(resolved.error().message());
    account = std::move(*resolved);
  }

  // The id: checked and reserved in one step, then refused when a stored chat already has it.
  std::string id;
  if (p.session_id) {
    if (!is_session_id(*p.session_id))
      co_return invalid_params("session id `" + *p.session_id + "` is not of the form s-{uuid}");
    id = *p.session_id;
  } else {
    id = "s-" + text::uuid_v4();
  }
  if (!sessions_->reserve(id)) co_return invalid_params("session " + id + " already exists");
  IdReservation reservation(*sessions_, id);
  if (fresh) fresh->owned_by(id);
  {
    auto database = db_;
    auto lookup = [database, id] { return database->get_session(id); };
    auto looking = rt::spawn_blocking(std::move(lookup));
    auto stored = co_await std::move(looking);
    if (!stored.ok()) co_return adapter_err(stored.error());
    if (*stored) co_return invalid_params("session " + id + " already exists");
  }
  // The harness's start already writes into the chat's folder (its MCP configuration, owner-only): from here
  // the folder is this creation's, undone by a start after a kill while the chat has no row.
  const fs::path dir = session_dir(id);
  {
    auto noting = rt::spawn_blocking([record, id] { return record->note_session(id); });
    auto noted = co_await std::move(noting);
    if (!noted.ok()) co_return adapter_err(noted.error());
  }

  SessionMeta meta;
  meta.id = id;
  meta.host_id = "local";
  meta.workspace_path = *folder;
  meta.title = p.title.value_or("");
  meta.state = protocol::ids::SessionState::idle;
  meta.created_at_ms = core::now_ms();
  meta.last_activity_ms = core::now_ms();
  meta.last_prompt_ms = core::now_ms();
  meta.approval_mode = p.approval_mode == std::optional<std::string>("ask") ? std::string("ask")
                                                                            : protocol::session::default_approval_mode();
  meta.harness = harness;
  meta.agent = agent;
  meta.issue = p.issue;
  meta.parent = p.parent;
  if (p.worktree) meta.branch = p.worktree->branch;
  meta.account = account;

  UnbornChatToken token(ports_.collab, id);
  adapters::SessionSpec spec = session_spec(id, cwd, meta);
  spec.model = p.model;
  spec.effort = p.effort;
  spec.mode = p.mode;
  if (prepared) spec.env.insert(spec.env.end(), prepared->env.begin(), prepared->env.end());
  const std::string hname(protocol::ids::debug_name(harness));

  auto granting = adapter_for(spec.env, harness);
  auto grant = co_await std::move(granting);
  if (!grant.ok()) co_return internal(hname + " adapter construction failed: " + grant.error().to_string());
  auto starting = grant->adapter->start(spec);
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    // The caller gets the error as its answer; the log keeps the cause for whoever reads it later.
    auto cause = started.error().to_string();
    log::warn(targets::kSessions, "starting the harness failed",
              {log::kv("session", id), log::kv("harness", hname), log::kv("error", cause)});
    // What the start wrote for a chat that does not exist goes now, while the id is still reserved.
    auto removing = rt::spawn_blocking([dir] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    co_await std::move(removing);
    co_return internal(hname + " adapter start failed: " + cause);
  }
  LiveAdapter live{grant->adapter, std::move(*started), cwd, repo_root,
                   grant->lease};

  // Prompts wait for this setup; a hold dropped on a failure path below forgets it again.
  std::optional<worktrees::SetupHold> hold;
  if (prepared) {
    std::weak_ptr<Chats> weak = self;
    hold.emplace(worktrees_->hold_setup(id, [weak, id] {
      auto e = weak.lock();
      return e && e->get_daemon_session(id) != nullptr;
    }));
  }

  // From here a harness runs: every failure discards it and leaves no folder or row behind.
  auto make = [self, id, dir, meta, live]() -> Result<void> {
    auto log = core::eventlog::EventLog::open_inner(dir);
    if (!log.ok()) return adapter_err(log.error());
    return self->install_session(meta, *log, live, checkouts::SessionWork::for_folder(meta.workspace_path), std::nullopt);
  };
  auto making = rt::spawn_blocking(std::move(make));
  auto made = co_await std::move(making);
  if (!made.ok()) {
    auto discard = discard_unborn(id, live);
    co_await std::move(discard);
    auto database = db_;
    auto cleanup = [database, id, dir] {
      if (auto r = database->delete_session(id); !r.ok()) {
        auto error = r.error().to_string();
        log::warn(targets::kSessions, "removing the row of a chat that could not be made failed",
                  {log::kv("session", id), log::kv("error", error)});
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    };
    auto cleaning = rt::spawn_blocking(std::move(cleanup));
    co_await std::move(cleaning);
    co_return made.error();
  }

  token.keep();
  if (fresh) std::move(*fresh).keep();

  if (account) {
    // The chat exists and runs on the account already; a row without it only loses the failover.
    auto database = db_;
    auto store = [database, id, account] { return database->set_session_account(id, *account); };
    auto storing = rt::spawn_blocking(std::move(store));
    auto stored = co_await std::move(storing);
    if (!stored.ok()) {
      auto error = stored.error().to_string();
      log::warn(targets::kSessions, "persisting the chat's account failed",
                {log::kv("session", id), log::kv("error", error)});
    }
  }

  if (!p.parent) {
    auto database = db_;
    std::string ws = workspace_key("local", *folder);
    std::string choice = p.worktree ? "worktree" : "folder";
    auto remember = [database, ws, choice] { return database->set_workspace_worktree_choice(ws, choice); };
    auto remembering = rt::spawn_blocking(std::move(remember));
    auto r = co_await std::move(remembering);
    if (!r.ok()) {
      auto error = r.error().to_string();
      log::warn(targets::kSessions, "remembering the worktree choice failed",
                {log::kv("workspace", ws), log::kv("error", error)});
    }
  }
  if (hold && prepared) {
    SessionPtr session = get_daemon_session(id);
    std::weak_ptr<Chats> weak = self;
    worktrees::Publish publish = [weak, id, session](protocol::events::EventPayload payload) {
      auto e = weak.lock();
      if (!e || !session) return;
      rt::block_on(e->executor(), e->hub().on_event(id, session, std::move(payload)));
    };
    // The chat's own task; a chat already gone again gets no setup (its hold, dropped, forgets it).
    if (session)
      session->tasks.spawn(ex_, worktrees::run_setup(std::move(*hold), *folder, *worktree_dir, std::move(*prepared),
                                                     std::move(publish)));
  }
  co_return meta;
}

}  // namespace qz::engine
