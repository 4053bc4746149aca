// The `claude` child: its command line and environment, the start with its `initialize` handshake, the
// watchers of its output, its unexpected end and its shutdown.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "adapters/agents/claude/login_store.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "support/json/writer.hpp"
#include "sys/path_gate.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/marked_processes.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;
namespace fs = std::filesystem;
using protocol::ids::SessionState;

namespace {

constexpr std::string_view kConfigDirVar = "CLAUDE_CONFIG_DIR";

std::optional<std::string> daemon_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The chat's own configuration folder; an empty path counts as none (the CLI would write into the
// working folder).
std::optional<fs::path> own_config_dir(const SessionSpec& spec) {
  if (spec.claude_config_dir && !spec.claude_config_dir->empty()) return spec.claude_config_dir;
  return std::nullopt;
}

struct Launch {
  std::vector<std::string> argv;
  proc::EnvList env;
  std::string tree_marker;
  std::optional<fs::path> mcp_file;
  bool mcp_file_is_temp = false;
};

struct Pipes {
  pid_t pid = -1;
  sys::Fd in, out, err;
};

Result<Pipes> start_child(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                          const proc::EnvList& over) {
  // The daemon's environment with ours set over it; an empty configuration folder is never passed on.
  std::set<std::string, std::less<>> set_here;
  for (const auto& [k, v] : over) set_here.insert(k);
  std::vector<std::string> env_store;
  for (std::string& kv : sys::environment()) {
    std::string_view entry(kv);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && set_here.contains(entry.substr(0, eq))) continue;
    if (eq != std::string_view::npos && entry.substr(0, eq) == kConfigDirVar && eq + 1 == entry.size()) continue;
    env_store.push_back(std::move(kv));
  }
  std::map<std::string, std::string> last;
  std::vector<std::string> order;
  for (const auto& [k, v] : over) {
    if (!last.count(k)) order.push_back(k);
    last[k] = v;
  }
  for (const auto& k : order) {
    if (k == kConfigDirVar && last[k].empty()) continue;
    env_store.push_back(k + "=" + last[k]);
  }
  auto spawned = proc::spawn_piped(program, args, cwd, std::move(env_store));
  if (!spawned.ok()) {
    if (spawned.error().os_error() != 0) return Error::from_errno("spawning `claude`", spawned.error().os_error());
    return std::move(spawned).error();
  }
  Pipes p;
  p.pid = spawned.value().pid;
  p.in = std::move(spawned.value().in);
  p.out = std::move(spawned.value().out);
  p.err = std::move(spawned.value().err);
  return p;
}

// Copies the host's sign-in into a chat's own configuration folder that has none yet.
Result<void> seed_credentials(const fs::path& dir, const std::optional<fs::path>& host) {
  fs::path dest = dir / ".credentials.json";
  std::error_code ec;
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) return ok();
  std::optional<fs::path> source = host;
  if (!source) {
    if (auto v = daemon_env("CLAUDE_CONFIG_DIR"); v && !v->empty()) source = fs::path(*v);
    else if (auto home = daemon_env("HOME")) source = fs::path(*home) / ".claude";
  }
  if (source && fs::exists(*source / ".credentials.json", ec)) {
    auto bytes = sys::read_file(*source / ".credentials.json");
    if (!bytes.ok()) return std::move(bytes).error().context("reading " + (*source / ".credentials.json").string());
    auto w = sys::write_private(dest, bytes.value());
    if (!w.ok()) return std::move(w).error().context("writing " + dest.string() + " (owner-only)");
    return ok();
  }
  // The keychain's answer is dropped when it fails: the chat then starts without a sign-in, as with none.
  if (auto stored = login_store::macos::read(); stored.ok() && stored.value()) {
    auto w = sys::write_private(dest, *stored.value());
    if (!w.ok()) return std::move(w).error().context("writing " + dest.string() + " (owner-only)");
    return ok();
  }
  log::warn(kTarget, "claude: no host credentials found to seed " + dest.string() +
                         " — the session will be unauthenticated until one exists (macOS keychain \"Claude "
                         "Code-credentials\", or " +
                         (source ? source->string() : std::string()) + "/.credentials.json)");
  return ok();
}

// The MCP configuration goes to an owner-only file: on the command line it would show the chat's
// collaboration token to every local user.
Result<Launch> build_launch(const Options& opts, const SessionSpec& spec, SpawnMode mode,
                            const std::optional<std::string>& id) {
  Launch l;
  if (!spec.mcp_servers.empty()) {
    fs::path dir;
    if (spec.checkpoint_dir && !spec.checkpoint_dir->empty() && spec.checkpoint_dir->has_parent_path()) {
      dir = spec.checkpoint_dir->parent_path();
      auto made = sys::create_private_dirs(dir);
      if (!made.ok()) return std::move(made).error().context("creating " + dir.string());
    } else {
      std::string tmpl = (fs::temp_directory_path() / "qz-claude-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr)
        return Error::from_errno("creating a folder for the MCP configuration", errno);
      dir = tmpl;
      l.mcp_file_is_temp = true;
    }
    l.mcp_file = dir / "claude-mcp.json";
    auto w = sys::write_private(*l.mcp_file, mcp_config_json(spec.mcp_servers));
    if (!w.ok()) return std::move(w).error().context("writing " + l.mcp_file->string() + " (owner-only)");
  }
  l.argv = claude_args(spec, mode, id, l.mcp_file);
  if (auto dir = own_config_dir(spec)) {
    l.env.emplace_back(std::string(kConfigDirVar), dir->string());
    l.env.emplace_back("CLAUDE_CODE_PROJECT_DIR_NAME", "qz-" + spec.session_id);
  }
  for (const auto& [k, v] : spec.env) l.env.emplace_back(k, v);
  for (const auto& s : spec.mcp_servers)
    for (const auto& [k, v] : s.env) l.env.emplace_back(k, v);
  l.env.emplace_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "1");
  // Last, so no variable of the chat's replaces it.
  l.tree_marker = uuid_v4();
  l.env.emplace_back(std::string(kTreeMarkerVar), l.tree_marker);
  // pair_node_runtime only rewrites a PATH entry that is there.
  bool has_path = false;
  for (const auto& [k, v] : l.env) has_path = has_path || k == "PATH";
  if (!has_path) {
    if (auto p = sys::program_path()) {
      proc::EnvList probe{{"PATH", *p}};
      proc::pair_node_runtime(probe, opts.program);
      if (probe[0].second != *p) l.env.push_back(probe[0]);
    }
  } else {
    proc::pair_node_runtime(l.env, opts.program);
  }
  return l;
}

void on_stdout(const SharedPtr& sh, const std::shared_ptr<ChildExit>& exit,
               const std::shared_ptr<std::optional<rt::JoinHandle<void>>>& drain,
               const std::shared_ptr<proc::GuardedChild>& child, std::int32_t pgid, const std::string& tree_marker,
               stdio_rpc::ReaderEvent<control::Frame> event) {
  if (auto* f = std::get_if<stdio_rpc::ReaderEvent<control::Frame>::Frame>(&event.kind)) {
    post_on_chat(sh, [frame = std::move(f->frame), line = std::move(f->line)](const SharedPtr& chat) mutable {
      handle_frame(chat, std::move(frame), std::move(line));
    });
    return;
  }
  if (auto* m = std::get_if<stdio_rpc::ReaderEvent<control::Frame>::Malformed>(&event.kind)) {
    log::warn(kTarget, "claude: unparseable frame, skipping (" + m->error.message() + "): " + m->line);
    return;
  }
  auto& closed = std::get<stdio_rpc::ReaderEvent<control::Frame>::Closed>(event.kind);
  std::string reason = closed.error ? "claude stdout read error: " + closed.error->to_string()
                                    : "claude exited unexpectedly (stdout closed)";
  auto drain_task = std::exchange(*drain, std::nullopt);
  spawn_on_chat(sh,
                [sh, exit, child, pgid, reason, tree_marker,
                 drain_task = std::move(drain_task)]() mutable -> rt::awaitable<void> {
                  if (drain_task) {
                    auto waited = co_await rt::with_timeout(sh->timings.stderr_drain, drain_task->join());
                    (void)waited;
                  }
                  // Queued after every frame and stderr line the child wrote, so it is handled after them.
                  auto ending = on_chat_call(sh, [exit, pgid, reason](const SharedPtr& chat) {
                    exit->exited = true;
                    handle_unexpected_termination(*chat, pgid, exit->describe(reason));
                  });
                  co_await std::move(ending);
                  auto ending_tree = end_marked_tree(tree_marker);
                  co_await std::move(ending_tree);
                  // The child is reaped here; a later shutdown finds it gone.
                  auto hold = co_await child->lock.lock();
                  auto reaped = co_await child->process.wait();
                  (void)reaped;
                });
}

}  // namespace

void ChildExit::push_stderr(std::string line) {
  if (tail.size() >= 20) tail.pop_front();
  tail.push_back(std::move(line));
}

std::string ChildExit::describe(std::string_view reason) const {
  std::vector<std::string> kept;
  for (const auto& line : tail) {
    auto t = trim_end(line);
    if (!t.empty()) kept.emplace_back(t);
  }
  std::string out(reason);
  if (kept.empty()) return out;
  out += "; its stderr ended with:";
  for (const auto& k : kept) out += "\n" + k;
  return out;
}

bool is_died_during_initialize(const Error& e) {
  return e.kind() == ErrorKind::no_live_process && e.message().rfind(kDiedDuringInitialize, 0) == 0;
}

std::string mcp_config_json(const std::vector<McpServerSpec>& servers) {
  json::Value list = json::Value::object();
  for (const auto& s : servers) {
    json::Value entry = json::Value::object();
    entry["command"] = lossy_utf8(s.command);
    entry["args"] = json::Value::array();
    for (const auto& a : s.args) entry["args"].push_back(a);
    list[s.name] = std::move(entry);
  }
  json::Value root = json::Value::object();
  root["mcpServers"] = std::move(list);
  return json::dump(root);
}

std::vector<std::string> claude_args(const SessionSpec& spec, SpawnMode mode, const std::optional<std::string>& id,
                                     const std::optional<fs::path>& mcp_config) {
  std::vector<std::string> a = {"-p",
                                "--verbose",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--include-partial-messages",
                                "--replay-user-messages",
                                "--permission-prompt-tool",
                                "stdio"};
  const std::string own = session_id_of(spec.session_id);
  const std::string other = id.value_or("");
  switch (mode) {
    case SpawnMode::start:
    case SpawnMode::probe: a.insert(a.end(), {"--session-id", own}); break;
    case SpawnMode::resume: a.insert(a.end(), {"--resume", other}); break;
    case SpawnMode::fresh: a.insert(a.end(), {"--session-id", other}); break;
    case SpawnMode::fork: a.insert(a.end(), {"--resume", other, "--fork-session", "--session-id", own}); break;
  }
  if (spec.mode && *spec.mode != "default") a.insert(a.end(), {"--permission-mode", *spec.mode});
  if (mcp_config) a.push_back("--mcp-config=" + mcp_config->string());
  return a;
}

std::optional<fs::path> effective_config_dir(const SessionSpec& spec) {
  if (auto dir = own_config_dir(spec)) return dir;
  std::optional<std::string> pair;
  for (const auto& [k, v] : spec.env)
    if (k == kConfigDirVar) pair = v;
  if (pair && !pair->empty()) return fs::path(*pair);
  if (auto v = daemon_env("CLAUDE_CONFIG_DIR"); v && !v->empty()) return fs::path(*v);
  if (auto home = daemon_env("HOME")) return fs::path(*home) / ".claude";
  return std::nullopt;
}

bool transcript_exists(const std::optional<fs::path>& config_dir, std::string_view id) {
  if (!config_dir) return true;
  std::error_code ec;
  fs::directory_iterator it(*config_dir / "projects", ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  const std::string file = std::string(id) + ".jsonl";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (fs::is_regular_file(it->path() / file, fe)) return true;
  }
  return false;
}

void handle_unexpected_termination(Shared& sh, std::int32_t pgid, const std::string& text) {
  if (pgid > 1) ::kill(-pgid, SIGKILL);
  sh.gone = true;
  for (auto& w : sh.pending.drain()) w.send(ControlAnswer{false, json::Value(), text});
  sh.approvals.clear();
  std::vector<std::string> open;
  {
    auto& t = sh.turns;
    auto add = [&](const std::string& id) {
      if (t.hidden.count(id) == 0) open.push_back(id);
    };
    if (auto held = std::exchange(t.held, std::nullopt)) add(held->turn);
    if (auto active = std::exchange(t.active, std::nullopt)) add(*active);
    for (const auto& q : t.queued) add(q);
    t.queued.clear();
    t.announced.clear();
    t.hidden.clear();
    t.hidden_pending = false;
    t.queue.clear();
    t.background.clear();
    t.compacting = false;
    t.own_turn = false;
  }
  fail_open_tools(sh);
  for (const auto& id : open) sh.emit(ev::TurnFailed{id, text, std::nullopt});
  sh.emit(ev::Notice{"error", text});
  sh.state = SessionState::idle;
  sh.emit(ev::StateChanged{SessionState::idle});
  sh.events.close();
}

rt::awaitable<void> end_marked_tree(std::string marker) {
  if (marker.empty()) co_return;
  auto ending = rt::spawn_blocking([marker] { return sys::kill_marked(kTreeMarkerVar, marker); });
  const std::size_t ended = co_await std::move(ending);
  if (ended != 0) log::debug(kTarget, "claude: ended " + std::to_string(ended) + " process(es) the child left running");
}

rt::awaitable<void> shutdown_handle(ClaudeHandle& h, std::chrono::milliseconds grace) {
  // The first caller alone goes on; the destructor, which aborts the same tasks, runs only after it.
  if (h.stopped.exchange(true)) co_return;
  if (auto reader = std::exchange(h.reader, std::nullopt)) reader->abort();
  if (h.child) co_await proc::ProcGuard{h.pid, static_cast<std::uint32_t>(h.pgid)}.shutdown(h.child, grace);
  if (h.child) {
    auto ending_tree = end_marked_tree(h.tree_marker);
    co_await std::move(ending_tree);
  }
  if (auto writer = std::exchange(h.writer, std::nullopt)) writer->abort();
  if (h.shared) {
    // Tool calls the stopped child was running never end on their own.
    auto closing = on_chat_call(h.shared, [](const SharedPtr& chat) { fail_open_tools(*chat); });
    co_await std::move(closing);
    h.shared->events.close();
  }
  auto stopping = h.tasks->stop();
  co_await std::move(stopping);
}

ClaudeHandle::~ClaudeHandle() {
  if (!stopped.exchange(true) && pgid > 1) ::kill(-pgid, SIGKILL);
  if (reader) reader->abort();
  if (writer) writer->abort();
  tasks.reset();  // the group's end aborts what still runs
  if (temp_dir) {
    std::error_code ec;
    fs::remove_all(*temp_dir, ec);
  }
  if (child && shared && reaps) {
    // Reaped in the background: the group was killed, so this wait is short.
    reaps->spawn(shared->ex, [child = child, marker = tree_marker]() -> rt::awaitable<void> {
      auto ending_tree = end_marked_tree(marker);
      co_await std::move(ending_tree);
      auto hold = co_await child->lock.lock();
      auto reaped = co_await child->process.wait();
      (void)reaped;
    });
  }
}

namespace {

// The `initialize` handshake and the start settings, on the chat's strand.
rt::awaitable<Result<void>> initialize(Options opts, SharedPtr sh, SessionSpec spec, SpawnMode mode,
                                       std::shared_ptr<ChildExit> exit) {
  json::Value init = json::Value::object();
  init["subtype"] = "initialize";
  init["hooks"] = nullptr;
  auto answer = co_await send_control_request(sh, std::move(init));
  if (!answer.ok()) {
    if (exit->exited)
      co_return Error(ErrorKind::no_live_process, std::string(kDiedDuringInitialize) + answer.error().to_string());
    co_return std::move(answer).error().context("claude `initialize` control_request failed");
  }
  if (const json::Value* m = control::member(answer.value(), "current_permission_mode"); m && m->is_string())
    follow_permission_mode(sh, m->get<std::string>());
  const bool strict = mode == SpawnMode::start || mode == SpawnMode::probe;
  auto settings = co_await apply_start_settings(sh, spec.model, spec.effort, std::move(answer).value(), strict);
  if (!settings.ok()) co_return std::move(settings).error();
  if (mode != SpawnMode::probe) fill_from_probe(opts, sh, spec);
  co_return ok();
}

}  // namespace

rt::awaitable<Result<std::unique_ptr<ClaudeHandle>>> spawn(Options opts, SessionSpec spec, SpawnMode mode,
                                                           std::optional<std::string> id) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A relaunched conversation starts in the mode its CLI last ran in: the CLI itself would start afresh in
  // its default mode.
  const bool relaunch = mode == SpawnMode::resume || mode == SpawnMode::fresh || mode == SpawnMode::fork;
  if (relaunch && id && opts.permission_modes)
    if (auto kept = opts.permission_modes->find(*id)) spec.mode = std::move(kept);
  if (auto dir = own_config_dir(spec)) {
    auto made = sys::create_private_dirs(*dir);
    if (!made.ok()) co_return std::move(made).error().context("creating CLAUDE_CONFIG_DIR " + dir->string());
    std::optional<fs::path> host = spec.credentials_source;
    auto seeded = seed_credentials(*dir, host);
    if (!seeded.ok()) co_return std::move(seeded).error();
  }
  auto launch = build_launch(opts, spec, mode, id);
  if (!launch.ok()) co_return std::move(launch).error();
  auto started = start_child(opts.program, launch.value().argv, spec.cwd, launch.value().env);
  if (!started.ok()) co_return std::move(started).error().context("spawning `claude`");
  Pipes pipes = std::move(started).value();

  auto [sink, events_rx] = EventSink::create();
  auto sh = std::make_shared<Shared>(sink, ex);
  sh->session_id = spec.session_id;
  sh->native_id =
      mode == SpawnMode::resume || mode == SpawnMode::fresh ? id.value_or("") : session_id_of(spec.session_id);
  if (mode != SpawnMode::probe) sh->modes = opts.permission_modes;
  sh->cwd = spec.cwd;
  sh->timings = opts.timings;
  for (const auto& s : spec.mcp_servers) sh->mcp.expected.push_back(s.name);

  auto h = std::make_unique<ClaudeHandle>();
  h->shared = sh;
  h->exit = std::make_shared<ChildExit>();
  h->child = std::make_shared<proc::GuardedChild>(pipes.pid);
  h->reaps = opts.reaps;
  h->pid = static_cast<std::uint32_t>(pipes.pid);
  h->pgid = pipes.pid;
  h->events_rx.emplace(std::move(events_rx));
  sh->tasks = h->tasks;

  auto [lines, writer] = stdio_rpc::spawn_writer(h->streams, ex, pipes.in.release());
  sh->writer = std::move(lines);
  h->writer.emplace(std::move(writer));
  auto exit = h->exit;
  auto drain = std::make_shared<std::optional<rt::JoinHandle<void>>>(stdio_rpc::drain_stderr(
      h->streams, ex, pipes.err.release(), [exit, strand = sh->strand](Result<std::string> line) {
        if (!line.ok()) {
          log::debug("claude::stderr", "read error: " + line.error().to_string());
          return;
        }
        log::debug("claude::stderr", line.value());
        rt::post_to(strand, [exit, text = std::move(line).value()]() mutable { exit->push_stderr(std::move(text)); });
      }));
  auto child = h->child;
  const std::int32_t pgid = h->pgid;
  h->tree_marker = launch.value().tree_marker;
  h->reader.emplace(stdio_rpc::spawn_reader(
      h->streams, ex, pipes.out.release(), control::classify,
      [sh, exit, drain, child, pgid, marker = h->tree_marker](stdio_rpc::ReaderEvent<control::Frame> e) {
        on_stdout(sh, exit, drain, child, pgid, marker, std::move(e));
      }));
  if (launch.value().mcp_file_is_temp) h->temp_dir = launch.value().mcp_file->parent_path();

  auto initializing = on_chat(sh, initialize(opts, sh, std::move(spec), mode, exit));
  auto ready = co_await std::move(initializing);
  if (!ready.ok()) co_return std::move(ready).error();
  co_return std::move(h);
}

std::string session_id_of(std::string_view chat_id) {
  return std::string(chat_id.starts_with("s-") ? chat_id.substr(2) : chat_id);
}

}  // namespace qz::adapters::agents::claude::adapter
