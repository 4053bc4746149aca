// Making a new chat, as its steps: harness, folder, worktree, account, id, record, start, setup hold,
// install; then what follows a made chat (its account and worktree choice stored, its setup started).
// Until the install the chat exists only here: a failure takes back what the steps made, newest first.

#include "daemon/engine/chats/launch/params.hpp"

#include <fmt/format.h>

#include "adapters/family.hpp"
#include "core/paths.hpp"
#include "core/worktree/setup.hpp"
#include "daemon/harness/registry/resolve.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "daemon/engine/chats/launch/steps.hpp"
#include "daemon/engine/chats/launch/unborn_token.hpp"
#include "daemon/engine/worktrees/hold.hpp"
#include "daemon/engine/worktrees/port_blocks.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/engine/worktrees/teardown.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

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

// Takes back a chat whose harness started: the harness discarded, then what the start and the install
// wrote (the row, the folder).
rt::awaitable<void> Launcher::unmake(std::shared_ptr<Launcher> launcher, std::string id, fs::path dir,
                                     LiveAdapter live) {
  auto discard = launcher->discard_unborn(id, live);
  co_await std::move(discard);
  auto database = launcher->db_;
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
}

// One creation: what its steps settled so far. Its guards are released, newest first, when it ends: the
// setup hold (forgotten when never run), the harness's lease, the collaboration token (revoked unless
// kept), the reserved id.
struct Launcher::Creating {
  Creating(std::shared_ptr<Launcher> l, CreateSessionParams params, std::shared_ptr<std::optional<CreatedWorktree>> f,
           std::shared_ptr<provisional::Creation> r)
      : launcher(std::move(l)), p(std::move(params)), fresh(std::move(f)), record(std::move(r)) {}

  rt::awaitable<Result<void>> settle_harness();
  rt::awaitable<Result<void>> settle_folder();
  rt::awaitable<Result<void>> prepare_worktree();
  rt::awaitable<Result<void>> settle_account();
  rt::awaitable<Result<void>> claim_id();
  rt::awaitable<Result<void>> describe();
  rt::awaitable<Result<void>> start();
  rt::awaitable<Result<void>> hold_setup();
  rt::awaitable<Result<void>> install();
  // The chat is made: what it owes the rest is kept, what it chose is stored, its setup starts.
  rt::awaitable<void> complete();

  const std::shared_ptr<Launcher> launcher;
  CreateSessionParams p;
  // A worktree made for the chat, undone by create_session under the gate unless kept.
  const std::shared_ptr<std::optional<CreatedWorktree>> fresh;
  // What is about to be made before the chat has a row, for a start after a kill to undo.
  const std::shared_ptr<provisional::Creation> record;
  launch::UndoList undo;

  const adapters::Family* family = nullptr;
  protocol::ids::Harness harness{};
  std::string folder;  // the repository folder, which the chat's record keeps
  std::string cwd;     // where the harness works: the folder, or the worktree
  std::optional<std::string> worktree_dir;
  std::optional<std::string> repo_root;
  std::optional<worktrees::Prepared> prepared;
  std::optional<std::string> agent;
  std::optional<std::string> account;
  std::string id;
  fs::path dir;
  std::optional<IdReservation> reservation;
  SessionMeta meta;
  std::optional<UnbornChatToken> token;
  adapters::SessionSpec spec;
  std::string hname;
  std::optional<AdapterGrant> grant;
  std::optional<LiveAdapter> live;
  std::optional<worktrees::SetupHold> hold;
};

namespace {

constexpr launch::Step<Launcher::Creating> kCreation[] = {
    {"harness", &Launcher::Creating::settle_harness},
    {"folder", &Launcher::Creating::settle_folder},
    {"worktree", &Launcher::Creating::prepare_worktree},
    {"account", &Launcher::Creating::settle_account},
    {"id", &Launcher::Creating::claim_id},
    {"record", &Launcher::Creating::describe},
    {"start", &Launcher::Creating::start},
    {"setup hold", &Launcher::Creating::hold_setup},
    {"install", &Launcher::Creating::install},
};

}  // namespace

// Harness, and what its family refuses while terminals are off.
rt::awaitable<Result<void>> Launcher::Creating::settle_harness() {
  family = adapters::family::named(p.harness);
  if (family == nullptr) {
    std::string names;
    for (const auto& f : adapters::family::all())
      for (std::string_view name : f->names()) names.append(names.empty() ? "" : ", ").append(name);
    co_return invalid_params("unsupported harness `" + p.harness + "` (expected one of: " + names + ")");
  }
  harness = family->harness();
  if (auto refused = family->needs_terminal(p.agent_id); refused && pty::DISABLED.load())
    co_return invalid_params(*refused);
  co_return ok();
}

// Working folder: the canonical path of an existing directory.
rt::awaitable<Result<void>> Launcher::Creating::settle_folder() {
  std::string expanded = expand_tilde(p.workspace_path);
  auto canon = [expanded]() -> std::optional<std::string> {
    std::error_code ec;
    // A text holding a NUL byte names a shorter path to the system: it names no folder.
    if (sys::has_nul(expanded) || !fs::is_directory(expanded, ec)) return std::nullopt;
    fs::path c = fs::canonical(expanded, ec);
    return text::lossy_utf8(ec ? expanded : c.native());
  };
  auto resolving = rt::spawn_blocking(std::move(canon));
  std::optional<std::string> resolved = co_await std::move(resolving);
  if (!resolved) co_return invalid_params("workspace_path `" + expanded + "` is not a directory");
  folder = std::move(*resolved);
  cwd = folder;
  co_return ok();
}

// The worktree the harness will work in; the chat's row keeps the repository folder.
rt::awaitable<Result<void>> Launcher::Creating::prepare_worktree() {
  if (!p.worktree) co_return ok();
  auto preparing = launcher->worktrees_->prepare_chat_worktree(folder, *p.worktree, record, fresh);
  auto tree = co_await std::move(preparing);
  if (!tree.ok()) co_return std::move(tree).error();
  prepared = std::move(tree->prepared);
  worktree_dir = std::move(tree->path);
  repo_root = std::move(tree->repo_root);
  cwd = *worktree_dir;
  co_return ok();
}

// The agent, and the account the chat runs on by the harness's account store; its refusal is the answer.
// Without a named account the chat runs on the harness's default and records none.
rt::awaitable<Result<void>> Launcher::Creating::settle_account() {
  agent = family->session_agent(p.agent_id);
  if (auto key = family->launch(agent).account_agent; key && p.account) {
    auto accounts = launcher->ports_.accounts;
    auto resolve = [accounts, key = *key, name = *p.account] { return accounts->resolve_account(key, name); };
    auto resolving = rt::spawn_blocking(std::move(resolve));
    auto resolved = co_await std::move(resolving);
    if (!resolved.ok()) co_return invalid_params(resolved.error().message());
    account = std::move(*resolved);
  }
  co_return ok();
}

// The id: checked and reserved in one step, then refused when a stored chat already has it. The harness's
// start already writes into the chat's folder (its MCP configuration, owner-only): from here the folder is
// this creation's, undone by a start after a kill while the chat has no row.
rt::awaitable<Result<void>> Launcher::Creating::claim_id() {
  if (p.session_id) {
    if (!is_session_id(*p.session_id))
      co_return invalid_params("session id `" + *p.session_id + "` is not of the form s-{uuid}");
    id = *p.session_id;
  } else {
    id = "s-" + text::uuid_v4();
  }
  if (!launcher->table_->sessions().reserve(id)) co_return invalid_params("session " + id + " already exists");
  reservation.emplace(launcher->table_->sessions(), id);
  if (*fresh) (*fresh)->owned_by(id);
  {
    auto database = launcher->db_;
    auto lookup = [database, id = id] { return database->get_session(id); };
    auto looking = rt::spawn_blocking(std::move(lookup));
    auto stored = co_await std::move(looking);
    if (!stored.ok()) co_return adapter_err(stored.error());
    if (*stored) co_return invalid_params("session " + id + " already exists");
  }
  dir = launcher->table_->session_dir(id);
  auto noting = rt::spawn_blocking([record = record, id = id] { return record->note_session(id); });
  auto noted = co_await std::move(noting);
  if (!noted.ok()) co_return adapter_err(noted.error());
  co_return ok();
}

// The chat's record and the description its harness starts with.
rt::awaitable<Result<void>> Launcher::Creating::describe() {
  meta.id = id;
  meta.host_id = "local";
  meta.workspace_path = folder;
  meta.title = p.title.value_or("");
  meta.state = protocol::ids::SessionState::idle;
  meta.created_at_ms = core::now_ms();
  meta.last_activity_ms = core::now_ms();
  meta.last_prompt_ms = core::now_ms();
  meta.approval_mode = p.approval_mode == std::optional<std::string>("ask")
                           ? std::string("ask")
                           : protocol::session::default_approval_mode();
  meta.harness = harness;
  meta.agent = agent;
  meta.issue = p.issue;
  meta.parent = p.parent;
  if (p.worktree) meta.branch = p.worktree->branch;
  meta.account = account;

  token.emplace(launcher->ports_.collab, id);
  spec = launcher->session_spec(id, cwd, meta);
  spec.model = p.model;
  spec.effort = p.effort;
  spec.mode = p.mode;
  if (prepared) spec.env.insert(spec.env.end(), prepared->env.begin(), prepared->env.end());
  hname = std::string(protocol::ids::debug_name(harness));
  co_return ok();
}

// The harness starts. What a failed start wrote for a chat that does not exist goes at once, while the id
// is still reserved; from a started one on, a failure discards the harness and leaves no folder or row.
rt::awaitable<Result<void>> Launcher::Creating::start() {
  auto granting = launcher->adapter_for(spec.env, harness);
  auto granted = co_await std::move(granting);
  if (!granted.ok()) co_return internal(hname + " adapter construction failed: " + granted.error().to_string());
  grant = std::move(*granted);
  auto starting = grant->adapter->start(spec);
  auto started = co_await std::move(starting);
  if (!started.ok()) {
    // The caller gets the error as its answer; the log keeps the cause for whoever reads it later.
    auto cause = started.error().to_string();
    log::warn(targets::kSessions, "starting the harness failed",
              {log::kv("session", id), log::kv("harness", hname), log::kv("error", cause)});
    auto removing = launch::remove_dir(dir);
    co_await std::move(removing);
    co_return internal(hname + " adapter start failed: " + cause);
  }
  live = LiveAdapter{grant->adapter, std::move(*started), cwd, repo_root, grant->lease};
  undo.push("harness",
            [launcher = launcher, id = id, dir = dir, live = *live] { return unmake(launcher, id, dir, live); });
  co_return ok();
}

// Prompts wait for the worktree's setup; a hold dropped on a failure path forgets it again.
rt::awaitable<Result<void>> Launcher::Creating::hold_setup() {
  if (prepared) {
    std::weak_ptr<Launcher> weak = launcher;
    hold.emplace(launcher->worktrees_->hold_setup(id, [weak, id = id] {
      auto l = weak.lock();
      return l && l->table_->get_daemon_session(id) != nullptr;
    }));
  }
  co_return ok();
}

// The chat's log opened and the chat installed: it exists from here.
rt::awaitable<Result<void>> Launcher::Creating::install() {
  auto make = [launcher = launcher, dir = dir, meta = meta, live = *live]() -> Result<void> {
    auto log = core::eventlog::EventLog::open_inner(dir);
    if (!log.ok()) return adapter_err(log.error());
    return launcher->install_session(meta, *log, live, checkouts::SessionWork::for_folder(meta.workspace_path),
                                     std::nullopt);
  };
  auto making = rt::spawn_blocking(std::move(make));
  auto made = co_await std::move(making);
  co_return made;
}

rt::awaitable<void> Launcher::Creating::complete() {
  undo.keep();
  token->keep();
  if (*fresh) std::move(**fresh).keep();

  if (account) {
    // The chat exists and runs on the account already; a row without it only loses the failover.
    auto database = launcher->db_;
    auto store = [database, id = id, account = account] { return database->set_session_account(id, *account); };
    auto storing = rt::spawn_blocking(std::move(store));
    auto stored = co_await std::move(storing);
    if (!stored.ok()) {
      auto error = stored.error().to_string();
      log::warn(targets::kSessions, "persisting the chat's account failed",
                {log::kv("session", id), log::kv("error", error)});
    }
  }
  if (!p.parent) {
    auto remembering = launcher->workspaces_->remember_worktree_choice("local", folder, p.worktree.has_value());
    co_await std::move(remembering);
  }
  if (hold && prepared) {
    SessionPtr session = launcher->table_->get_daemon_session(id);
    std::weak_ptr<EventHub> weak = launcher->hub_;
    worktrees::Publish publish = [weak, ex = launcher->ex_, id = id, session](protocol::events::EventPayload payload) {
      auto hub = weak.lock();
      if (!hub || !session) return;
      rt::block_on(ex, hub->on_event(id, session, std::move(payload)));
    };
    // The chat's own task; a chat already gone again gets no setup (its hold, dropped, forgets it).
    if (session)
      session->tasks.spawn(launcher->ex_, worktrees::run_setup(std::move(*hold), folder, *worktree_dir,
                                                               std::move(*prepared), std::move(publish)));
  }
}

rt::awaitable<Result<SessionMeta>> Launcher::create_session(CreateSessionParams p) {
  // A worktree made for a chat that then failed is undone before the answer and under the gate, so no
  // archive or delete of the same branch overlaps the undo.
  // What it makes before the chat has a row is written down first: a start after a kill undoes it.
  auto gate = co_await worktrees_->gate().read();
  auto fresh = std::make_shared<std::optional<CreatedWorktree>>();
  auto record = std::make_shared<provisional::Creation>(data_dir_);
  Result<SessionMeta> made = Error("unset");
  {
    auto creating = std::make_shared<Creating>(shared_from_this(), std::move(p), fresh, record);
    auto running = launch::run<kCreation>(creating);
    auto ran = co_await std::move(running);
    if (ran.ok()) {
      auto completing = creating->complete();
      co_await std::move(completing);
      made = creating->meta;
    } else {
      made = std::move(ran).error();
    }
  }
  if (*fresh) {
    auto undoing = std::move(**fresh).undo();
    co_await std::move(undoing);
  }
  auto settling = rt::spawn_blocking([record] { record->settle(); });
  co_await std::move(settling);
  co_return made;
}

rt::awaitable<Result<SessionMeta>> Launcher::create_requested(CreateSessionParams params,
                                                              std::optional<std::string> agent) {
  auto self = shared_from_this();
  const std::string agent_id = agent ? std::move(*agent) : agent_registry::default_agent_id();
  auto run = agent_registry::resolve(agent_id);
  if (!run.ok()) co_return invalid_params(run.error().message());
  params.harness = std::string(protocol::ids::harness_name(run->harness));
  params.agent_id = std::move(run->agent);
  auto op = create_session(std::move(params));
  auto made = co_await std::move(op);
  if (made.ok()) ports_.harness->refresh_models(*made);
  co_return made;
}

namespace launch {

rt::awaitable<void> remove_dir(std::filesystem::path dir) {
  auto remove = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  auto removing = rt::spawn_blocking(std::move(remove));
  co_await std::move(removing);
}

}  // namespace launch

}  // namespace qz::engine
