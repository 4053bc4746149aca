// Requests to the agent: ids from the chat's counter, a waiter per id, deadlines, and the failing of every
// waiter when the agent is gone.

#include "adapters/agents/acp/shared.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::agents::acp::adapter {

// None also when the error is a plain reason text, as `abandon_in_flight` sends.
std::optional<std::int64_t> Reply::rpc_code() const {
  if (!rpc_error || !rpc_error->is_object()) return std::nullopt;
  auto it = rpc_error->find("code");
  if (it == rpc_error->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string rpc_error_message(const json::Value& error) {
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  return json::dump(error);
}

rt::awaitable<Reply> request(SharedPtr sh, std::string method, json::Value params,
                             std::optional<std::chrono::milliseconds> deadline, bool load) {
  Reply reply;
  reply.method = method;
  // The atomic increment gives concurrent requests distinct ids without taking `m`.
  const std::uint64_t id = sh->next_request_id.fetch_add(1);
  auto [tx, rx] = rt::Oneshot<Answer>::channel();
  // The waiter is registered before the line is sent; otherwise a quick answer could arrive with
  // nobody waiting for its id.
  sh->pending.insert(id, std::move(tx));
  if (load) {
    // Set before sending, so updates replayed during the load are already recognised. The mutex is
    // not recursive, so the caller must not hold `m`.
    std::lock_guard l(sh->m);
    sh->loading_request = id;
  }
  std::string line = codec::acp_codec.encode_request(id, method, std::move(params));
  if (!sh->send_line(std::move(line))) {
    // No answer can come for an unsent request, so its waiter is removed.
    sh->pending.take(id);
    reply.failure = Error(ErrorKind::closed, "acp agent writer channel closed");
    co_return reply;
  }
  auto limit = deadline.value_or(std::chrono::milliseconds::max());
  auto answer = co_await sh->pending.wait<Answer>(id, std::move(rx), limit);
  if (!answer.ok()) {
    if (answer.error().kind() == ErrorKind::timeout) {
      reply.timed_out = true;
      reply.failure = Error(ErrorKind::timeout, "acp `" + method + "` timed out waiting for a response");
    } else {
      reply.failure = Error(ErrorKind::closed, "acp `" + method + "`: response channel dropped (reader task ended?)");
    }
    co_return reply;
  }
  if (answer.value().ok) {
    reply.result = std::move(answer.value().value);
    co_return reply;
  }
  // Covers both the agent's error and a local reason text; `failure` is then built from the moved
  // value.
  reply.rpc_error = std::move(answer.value().value);
  reply.failure = Error("acp `" + method + "` returned an error: " + json::dump(*reply.rpc_error));
  co_return reply;
}

// Waiters wake with a failed answer whose value is `reason`. Takes `m` itself, so call it without
// holding it.
void abandon_in_flight(Shared& sh, const std::string& reason) {
  for (auto& waiter : sh.pending.drain()) waiter.send(Answer{false, json::Value(reason)});
  std::lock_guard l(sh.m);
  sh.turns.queue.clear();
}

}  // namespace qz::adapters::agents::acp::adapter
