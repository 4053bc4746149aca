// The shared `opencode serve` child: the plugin files, the start (listen address, health check), the
// watcher that reports an unexpected end to every chat, and the teardown.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "adapters/agents/opencode/plugin.hpp"
#include "adapters/agents/opencode/routes.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/path_gate.hpp"
#include "sys/spawn.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace fs = std::filesystem;
namespace ev = protocol::events;
using protocol::ids::SessionState;

SessionCtx::SessionCtx(std::string sid, std::string oid, std::string dir, std::shared_ptr<ModelTables> t)
    : SessionCtx(std::move(sid), std::move(oid), std::move(dir), EventSink::create(), std::move(t)) {}

SessionCtx::SessionCtx(std::string sid, std::string oid, std::string dir, std::pair<EventSink, EventStream> channel,
                       std::shared_ptr<ModelTables> t)
    : session_id(std::move(sid)),
      opencode_id(std::move(oid)),
      directory(std::move(dir)),
      events(std::move(channel.first)),
      receiver(std::move(channel.second)),
      tables(t ? std::move(t) : std::make_shared<ModelTables>()) {}

void OpencodeServer::remove_secret_file() {
  if (!secret_file) return;
  std::error_code ec;
  fs::remove(*secret_file, ec);
}

void OpencodeServer::end_streams() {
  std::map<std::string, std::stop_source> taken;
  {
    std::lock_guard l(m);
    taken.swap(supervisors);
  }
  for (auto& [dir, stop] : taken) stop.request_stop();
}

std::vector<std::shared_ptr<SessionCtx>> OpencodeServer::take_sessions() {
  std::vector<std::shared_ptr<SessionCtx>> out;
  std::lock_guard l(m);
  for (auto& [id, s] : sessions) out.push_back(std::move(s));
  sessions.clear();
  return out;
}

std::shared_ptr<SessionCtx> OpencodeServer::find(std::string_view opencode_id) {
  std::lock_guard l(m);
  auto f = sessions.find(opencode_id);
  return f == sessions.end() ? nullptr : f->second;
}

OpencodeServer::~OpencodeServer() {
  remove_secret_file();
  if (!exited.exchange(true) && guard.pgid > 1) ::kill(-static_cast<pid_t>(guard.pgid), SIGKILL);
  end_streams();
  for (auto& s : take_sessions()) s->events.close();
  // The group's destructor aborts what still runs (the watcher reaps nothing more: the record is gone).
}

std::optional<std::string> parse_listen_url(std::string_view line) {
  auto at = line.find("http://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(line.substr(at)));
}

Result<std::pair<std::string, fs::path>> install_collab_plugin(const RuntimeCollab& collab) {
  fs::path folder = fs::path(collab.data_dir) / "runtime";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::from_errno("creating " + folder.string(), ec.value());
  if (auto r = sys::set_private_dir(folder); !r.ok())
    return std::move(r).error().context("restricting " + folder.string());
  // Owner-only like the folder: the module runs inside every OpenCode chat of this user.
  fs::path module = folder / "opencode-quillory.js";
  if (auto w = sys::write_private(module, plugin::module_text()); !w.ok())
    return std::move(w).error().context("writing " + module.string());
  fs::path secret = folder / ("opencode-" + text::uuid_v4_simple() + ".secret");
  if (auto w = sys::write_private(secret, collab.secret); !w.ok())
    return std::move(w).error().context("writing " + secret.string());
  json::Value options = json::Value::object();
  options["socket"] = text::lossy_utf8(collab.socket);
  options["secret_file"] = text::lossy_utf8(secret.string());
  std::optional<std::string> existing;
  if (const char* v = std::getenv("OPENCODE_CONFIG_CONTENT"); v != nullptr && text::is_valid_utf8(v)) existing = v;
  std::string config = plugin::config_with_plugin(existing, "file://" + module.string(), options);
  return std::make_pair(std::move(config), std::move(secret));
}

namespace {

struct Child {
  pid_t pid = -1;
  sys::Fd out, err;
};

Result<Child> spawn_child(const std::string& program, const session_spec::EnvPairs& env,
                          const std::optional<std::string>& config) {
  std::vector<std::pair<std::string, std::string>> over(env.begin(), env.end());
  if (config) over.emplace_back("OPENCODE_CONFIG_CONTENT", *config);
  std::map<std::string, std::string> last;
  std::vector<std::string> order;
  for (const auto& [k, v] : over) {
    if (!last.contains(k)) order.push_back(k);
    last[k] = v;
  }
  std::vector<std::string> env_store;
  for (std::string& kv : sys::environment()) {
    auto eq = kv.find('=');
    if (eq != std::string::npos && last.contains(kv.substr(0, eq))) continue;
    env_store.push_back(std::move(kv));
  }
  for (const auto& k : order) env_store.push_back(k + "=" + last[k]);

  sys::Spawn spec;
  spec.program = program;
  spec.args = {"serve", "--hostname", "127.0.0.1", "--port", "0"};
  spec.env = std::move(env_store);
  spec.mark = true;
  spec.out = spec.err = sys::Stdio::pipe();
  spec.group = sys::Group::session;
  spec.start_error = "spawning `opencode serve`";
  QZ_TRY(sys::Child started, sys::spawn(spec));
  Child c;
  c.pid = started.pid;
  c.out = std::move(started.out);
  c.err = std::move(started.err);
  return c;
}

// One line of the child's output, or its end.
struct OutLine {
  std::optional<std::string> line;
  std::optional<Error> error;
};

rt::awaitable<Result<std::string>> await_listen_url(rt::Receiver<OutLine> rx, std::chrono::milliseconds per_line) {
  for (;;) {
    auto got = co_await rt::with_timeout(per_line, rx.recv());
    if (!got.ok())
      co_return Error(ErrorKind::timeout, "timed out waiting for `opencode serve` to report its listen address");
    if (!got.value() || !got.value()->line) {
      if (got.value() && got.value()->error)
        co_return Error(*got.value()->error).context("reading `opencode serve` stdout");
      co_return Error("`opencode serve` exited before printing a listen address");
    }
    if (auto url = parse_listen_url(*got.value()->line)) co_return *url;
    log::debug("opencode::stdout", *got.value()->line);
  }
}

rt::awaitable<Result<void>> health_check(std::string base, std::chrono::milliseconds limit) {
  http::Client probe(base);
  auto started = rt::Clock::now();
  for (;;) {
    auto r = co_await probe.send(routes::doc());
    if (r.ok() && r.value().success()) co_return ok();
    if (rt::Clock::now() - started > limit)
      co_return Error(ErrorKind::timeout, "opencode serve at " + base + " did not become healthy within " +
                                              (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                                                         : std::to_string(limit.count()) + "ms"));
    co_await rt::sleep_for(std::chrono::milliseconds(150));
  }
}

rt::awaitable<void> watch_child_death(std::weak_ptr<OpencodeServer> weak, std::shared_ptr<proc::GuardedChild> child) {
  std::string message;
  {
    auto guard = co_await child->lock.lock();
    auto waited = co_await child->process.wait();
    if (!waited.ok()) message = "opencode serve: wait() failed: " + waited.error().to_string();
    else
      message =
          "opencode serve exited unexpectedly (" + sys::wait_status_text(child->process.status().value_or(0)) + ")";
  }
  auto server = weak.lock();
  if (!server || server->exited.exchange(true)) co_return;  // stopped or torn down: expected
  log::warn(kTarget, "opencode: " + message);
  server->end_streams();
  std::lock_guard l(server->m);
  for (auto& [id, s] : server->sessions) {
    std::lock_guard telling(s->ending);
    std::optional<std::string> turn;
    std::vector<ev::ItemCompleted> ended;
    {
      std::lock_guard sl(s->m);
      s->pending_approvals.clear();
      s->approval_ids.clear();
      turn = std::exchange(s->current_turn, std::nullopt);
      s->state = SessionState::idle;
      // Nothing the dead server started can complete any more.
      ended = end_open_parts(*s, std::nullopt);
    }
    for (auto& e : ended) s->emit(std::move(e), "");
    if (turn) s->emit(ev::TurnFailed{*turn, message, std::nullopt}, "");
    s->emit(ev::Notice{"error", message}, "");
    s->emit(ev::StateChanged{SessionState::idle}, "");
    s->events.close();
  }
  server->sessions.clear();
}

void log_stderr_line(Result<std::string> line) {
  if (line.ok()) log::debug("opencode::stderr", line.value());
  else log::debug("opencode::stderr", "read error: " + line.error().to_string());
}

std::function<void(stdio_rpc::detail::StdoutLine)> stdout_handler(rt::UnboundedSender<OutLine> tx) {
  return [tx = std::move(tx)](stdio_rpc::detail::StdoutLine l) mutable {
    // Once the address is known nobody reads the channel: the rest of the output is only logged.
    if (tx.send(OutLine{l.line, l.error})) return;
    if (l.line) log::debug("opencode::stdout", *l.line);
    else if (l.error) log::debug("opencode::stdout", "read error: " + l.error->to_string());
  };
}

// A child that started but will not serve is ended with its whole group, not left behind.
rt::awaitable<Error> release_failed(std::shared_ptr<OpencodeServer> server, Error e) {
  server->exited = true;
  server->remove_secret_file();
  co_await server->guard.shutdown(server->child, std::chrono::milliseconds(0));
  co_return e;
}

}  // namespace

rt::awaitable<Result<std::shared_ptr<OpencodeServer>>> start_server(session_spec::EnvPairs env,
                                                                    std::optional<RuntimeCollab> collab, Options opts) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<std::string> config;
  std::optional<fs::path> secret;
  if (collab) {
    auto installed = install_collab_plugin(*collab);
    if (!installed.ok()) co_return std::move(installed).error().context("installing the quillory plugin for opencode");
    config = std::move(installed.value().first);
    secret = std::move(installed.value().second);
  }
  auto server = std::make_shared<OpencodeServer>(opts, ex);
  server->secret_file = secret;
  server->collab = collab.has_value();
  auto spawned = spawn_child(opts.program, env, config);
  if (!spawned.ok()) {
    server->exited = true;
    co_return std::move(spawned).error().context("spawning opencode serve");
  }
  Child c = std::move(spawned).value();
  server->guard = proc::ProcGuard{static_cast<std::uint32_t>(c.pid), static_cast<std::uint32_t>(c.pid)};
  server->child = std::make_shared<proc::GuardedChild>(c.pid);

  (void)stdio_rpc::drain_stderr(server->tasks, ex, c.err.release(), log_stderr_line);
  auto [tx, rx] = rt::Unbounded<OutLine>::channel();
  (void)stdio_rpc::detail::spawn_line_reader(server->tasks, ex, c.out.release(), stdout_handler(std::move(tx)));

  auto url = co_await await_listen_url(std::move(rx), opts.listen_line_wait);
  if (!url.ok()) {
    auto e = co_await release_failed(server, std::move(url).error().context("spawning opencode serve"));
    co_return e;
  }
  auto healthy = co_await health_check(url.value(), opts.health_limit);
  if (!healthy.ok()) {
    auto e = co_await release_failed(server, std::move(healthy).error().context("opencode serve health check"));
    co_return e;
  }
  server->client = http::Client(url.value());
  server->watcher = server->tasks.spawn(ex, watch_child_death(server, server->child));
  co_return server;
}

}  // namespace qz::adapters::agents::opencode::adapter
