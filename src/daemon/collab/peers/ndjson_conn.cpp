#include "daemon/collab/peers/ndjson_conn.hpp"

#include <limits>
#include <utility>

#include "daemon/collab/peers/pending.hpp"
#include "daemon/wire/frames.hpp"
#include "support/json/writer.hpp"
#include "support/rt/time.hpp"

namespace qz::collab::peers {

NdjsonConn::NdjsonConn(std::shared_ptr<detail::Pending> pending, const rt::Executor& ex, rt::awaitable<void> read_loop,
                       std::unique_ptr<LineWriter> writer)
    : pending_(std::move(pending)), writer_(std::move(writer)) {
  (void)reader_.spawn(ex, std::move(read_loop));
}

NdjsonConn::~NdjsonConn() = default;

bool NdjsonConn::closed() const { return pending_->closed(); }

void NdjsonConn::close() { pending_->end(); }

std::string request_line(std::uint64_t id, std::string_view method, const json::Value& params) {
  std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":" + wire::json_string(method) + ",\"params\":";
  json::append_dump(line, params);
  line += "}\n";
  return line;
}

CallResult read_answer(json::Value answer) {
  auto error = answer.find("error");
  if (error != answer.end()) {
    std::int64_t code = 0;
    std::string message = "unknown error";
    if (error->is_object()) {
      auto c = error->find("code");
      if (c != error->end()) {
        if (c->is_number_unsigned()) {
          if (c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            code = static_cast<std::int64_t>(c->get<std::uint64_t>());
        } else if (c->is_number_integer()) {
          code = c->get<std::int64_t>();
        }
      }
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    return CallError::rpc(code, std::move(message));
  }
  auto result = answer.find("result");
  if (result == answer.end()) return json::Value();
  return json::Value(std::move(*result));
}

namespace {

// Takes a call's entry out of the map however the call ends (an answer already took it: nothing to do).
struct Forget {
  std::shared_ptr<detail::Pending> pending;
  std::uint64_t id;
  ~Forget() { pending->remove(id); }
};

}  // namespace

rt::awaitable<std::optional<WriteFailure>> NdjsonConn::write_request(std::string line, std::shared_ptr<bool> started) {
  auto locking = writing_.lock();
  rt::MutexGuard guard = co_await std::move(locking);
  // The line before may have been given up half written: nothing more goes on this stream.
  if (pending_->closed()) co_return WriteFailure{"the connection is closed", true};
  *started = true;
  try {
    auto write = writer_->write_line(std::move(line));
    auto failed = co_await std::move(write);
    co_return failed;
  } catch (...) {
    // Abandoned mid-line (its time ran out): the stream may hold half a request, so nothing more is
    // written on it.
    pending_->mark_closed();
    throw;
  }
}

rt::awaitable<CallResult> NdjsonConn::call(std::string method, json::Value params, std::chrono::milliseconds timeout) {
  if (pending_->closed()) co_return CallError::unsent("the connection is closed");
  const std::uint64_t id = next_id_.fetch_add(1);
  // Registered before the line leaves, so an immediate answer finds its waiter.
  auto answer = pending_->add(id);
  Forget forget{pending_, id};
  std::string line = request_line(id, method, params);

  auto started = std::make_shared<bool>(false);
  auto writing = rt::with_timeout(timeout, write_request(std::move(line), started));
  auto written = co_await std::move(writing);
  if (!written.ok()) {
    if (!*started) co_return CallError::unsent("no turn to send " + method + " in time: the connection is stuck");
    co_return CallError::timeout();
  }
  std::optional<WriteFailure> failed = std::move(*written);
  if (failed) {
    pending_->mark_closed();
    // Closed while it waited for its turn: the same as closed before it was queued.
    if (!*started) co_return CallError::unsent(std::move(failed->text));
    std::string text = "writing " + method + ": " + failed->text;
    if (failed->nothing_sent) co_return CallError::unsent(std::move(text));
    co_return CallError::io(std::move(text));
  }

  auto waiting = answer.recv_for(timeout);
  Result<json::Value> got = co_await std::move(waiting);
  if (!got.ok()) {
    if (got.error().kind() == ErrorKind::timeout) co_return CallError::timeout();
    co_return CallError::io("the connection closed before " + method + " was answered");
  }
  co_return read_answer(std::move(*got));
}

}  // namespace qz::collab::peers
