// The link to a chat's `codex app-server` child: its start and `initialize` handshake, requests and their
// answers, the routing of every line it writes, its standard error, its shutdown and its unexpected end.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "adapters/agents/codex/delta_line.hpp"
#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/requests.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "adapters/stdio_rpc/batched_reader.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "sys/argv.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace ev = protocol::events;
using protocol::ids::SessionState;

Result<Pipes> start_child(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const proc::EnvList& env) {
  return proc::spawn_piped(program, args, cwd, sys::environment_with(env).items());
}

namespace {

// Takes the entry out of `pending` first, so a second answer to the same id finds nothing and is
// dropped with a warning. State tied to the request's kind is recorded before the reply is sent,
// so whoever awaits the request sees it already in place.
void handle_response(const SharedPtr& sh, const std::string& raw, std::uint64_t id, codec::Response resp) {
  auto entry = sh->pending.take(id);
  if (!entry) {
    log::warn(kTarget, "codex: response for unknown/already-handled request id " + std::to_string(id));
    return;
  }
  Outcome outcome;
  // A result wins if the answer has both members; an answer with neither counts as failed.
  if (resp.result) outcome = {true, *resp.result};
  else if (resp.error) outcome = {false, *resp.error};
  else outcome = {false, json::Value("empty response (no result or error)")};
  switch (entry->kind) {
    case PendingRequest::Kind::plain: break;
    case PendingRequest::Kind::thread_open:
      if (resp.result) {
        if (auto id_text = read::str_at(*resp.result, "/thread/id")) {
          // The thread id is stored before the reply goes out, which is what lets thread_of work
          // once the awaited thread/start has succeeded.
          std::lock_guard l(sh->m);
          sh->thread_id = *id_text;
          if (auto name = requests::native_title(read::at(*resp.result, "/thread/name")))
            sh->emit(ev::SessionTitle{*name}, raw);
        }
      }
      break;
    case PendingRequest::Kind::turn_start:
      if (resp.result) {
        if (auto native = read::str_at(*resp.result, "/turn/id")) {
          std::lock_guard l(sh->m);
          // A turn/start that Codex took into the running turn: that turn stays the one the chat knows.
          if (!sh->turn_ids.contains(*native)) {
            // Both directions are kept in step: native to chat id for incoming notes, chat to
            // native id for requests about the turn.
            sh->turn_ids[*native] = entry->turn_id;
            sh->native_turn_ids[entry->turn_id] = *native;
            // On an optional, emplace overwrites, so a newly seen native turn becomes the active
            // one even if another was still recorded.
            sh->active_turn.emplace(entry->turn_id, *native);
          }
        }
      }
      break;
    // This kind returns instead of breaking, so no reply is sent; its outcome shows only as a
    // usage event, and a failure only in the debug log.
    case PendingRequest::Kind::usage_refresh: {
      if (!resp.result) {
        log::debug(kTarget, "codex: account/usage/read refresh failed: " +
                                (resp.error ? resp.error->dump() : std::string("empty response (no result or error)")));
        return;
      }
      std::lock_guard l(sh->m);
      // Notifications may have moved the total on while the request was under way. Asked at 1000
      // tokens with 1500 known now, the answer is dropped; with 1000 still known, or either count
      // absent, it is merged.
      if (entry->tokens_at_request && sh->usage.total_tokens && *sh->usage.total_tokens > *entry->tokens_at_request) {
        log::debug(kTarget, "codex: ignoring stale account/usage/read response at " +
                                std::to_string(*entry->tokens_at_request) + "; current tokens are " +
                                std::to_string(*sh->usage.total_tokens));
        return;
      }
      if (map::merge_account_usage(sh->usage, *resp.result)) sh->emit(ev::SessionUsage{sh->usage}, raw);
      return;
    }
  }
  // An entry may have been queued without a reply channel, in which case nobody is told.
  if (entry->reply) entry->reply->send(std::move(outcome));
}

}  // namespace

// Sends a classified frame to one of three places: answers to our requests, requests made by the
// child, or notifications. `raw` travels along so that emitted events can carry the line they came
// from.
void handle_frame(const SharedPtr& sh, std::string raw, codec::Frame frame) {
  if (auto* resp = std::get_if<codec::Response>(&frame)) {
    // Checked before the cast to unsigned, which would turn -1 into 18446744073709551615.
    if (!resp->id.is_number() || resp->id.number() < 0) {
      log::warn(kTarget, "codex: response with a non-numeric/negative id " + resp->id.display() +
                             ", ignoring (we only ever send plain non-negative integer ids)");
      return;
    }
    handle_response(sh, raw, static_cast<std::uint64_t>(resp->id.number()), std::move(*resp));
    return;
  }
  if (auto* req = std::get_if<codec::Request>(&frame)) {
    handle_server_request(sh, raw, req->id, req->method, std::move(req->params));
    return;
  }
  auto& note = std::get<codec::Notification>(frame);
  // The child reports that one of its own requests is settled. The event goes out only when that
  // id still matches an approval; a missing or unusable id is ignored. Lookup and emit share one
  // lock, so no other holder can act on the approval in between.
  if (note.method == "serverRequest/resolved") {
    const auto* rid = read::member(note.params, "requestId");
    if (rid == nullptr) return;
    auto id = codec::RequestId::from_value(*rid);
    if (!id) return;
    std::lock_guard l(sh->m);
    if (auto approval = resolve_native_request(*sh, *id))
      sh->emit(ev::ApprovalResolved{*approval, "resolved by native client"}, raw);
    return;
  }
  handle_notification(sh, raw, note.method, std::move(note.params));
}

namespace {

// A malformed line costs only itself: it is logged and reading goes on. Closed is the one event
// that ends the link.
void on_stdout(const SharedPtr& sh, std::int32_t pgid, stdio_rpc::ReaderEvent<OutputLine>& event) {
  using Ev = stdio_rpc::ReaderEvent<OutputLine>;
  if (auto* f = std::get_if<Ev::Frame>(&event.kind)) {
    handle_output_line(sh, std::move(f->line), std::move(f->frame));
    return;
  }
  if (auto* m = std::get_if<Ev::Malformed>(&event.kind)) {
    log::warn(kTarget, "codex: unparseable frame, skipping (" + m->error.message() + "): " + m->line);
    return;
  }
  // End of output counts as unexpected even without a read error, because an orderly shutdown
  // aborts the reader before it stops the child.
  auto& closed = std::get<Ev::Closed>(event.kind);
  std::string reason;
  if (closed.error) {
    reason = "codex app-server stdout read error: " + closed.error->to_string();
    log::error(kTarget, "codex: " + reason);
  } else {
    reason = "codex app-server exited unexpectedly (stdout closed)";
    log::debug(kTarget, "codex: " + reason);
  }
  handle_unexpected_termination(*sh, pgid, reason);
}

}  // namespace

// The callbacks hold `sh` and a copy of `pgid`, not the handle, so the reader never keeps the
// handle alive and its destructor can still run.
rt::JoinHandle<void> spawn_stdout_reader(rt::TaskGroup& tasks, const SharedPtr& sh, const rt::Executor& ex, int fd,
                                         std::int32_t pgid) {
  return stdio_rpc::spawn_batched_reader(
      tasks, ex, fd, decode_output_line, sh->sink,
      [sh, pgid](stdio_rpc::ReaderEvent<OutputLine>&& e) { on_stdout(sh, pgid, e); },
      [sh](std::string& line) { return emit_exact_line(*sh, line); });
}

json::Value initialize_params() {
  json::Value info = json::Value::object();
  info["name"] = "velmar-row";
  info["version"] = "0.1.1";
  json::Value caps = json::Value::object();
  caps["experimentalApi"] = true;
  json::Value p = json::Value::object();
  p["clientInfo"] = std::move(info);
  p["capabilities"] = std::move(caps);
  return p;
}

// Takes no lock itself, while handle_response fills `turn_ids` under `m`; the caller has to hold
// `m`. None means a native turn the chat has no id for.
std::optional<std::string> Shared::our_turn_id(const std::string& native) const {
  auto it = turn_ids.find(native);
  if (it == turn_ids.end()) return std::nullopt;
  return it->second;
}

CodexHandle& codex_handle(Handle& h) { return own_handle<CodexHandle>(h, "CodexAdapter"); }
const CodexHandle& codex_handle(const Handle& h) { return own_handle<CodexHandle>(h, "CodexAdapter"); }

// Throws until a thread id is stored, so call it only after thread/start or thread/resume has been
// answered.
std::string thread_of(const Shared& sh) {
  auto id = sh.native_thread_id();
  if (!id) throw BrokenInvariant("CodexHandle::thread_id read before thread/start completed");
  return *id;
}

std::optional<ChildProcessInfo> CodexHandle::child_process() const {
  // A pid of 0 stands for no child.
  if (guard.pid == 0) return std::nullopt;
  return ChildProcessInfo{{"codex", "app-server"}, guard.pid, guard.pgid};
}

// Turns true through handle_unexpected_termination; shutdown_handle does not set `gone` itself.
bool CodexHandle::ended() const { return shared && shared->gone.load(); }

// A destructor cannot await the graceful shutdown, so it kills the group at once unless
// shutdown_handle has already claimed `done`. The check for a group above 1 matters because kill
// with -1 signals every process it may reach, and with 0 the caller's own group.
CodexHandle::~CodexHandle() {
  if (!done.exchange(true) && guard.pgid > 1) ::kill(-static_cast<pid_t>(guard.pgid), SIGKILL);
  if (reader) reader->abort();
  if (writer) writer->abort();
  if (shared) shared->sink.close();
  if (child && shared && reaps) {
    // Reaped in the background: the group was killed, so this wait is short.
    reaps->spawn(shared->ex, [child = child]() -> rt::awaitable<void> {
      auto hold = co_await child->lock.lock();
      auto reaped = co_await child->process.wait();
      (void)reaped;
    });
  }
}

// Starts the child, wires its three pipes to tasks and returns the handle only after `initialize`
// has been answered. If that request fails, the local handle is dropped and its destructor kills
// the child's group.
rt::awaitable<Result<std::shared_ptr<CodexHandle>>> boot(Options opts, BootSpec spec) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::string> args = {"app-server"};
  // Each override becomes two arguments, `-c` and its value.
  for (auto& o : requests::mcp_config_overrides(spec.mcp_servers)) {
    args.push_back("-c");
    args.push_back(std::move(o));
  }
  proc::EnvList env;
  proc::pair_node_runtime(env, opts.program);
  for (const auto& kv : spec.env) env.push_back(kv);
  // The servers' variables are put into the app-server's own environment as well.
  for (const auto& s : spec.mcp_servers)
    for (const auto& kv : s.env) env.push_back(kv);
  auto started = start_child(opts.program, args, spec.cwd, env);
  if (!started.ok()) co_return std::move(started).error().context("spawning `codex app-server`");
  Pipes pipes = std::move(started).value();

  auto [sink, events_rx] = EventSink::create();
  auto sh = std::make_shared<Shared>(sink, ex);
  sh->session_id = spec.session_id;
  sh->timings = opts.timings;
  sh->model = spec.model;
  for (const auto& s : spec.mcp_servers) sh->mcp_servers.push_back(s.name);

  auto h = std::make_shared<CodexHandle>();
  // The child's pid doubles as its group id, so the child must lead its own process group; each
  // group kill relies on this.
  h->guard = proc::ProcGuard{static_cast<std::uint32_t>(pipes.pid), static_cast<std::uint32_t>(pipes.pid)};
  h->child = std::make_shared<proc::GuardedChild>(pipes.pid);
  h->shared = sh;
  h->reaps = opts.reaps;
  h->cwd = spec.cwd;
  h->carries_collab = session_spec::carries_collab(spec.mcp_servers);
  h->events_rx.emplace(std::move(events_rx));

  // release() gives up the descriptor, so from here the writer task is responsible for it and
  // `pipes` no longer is.
  auto [lines, writer] = stdio_rpc::spawn_writer(h->streams, ex, pipes.in.release());
  sh->writer = std::move(lines);
  h->writer.emplace(std::move(writer));
  // Standard error has to be read even though it is only logged: a child writing to a full pipe
  // would block.
  h->stderr_drain.emplace(stdio_rpc::drain_stderr(h->streams, ex, pipes.err.release(), [](Result<std::string> line) {
    if (!line.ok()) log::debug("codex::stderr", "read error: " + line.error().to_string());
    else log::debug("codex::stderr", line.value());
  }));
  const std::int32_t pgid = pipes.pid;
  // Must run before the request below, whose answer arrives through this reader.
  h->reader.emplace(spawn_stdout_reader(h->streams, sh, ex, pipes.out.release(), pgid));

  auto init = co_await send_request(sh, "initialize", initialize_params());
  if (!init.ok()) co_return std::move(init).error().context("codex `initialize` failed");
  co_return h;
}

// Waits at most `timings.request` and keeps the failures apart: a timeout, a reply channel dropped
// without an answer, and an answer that is itself an error.
rt::awaitable<Result<json::Value>> await_pending(SharedPtr sh, std::uint64_t id, std::string method,
                                                 rt::OneshotReceiver<Outcome> rx) {
  auto answer = co_await sh->pending.wait<Outcome>(id, std::move(rx), sh->timings.request);
  if (!answer.ok()) {
    if (answer.error().kind() == ErrorKind::timeout)
      co_return Error(ErrorKind::timeout, "codex `" + method + "` timed out waiting for a response");
    co_return Error(ErrorKind::no_live_process,
                    "codex `" + method + "`: response channel dropped (reader task ended?)");
  }
  if (!answer.value().ok) co_return Error("codex `" + method + "` returned an error: " + answer.value().value.dump());
  co_return std::move(answer.value().value);
}

// Queues the request and waits for its answer. Even a request that fails in the child comes back
// as an error here, never as a value.
rt::awaitable<Result<json::Value>> send_request(SharedPtr sh, std::string method, json::Value params, bool side) {
  auto [tx, rx] = rt::Oneshot<Outcome>::channel();
  PendingRequest entry;
  // With `side` set, even thread/start stays plain, so its answer does not replace the chat's own
  // thread id or emit a title.
  entry.kind = (!side && (method == "thread/start" || method == "thread/resume")) ? PendingRequest::Kind::thread_open
                                                                                  : PendingRequest::Kind::plain;
  entry.reply.emplace(std::move(tx));
  auto id = sh->queue_request(method, std::move(params), std::move(entry));
  if (!id.ok()) co_return std::move(id).error();
  auto answer = co_await await_pending(sh, id.value(), method, std::move(rx));
  co_return answer;
}

Result<std::uint64_t> Shared::queue_request(std::string_view method, json::Value params, PendingRequest entry) {
  // The atomic counter gives concurrent callers distinct ids.
  const std::uint64_t id = next_id.fetch_add(1);
  // Registered before sending, since the answer may be read on as soon as the line is written and
  // would otherwise find no entry.
  pending.insert(id, std::move(entry));
  // Checked after the insert: the end of the child either finds the entry or is seen here.
  if (gone.load() || !writer.send(codec::codex_codec.encode_request(id, method, std::move(params)))) {
    // Harmless if the drain at the child's end got there first; the caller receives an error
    // either way.
    pending.take(id);
    return Error(ErrorKind::no_live_process, std::string(kWriterClosed));
  }
  return id;
}

// Runs when the child's output ends. Waiting requests are failed first, then the chat's state is
// wound up under the lock: approvals, open items, the active turn, a notice and idle.
void handle_unexpected_termination(Shared& sh, std::int32_t pgid, const std::string& reason) {
  // The leader may be gone while processes it started still run in its group.
  if (pgid > 1) ::kill(-pgid, SIGKILL);
  // Set before the drain: a request inserted too late to be drained then sees `gone` in
  // queue_request and fails there.
  sh.gone = true;
  for (auto& w : sh.pending.drain())
    if (w.reply) w.reply->send(Outcome{false, json::Value(reason)});
  std::lock_guard l(sh.m);
  sh.approvals.clear();
  // Nothing the dead child started can complete any more: its items end before its turn.
  end_open_items(sh, std::nullopt, {});
  // The exchange clears the active turn as it is read, so it can be failed only once.
  if (auto active = std::exchange(sh.active_turn, std::nullopt))
    sh.emit(ev::TurnFailed{active->first, reason, std::nullopt});
  sh.emit(ev::Notice{"error", reason});
  sh.state = SessionState::idle;
  sh.emit(ev::StateChanged{SessionState::idle});
  // Closed last, so that the events above still get through.
  sh.sink.close();
}

// Only the first caller does the work. Setting `done` also tells the destructor not to kill the
// group again.
rt::awaitable<void> shutdown_handle(CodexHandle& h) {
  if (h.done.exchange(true)) co_return;
  // Stopped before the child, so that the end of its output is not reported as an unexpected
  // termination.
  if (auto reader = std::exchange(h.reader, std::nullopt)) reader->abort();
  if (h.child)
    co_await h.guard.shutdown(h.child, h.shared ? h.shared->timings.shutdown_grace : proc::ProcGuard::default_grace);
  if (auto writer = std::exchange(h.writer, std::nullopt)) writer->abort();
  if (h.shared) h.shared->sink.close();
}

}  // namespace qz::adapters::agents::codex::adapter
