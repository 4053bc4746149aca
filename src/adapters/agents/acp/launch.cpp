// Starting an agent: its process in a session of its own, the three tasks on its standard streams, the
// chat's shared state and the `initialize` handshake; what its output says is routed from here.

#include <signal.h>

#include <cstdlib>
#include <deque>
#include <map>

#include "adapters/agents/acp/launch.hpp"
#include "adapters/agents/acp/chunk_line.hpp"
#include "adapters/agents/acp/shared.hpp"
#include "adapters/agents/def.hpp"
#include "adapters/stdio_rpc/batched_reader.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"
#include "sys/path_gate.hpp"

namespace qz::adapters::agents::acp::adapter {

namespace {

namespace fs = std::filesystem;

// The daemon's environment without the variables that would make an agent think it runs inside Claude
// Code, with `over` set on top in order (a later setting wins).
std::vector<std::string> child_env(const proc::EnvList& over) {
  std::map<std::string, std::string, std::less<>> last;
  std::vector<std::string> order;
  for (const auto& [k, v] : over) {
    if (!last.count(k)) order.push_back(k);
    last[k] = v;
  }
  std::vector<std::string> out;
  for (std::string& kv : sys::environment()) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    if (name == "CLAUDECODE" || name == "CLAUDE_CODE_ENTRYPOINT" || last.count(name)) continue;
    out.push_back(std::move(kv));
  }
  for (const auto& k : order) out.push_back(k + "=" + last[k]);
  return out;
}

struct StderrTail {
  std::mutex m;
  std::deque<std::string> lines;
};

// Reads the `initialize` result into the handle: capabilities, authentication methods, steering.
void record_initialize(AcpHandle& h, const json::Value& result) {
  h.raw_auth_methods = json::Value::array();
  if (result.is_object()) {
    auto am = result.find("authMethods");
    if (am != result.end() && am->is_array()) h.raw_auth_methods = *am;
  }
  auto pv = result.is_object() ? result.find("protocolVersion") : result.end();
  if (!result.is_object() || pv == result.end() || !pv->is_number_integer()) {
    log::warn(kTarget,
              std::string("acp: `initialize` result doesn't match the ACP schema, ignoring its capabilities: ") +
                  (result.is_object() ? "missing field `protocolVersion`" : "expected an object"));
    return;
  }
  auto caps = result.find("agentCapabilities");
  h.agent_capabilities = caps != result.end() && caps->is_object() ? *caps : json::Value::object();
  for (const auto& m : h.raw_auth_methods) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    auto name = m.find("name");
    if (id == m.end() || !id->is_string()) continue;
    h.auth_methods.push_back(
        {id->get<std::string>(), name != m.end() && name->is_string() ? name->get<std::string>() : ""});
  }
  auto meta = result.find("_meta");
  if (meta != result.end() && meta->is_object()) {
    auto st = meta->find("steering");
    if (st != meta->end() && st->is_object()) {
      auto sup = st->find("supported");
      h.supports_steering = sup != st->end() && sup->is_boolean() && sup->get<bool>();
    }
  }
}

}  // namespace

void on_agent_output(const SharedPtr& sh, std::int32_t pgid, stdio_rpc::ReaderEvent<codec::Frame> event) {
  using Ev = stdio_rpc::ReaderEvent<codec::Frame>;
  if (auto* f = std::get_if<Ev::Frame>(&event.kind)) {
    if (auto* resp = std::get_if<codec::Response>(&f->frame)) {
      if (!resp->id.is_number() || resp->id.number() < 0) {
        log::warn(kTarget, "acp: response with a non-numeric/negative id " + resp->id.display() +
                               ", ignoring (we only ever send plain non-negative integer ids)");
        return;
      }
      const auto id = static_cast<std::uint64_t>(resp->id.number());
      {
        std::lock_guard l(sh->m);
        if (sh->loading_request == id) sh->loading_request.reset();
      }
      Answer a;
      if (resp->result) a = Answer{true, std::move(*resp->result)};
      else if (resp->error) a = Answer{false, std::move(*resp->error)};
      else a = Answer{false, json::Value("empty response (no result or error)")};
      if (auto w = sh->pending.take(id)) w->send(std::move(a));
      else log::warn(kTarget, "acp: response for unknown/already-handled request id " + std::to_string(id));
      return;
    }
    if (auto* req = std::get_if<codec::Request>(&f->frame)) {
      handle_agent_request(*sh, f->line, req->id, req->method, req->params);
      return;
    }
    auto& note = std::get<codec::Notification>(f->frame);
    if (note.method == "session/update") {
      handle_session_update(*sh, f->line, note.params);
      return;
    }
    if (note.method == "$/cancel_request") {
      handle_cancel_request(*sh, f->line, note.params);
      return;
    }
    log::debug("acp::unmapped", "unhandled notification `" + note.method + "`");
    return;
  }
  if (auto* m = std::get_if<Ev::Malformed>(&event.kind)) {
    log::warn(kTarget, "acp: unparseable frame, skipping (" + m->error.message() + "): " + m->line);
    return;
  }
  auto& closed = std::get<Ev::Closed>(event.kind);
  if (sh->shutting_down.load()) {
    sh->close_sink();
    abandon_in_flight(*sh, "acp session shut down");
    return;
  }
  std::string reason;
  if (closed.error) {
    reason = "acp agent stdout read error: " + closed.error->to_string();
    log::warn(kTarget, "acp: " + reason);
  } else {
    reason = "acp agent exited unexpectedly (stdout closed)";
    log::debug(kTarget, "acp: " + reason);
  }
  handle_unexpected_termination(*sh, pgid, reason);
}

void keep_stderr_line(std::deque<std::string>& tail, std::string line) {
  std::string_view t = text::trim(line);
  if (t.empty() || t.starts_with("at ")) return;
  if (tail.size() >= 3) tail.pop_front();
  // The first 300 characters, not bytes.
  std::size_t i = 0, chars = 0;
  while (i < t.size() && chars < 300) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  tail.emplace_back(t.substr(0, std::min(i, t.size())));
}

Error spawn_error(int err_no, const std::string& program, const std::string& cmd, const fs::path& cwd) {
  Error cause = Error::from_errno("spawn", err_no);
  if (err_no != ENOENT) return Error(ErrorKind::io, "spawning ACP agent `" + cmd + "`: " + cause.message());
  std::error_code ec;
  if (!fs::is_directory(cwd, ec))
    return Error(ErrorKind::io, "can't start ACP agent `" + cmd + "`: workspace `" + cwd.string() + "` does not exist");
  for (const RegistryEntry* r : agents::builtin_registry()) {
    std::string joined;
    for (std::string_view w : r->launch) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    if (joined == cmd)
      return Error(ErrorKind::unavailable, "`" + program + "` is not installed on this host — install " +
                                               std::string(r->display_name) +
                                               " from the harness setup (harness.install " + std::string(r->id) + ")");
  }
  return Error(ErrorKind::unavailable, "`" + program + "` not found on PATH");
}

json::Value initialize_params() {
  json::Value p = json::Value::object();
  p["protocolVersion"] = 1;
  json::Value caps = json::Value::object();
  caps["fs"] = {{"readTextFile", false}, {"writeTextFile", false}};
  caps["terminal"] = false;
  caps["auth"] = {{"terminal", false}};
  caps["elicitation"] = {{"form", json::Value::object()}, {"url", json::Value::object()}};
  p["clientCapabilities"] = std::move(caps);
  p["clientInfo"] = {{"name", "velmar-row"}, {"version", "0.1.1"}};
  return p;
}

rt::awaitable<Result<std::shared_ptr<AcpHandle>>> launch(Timings timings, std::shared_ptr<rt::TaskGroup> reaps,
                                                         SessionSpec spec) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string cmd = agent_cmd_of(spec).value_or("claude-agent-acp");
  auto words = text::split_white_space(cmd);
  if (words.empty()) co_return Error(ErrorKind::invalid_params, "acp SessionSpec::agent_cmd is empty");

  proc::EnvList env;
  // The login shell's PATH, once the daemon has adopted it.
  if (auto p = sys::program_path()) {
    proc::EnvList probe{{"PATH", *p}};
    proc::pair_node_runtime(probe, words[0]);
    if (probe[0].second != *p) env.push_back(probe[0]);
  }
  for (const auto& kv : spec.env) env.push_back(kv);
  for (const auto& s : spec.mcp_servers)
    for (const auto& kv : s.env) env.push_back(kv);
  auto started =
      proc::spawn_piped(words[0], std::vector<std::string>(words.begin() + 1, words.end()), spec.cwd, child_env(env));
  if (!started.ok()) {
    if (started.error().os_error() != 0) co_return spawn_error(started.error().os_error(), words[0], cmd, spec.cwd);
    co_return std::move(started).error().context("spawning ACP agent `" + cmd + "`");
  }
  proc::PipedChild c = std::move(started).value();

  auto [sink, events_rx] = EventSink::create();
  auto sh = std::make_shared<Shared>(sink);
  sh->session_id = spec.session_id;
  sh->ex = ex;
  sh->timings = timings;

  auto h = std::make_shared<AcpHandle>();
  h->agent_cmd = cmd;
  h->shared = sh;
  h->reaps = std::move(reaps);
  h->child = std::make_shared<proc::GuardedChild>(c.pid);
  h->guard = {static_cast<std::uint32_t>(c.pid), static_cast<std::uint32_t>(c.pid)};
  h->events_rx.emplace(std::move(events_rx));
  h->carries_collab = session_spec::carries_collab(spec.mcp_servers);
  sh->tasks = h->tasks;

  auto [lines, writer] = stdio_rpc::spawn_writer(h->streams, ex, c.in.release());
  sh->writer = std::move(lines);
  h->writer.emplace(std::move(writer));
  auto tail = std::make_shared<StderrTail>();
  auto drain = stdio_rpc::drain_stderr(h->streams, ex, c.err.release(), [tail](Result<std::string> line) {
    if (!line.ok()) {
      log::debug("acp::stderr", "read error: " + line.error().to_string());
      return;
    }
    log::debug("acp::stderr", line.value());
    std::lock_guard l(tail->m);
    keep_stderr_line(tail->lines, std::move(line).value());
  });
  const std::int32_t pgid = c.pid;
  h->reader.emplace(stdio_rpc::spawn_batched_reader(
      h->streams, ex, c.out.release(), codec::classify, sh->sink,
      [sh, pgid](stdio_rpc::ReaderEvent<codec::Frame> e) { on_agent_output(sh, pgid, std::move(e)); },
      [sh](std::string& line) { return emit_exact_chunk(*sh, line); }));

  auto init = co_await request(sh, "initialize", initialize_params(), timings.initialize);
  if (!init.ok()) {
    auto waited = co_await rt::with_timeout(timings.stderr_wait, drain.join());
    (void)waited;
    std::vector<std::string> lines_copy;
    {
      std::lock_guard l(tail->m);
      lines_copy.assign(tail->lines.begin(), tail->lines.end());
    }
    Error e = std::move(*init.failure).context("acp `initialize` failed");
    if (!lines_copy.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < lines_copy.size(); ++i) joined += (i ? " | " : "") + lines_copy[i];
      e = Error(e.kind(), e.to_string() + "; `" + h->agent_cmd + "` printed: " + joined);
    }
    co_return e;  // dropping the handle kills the agent
  }
  record_initialize(*h, *init.result);
  co_return h;
}

AcpHandle::~AcpHandle() {
  if (!shared) return;
  shared->shutting_down.store(true);
  if (!killed.exchange(true) && child) ::kill(-static_cast<pid_t>(guard.pgid), SIGKILL);
  if (reader) reader->abort();
  if (writer) writer->abort();
  tasks.reset();  // the group's end aborts what still runs
  shared->close_sink();
  abandon_in_flight(*shared, "acp session handle dropped");
  // The killed leader is reaped off this thread.
  if (child && child->process.status() == std::nullopt && shared->ex && reaps) {
    reaps->spawn(shared->ex, [c = child]() -> rt::awaitable<void> {
      auto hold = co_await c->lock.lock();
      auto reaped = co_await c->process.wait();
      (void)reaped;
    });
  }
}

std::optional<std::string> AcpHandle::native_session_id() const {
  if (!shared) return std::nullopt;
  std::lock_guard l(shared->m);
  return shared->native_session_id;
}

void handle_unexpected_termination(Shared& sh, std::int32_t pgid, const std::string& reason) {
  ::kill(-pgid, SIGKILL);
  std::lock_guard l(sh.m);
  sh.approvals.clear();
  sh.turns.queue.clear();
  auto active = std::exchange(sh.turns.active, std::nullopt);
  close_open_text_items_locked(sh);
  finalize_open_tool_calls_locked(sh, std::nullopt);
  if (active) sh.emit(protocol::events::TurnFailed{*active, reason, std::nullopt});
  // The engine gives the last error notice as the reason the agent stopped.
  sh.sink.notice("error", reason);
  // Always reported, whatever the last state was: clients show the chat as no longer working.
  sh.state = protocol::ids::SessionState::idle;
  sh.emit(protocol::events::StateChanged{protocol::ids::SessionState::idle});
  sh.close_sink();
  for (auto& waiter : sh.pending.drain()) waiter.send(Answer{false, json::Value(reason)});
}

}  // namespace qz::adapters::agents::acp::adapter
