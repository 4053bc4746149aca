#include "adapters/agents/codex/account_usage.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "adapters/agents/codex/shared.hpp"
#include "adapters/agents/codex/usage.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"

namespace qz::adapters::agents::codex::usage {

namespace {

using Ev = stdio_rpc::ReaderEvent<codec::Frame>;

json::Value probe_initialize() {
  json::Value p = adapter::initialize_params();
  p["capabilities"]["experimentalApi"] = false;
  return p;
}

// Reads answers until the one to request 2: its result, or why there is none.
rt::awaitable<Result<json::Value>> exchange(std::shared_ptr<rt::Receiver<Ev>> lines) {
  for (;;) {
    auto ev = co_await lines->recv();
    if (!ev) co_return Error("codex app-server exited before answering account/rateLimits/read");
    if (auto* closed = std::get_if<Ev::Closed>(&ev->kind)) {
      if (closed->error) co_return std::move(*closed->error).context("reading codex app-server stdout");
      co_return Error("codex app-server exited before answering account/rateLimits/read");
    }
    if (auto* bad = std::get_if<Ev::Malformed>(&ev->kind)) {
      log::debug(adapter::kTarget,
                 "codex usage probe: skipping unparseable frame (" + bad->error.message() + "): " + bad->line);
      continue;
    }
    auto* resp = std::get_if<codec::Response>(&std::get<Ev::Frame>(ev->kind).frame);
    if (resp == nullptr || !resp->id.is_number()) continue;
    if (resp->id.number() == 1 && resp->error)
      co_return Error("codex `initialize` returned an error: " + resp->error->dump());
    if (resp->id.number() != 2) continue;
    if (resp->error) co_return Error("codex `account/rateLimits/read` returned an error: " + resp->error->dump());
    co_return resp->result.value_or(json::Value());
  }
}

}  // namespace

rt::awaitable<setup::AccountUsage> account_usage_with(std::string program,
                                                      std::vector<std::pair<std::string, std::string>> env,
                                                      std::chrono::milliseconds deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto started = adapter::start_child(program, {"app-server"}, {}, env);
  if (!started.ok())
    co_return "Codex couldn't report its account: " +
        std::move(started).error().context("spawning `codex app-server`").to_string();
  adapter::Pipes pipes = std::move(started).value();
  const pid_t pgid = pipes.pid;
  auto child = std::make_shared<proc::GuardedChild>(pipes.pid);
  auto [tx, rx] = rt::Unbounded<Ev>::channel();
  auto lines = std::make_shared<rt::Receiver<Ev>>(std::move(rx));
  // The three stream tasks; a probe cancelled midway ends them with its frame.
  rt::TaskGroup streams;
  (void)stdio_rpc::spawn_reader(streams, ex, pipes.out.release(), codec::classify,
                                [tx = std::move(tx)](Ev ev) mutable { (void)tx.send(std::move(ev)); });
  (void)stdio_rpc::drain_stderr(streams, ex, pipes.err.release(), [](Result<std::string>) {});
  auto [writer_tx, writer] = stdio_rpc::spawn_writer(streams, ex, pipes.in.release());
  (void)writer_tx.send(codec::codex_codec.encode_request(1, "initialize", probe_initialize()));
  (void)writer_tx.send(codec::codex_codec.encode_request(2, "account/rateLimits/read", json::Value::object()));
  auto op = exchange(lines);
  auto answer = co_await rt::with_timeout(deadline, std::move(op));
  // Whatever the outcome, the child's group goes and the child is reaped here: killed, it ends at once, and
  // no task outlives the probe.
  ::kill(-pgid, SIGKILL);
  co_await streams.stop();
  {
    auto hold = co_await child->lock.lock();
    auto reaped = co_await child->process.wait();
    (void)reaped;
  }
  if (!answer.ok())
    co_return "Codex couldn't report its account: codex app-server didn't answer account/rateLimits/read within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + "s";
  if (!answer.value().ok()) co_return "Codex couldn't report its account: " + answer.value().error().to_string();
  auto windows = map::map_rate_limits(answer.value().value());
  if (!windows) co_return std::string("Codex answered without account rate-limit windows.");
  co_return *windows;
}

rt::awaitable<setup::AccountUsage> account_usage(std::vector<std::pair<std::string, std::string>> env) {
  auto r = co_await account_usage_with("codex", std::move(env), kProbeDeadline);
  co_return r;
}

}  // namespace qz::adapters::agents::codex::usage
