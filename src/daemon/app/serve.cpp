#include "daemon/app/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/db/db.hpp"
#include "core/db/processes.hpp"
#include "core/db/push.hpp"
#include "core/db/tasks.hpp"
#include "core/process.hpp"
#include "daemon/account/account.hpp"
#include "daemon/app/daemon.hpp"
#include "daemon/areas/areas.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/p2p/listen.hpp"
#include "daemon/p2p/pairing.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/socket.hpp"
#include "daemon/tasks/runner.hpp"
#include "daemon/server/token.hpp"
#include "daemon/ssh/groups.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/marked_processes.hpp"
#include "sys/path_gate.hpp"
#include "sys/process.hpp"

namespace qz::app {

namespace fsys = std::filesystem;

namespace {

// The serve command's log lines keep the target that log filters name.
constexpr std::string_view target = "qz::server";

// The data dir itself is created 0700, so it is never open to others, not even for a moment; its missing
// parents get the default mode. An existing data dir is narrowed to 0700.
Result<void> make_private_data_dir(const fsys::path& dir) {
  const std::string context = "creating data dir " + dir.string();
  fsys::path path = dir.has_filename() ? dir : dir.parent_path();
  if (fsys::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fsys::create_directories(parent, ec);
    if (ec) return Error::from_errno("creating " + parent.string(), ec.value()).context(context);
  }
  auto made = sys::create_private_dir(path);
  if (!made.ok()) {
    if (made.error().os_error() != EEXIST) return std::move(made).context(context).error();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::from_errno("stat " + path.string(), errno).context(context);
    if (!S_ISDIR(st.st_mode)) return Error::from_errno(path.string(), ENOTDIR).context(context);
  }
  int r;
  do r = ::chmod(path.c_str(), 0700);
  while (r != 0 && errno == EINTR);
  if (r != 0) return Error::from_errno("chmod", errno).context("restricting " + dir.string() + " to this user");
  return {};
}

// One daemon per data dir: the lock lasts as long as the returned descriptor stays open.
Result<sys::Fd> lock_data_dir(const fsys::path& dir) {
  const fsys::path path = dir / lock_file;
  auto opened = sys::open_private(path, O_WRONLY);
  if (!opened.ok()) return std::move(opened).context("opening " + path.string()).error();
  sys::Fd fd = std::move(*opened);
  auto taken = sys::try_lock_exclusive(fd.get());
  if (!taken.ok()) return std::move(taken).context("locking " + path.string()).error();
  if (!*taken) {
    return Error(ErrorKind::refused,
                 "another `qz serve` is already running on " + dir.string() + " (it holds " + path.string() + ")");
  }
  return fd;
}

Result<sys::Fd> claim_data_dir(const fsys::path& dir) {
  QZ_TRY_VOID(make_private_data_dir(dir));
  return lock_data_dir(dir);
}

struct Opened {
  std::shared_ptr<core::db::Db> db;
  std::size_t swept = 0;
};

// Everything an earlier daemon on this data dir started that still runs (it was killed): its harnesses, what
// they started, setup commands. Ended before any chat is loaded and before anything of ours starts, so none
// of it works on beside what this daemon starts for the same chats and tasks.
std::size_t end_earlier_runs(const fsys::path& dir) {
  sys::set_daemon_mark(sys::daemon_mark_for(dir));
  return sys::kill_marked(sys::kDaemonMarkVar, *sys::daemon_mark(), 20, std::chrono::seconds(5));
}

Result<Opened> open_db(const fsys::path& dir) {
  auto db = core::db::Db::open(dir / db_file);
  if (!db.ok()) return std::move(db).context("opening sqlite db").error();
  Opened out{std::move(*db)};
  core::db::ProcessStore processes(out.db);
  out.swept = core::boot_sweep(processes).size();
  return out;
}

}  // namespace

ServeParts built_parts() {
  ServeParts parts;
  parts.neighbours = neighbours;
  parts.rehydrate = [](Daemon& d) -> Result<void> {
    // Every stored chat, and, before any client, what creations cut short by a kill left behind goes.
    QZ_TRY_VOID(d.engine->load());
    // Messages left in flight by the last run are settled, and queued ones drained, before any client.
    if (d.collab_parts)
      collab::delivery::attach(d.collab_parts,
                               collab::delivery::remote_worker_period(std::getenv("QZ_REMOTE_WORKER_MS")));
    return ok();
  };
  parts.start_loops = [](Daemon& d) { d.engine->start(); };
  parts.stop_all = [](std::shared_ptr<Daemon> d) -> rt::awaitable<void> {
    // Delivery first: no message is handed to a chat whose harness is stopping.
    if (d->collab)
      if (auto delivery = d->collab->collab()->delivery()) {
        auto stopping = delivery->stop();
        co_await std::move(stopping);
      }
    auto op = d->engine->shutdown();
    co_await std::move(op);
    // Skill fetches, probes and harness jobs still under way belong to this daemon: they end with it.
    if (d->areas) {
      auto stopping = d->areas->stop();
      co_await std::move(stopping);
    }
  };
  return parts;
}

namespace {

// The account of the daemon: linking turns P2P on and listens; it reports the endpoint id while the daemon
// listens.
std::shared_ptr<account::Account> make_account(const Daemon& d) {
  account::Options options;
  options.data_dir = d.data_dir;
  options.db = std::make_shared<core::db::PushStore>(d.db);
  options.ex = d.ex;
  std::weak_ptr<p2p::Listener> listener = d.listener;
  options.enable_p2p = [listener, data_dir = d.data_dir]() -> rt::awaitable<Result<void>> {
    auto l = listener.lock();
    if (!l) co_return Error(ErrorKind::unavailable, "no gateway serves in this process");
    auto enabling = l->enable_and_listen(data_dir);
    auto enabled = co_await std::move(enabling);
    co_return enabled;
  };
  options.listening_id = [listener]() -> std::optional<std::string> {
    if (auto l = listener.lock())
      if (auto e = l->endpoint()) return e->endpoint_id();
    return std::nullopt;
  };
  options.relays = [](const std::filesystem::path& dir) {
    auto relays = p2p::pairing_relays(dir);
    return relays.ok() ? p2p::relay_texts(*relays) : std::vector<std::string>{};
  };
  return account::Account::create(std::move(options));
}

}  // namespace

rt::awaitable<Result<void>> run_with(fsys::path data_dir, std::optional<p2p::P2pConfig> config, ServeParts parts) {
  auto ex = co_await boost::asio::this_coro::executor;

  if (auto raised = sys::raise_open_file_limit()) {
    log::info(target, "raised the open-file limit",
              {log::kv("before", raised->first), log::kv("after", raised->second)});
  }

  // Checked before anything is created: a data dir whose socket cannot be bound is left as it was.
  const fsys::path socket = data_dir / socket_file;
  if (auto fits = server::check_socket_path(socket); !fits.ok()) co_return fits;

  auto claim = [data_dir] { return claim_data_dir(data_dir); };
  auto claimed = co_await rt::spawn_blocking(std::move(claim));
  if (!claimed.ok()) co_return std::move(claimed).error();
  // Never closed: the lock goes with the process.
  (void)claimed->release();

  // The scan of every process runs beside the database's opening and the engine's construction (neither
  // starts a program) and is joined before the chats are loaded.
  rt::TaskGroup start_up;
  auto ending = start_up.spawn(ex, [data_dir]() -> rt::awaitable<std::size_t> {
    auto op = rt::spawn_blocking([data_dir] { return end_earlier_runs(data_dir); });
    auto ended = co_await std::move(op);
    co_return ended;
  });

  auto probe = server::bind_check_stale(socket);
  auto probed = co_await std::move(probe);
  if (!probed.ok()) co_return probed;

  auto open = [data_dir] { return open_db(data_dir); };
  auto opened = co_await rt::spawn_blocking(std::move(open));
  if (!opened.ok()) co_return std::move(opened).error();
  if (opened->swept > 0) log::info(target, "boot_sweep pruned stale process rows", {log::kv("count", opened->swept)});

  auto daemon = std::make_shared<Daemon>(ex, data_dir, opened->db);
  // The ports first: collaboration's state is in place before any chat is rehydrated.
  auto build = [daemon, make = parts.neighbours]() -> Result<void> {
    engine::Ports ports = make ? make(*daemon) : engine::Ports{};
    return make_engine(*daemon, std::move(ports));
  };
  auto built = co_await rt::spawn_blocking(std::move(build));
  if (!built.ok()) co_return std::move(built).context("constructing engine (worktree store)").error();
  auto joining = ending.join();
  const std::size_t ended = co_await std::move(joining);
  if (ended > 0)
    log::info(target, "ended processes an earlier daemon on this data dir left running", {log::kv("count", ended)});
  if (parts.rehydrate) {
    auto load = [rehydrate = parts.rehydrate, daemon] { return rehydrate(*daemon); };
    auto loaded = co_await rt::spawn_blocking(std::move(load));
    if (!loaded.ok()) co_return std::move(loaded).context("rehydrating sessions from db");
  }
  if (parts.start_loops) parts.start_loops(*daemon);
  auto opening_tasks = rt::spawn_blocking(
      [daemon] { return open_tasks(daemon->engine, std::make_shared<core::db::TaskStore>(daemon->db)); });
  auto task_runner = co_await std::move(opening_tasks);
  if (!task_runner.ok()) co_return std::move(task_runner).error();
  daemon->tasks = std::move(*task_runner);

  // The shutdown signals are caught from here on, then the socket is bound.
  auto listening = server::LocalSocket::open(ex, socket);
  if (!listening.ok()) co_return std::move(listening).error();
  std::shared_ptr<server::LocalSocket> local = std::move(*listening);

  daemon->account = make_account(*daemon);
  // What requests reach, from either transport; the daemon's to keep.
  const rpc::ServicesPtr services = daemon->requests();

  const std::string host = server::hostname();
  log::info(target, "qz serve listening", {log::kv("socket", socket.string()), log::kv("host", host)});
  // Start-up is through: the login shell's PATH is read now, no longer competing with it.
  sys::want_path();

  // Handed over whether or not P2P is on, so that linking an account can start it later.
  p2p::ServeContext p2p_context;
  p2p_context.data_dir = data_dir;
  p2p_context.host = host;
  if (config) p2p_context.relay_values = config->cli_relays;
  p2p_context.services = services;
  if (config) p2p_context.token = config->token;
  p2p_context.admitter = daemon->account;
  p2p_context.ex = ex;
  daemon->listener->set_serve_context(std::move(p2p_context));
  if (config && config->enabled) {
    auto starting = daemon->listener->ensure_listening(config->saved_relays);
    auto started = co_await std::move(starting);
    if (!started.ok()) {
      local->abandon();
      auto stopping = daemon->account->stop();
      co_await std::move(stopping);
      co_return started;
    }
  }

  auto handler = [host, services](sys::ReadHalf reader, sys::WriteHalf writer) {
    return server::handle_connection(host, std::move(reader), std::move(writer), services, server::ConnAuth{});
  };
  auto serving = local->serve(std::move(handler), parts.accept_error_pause);
  co_await std::move(serving);

  log::info(target, "shutdown signal received, tearing down sessions");
  // P2P clients go first, before the harnesses stop under them.
  auto closing_p2p = daemon->listener->close();
  co_await std::move(closing_p2p);
  // The engine's teardown; the connections still open are ended after it.
  std::function<rt::awaitable<void>()> stop_engine;
  if (parts.stop_all)
    stop_engine = [stop_all = parts.stop_all, daemon]() -> rt::awaitable<void> {
      // The task drivers first: none of them prompts a chat whose harness is stopping.
      auto stopping = daemon->tasks->stop();
      co_await std::move(stopping);
      auto rest = stop_all(daemon);
      co_await std::move(rest);
    };
  // The SSH connections' process groups get their grace (SIGTERM, then SIGKILL) before the daemon goes.
  auto teardown = local->tear_down(std::move(stop_engine), [] { return ssh::settle(); });
  co_await std::move(teardown);
  log::info(target, "qz serve: sessions torn down");
  local->close();
  auto stopping_account = daemon->account->stop();
  co_await std::move(stopping_account);
  log::info(target, "qz serve exiting cleanly");
  co_return Result<void>();
}

}  // namespace qz::app
