#pragma once
// A client of the daemon's own request protocol (one JSON object per line, {"id","method","params"} out,
// {"id","result"} or {"id","error"} back) over any connected byte stream: another daemon's peer stream, or
// qz.sock for `qz mcp`.
//
//   auto conn = peers::start_ndjson(ex, read_half, write_half);     // ndjson_stream.hpp: any Asio halves
//   CallResult r = co_await conn->call("hello", json::Value(), 20s);
//
// Any number of calls may wait on one connection; each takes a fresh id (1, 2, …) and answers are matched
// by id in whatever order they come. One read-loop task reads everything; lines that are not answers
// (notifications, garbage, answers nobody waits for) are dropped. A line from the other side is capped at
// 64 MiB: a longer one, bytes that are not UTF-8 or the end of the stream end the connection, and every
// waiting call fails. A closed connection stays closed: its owner makes a new one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/collab/peers/call_error.hpp"
#include "support/json/value.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/task.hpp"

namespace qz::collab::peers {

namespace detail {
class Pending;
}

// Why a line could not be written: the transport's text, and whether not one byte of it left (then the
// other side cannot have seen the request, and repeating it is safe).
struct WriteFailure {
  std::string text;
  bool nothing_sent = false;
};

// The writing half of a stream: writes one whole line and flushes it; the failure, or none.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual rt::awaitable<std::optional<WriteFailure>> write_line(std::string line) = 0;
};

class NdjsonConn {
 public:
  // Use start_ndjson (ndjson_stream.hpp), which makes the read loop feeding `pending`; it runs on `ex` as a
  // task of the connection.
  NdjsonConn(std::shared_ptr<detail::Pending> pending, const rt::Executor& ex, rt::awaitable<void> read_loop,
             std::unique_ptr<LineWriter> writer);
  // Stops the read loop and releases the writing half (the other side reads the end of the stream).
  ~NdjsonConn();
  NdjsonConn(const NdjsonConn&) = delete;
  NdjsonConn& operator=(const NdjsonConn&) = delete;

  // Sends one request and waits up to `timeout` for its answer, counted from when the line was written;
  // handing the line over (waiting for the writer, then writing) takes at most `timeout` as well, so a
  // peer that stopped reading holds neither this call nor the ones queued behind it for ever. The caller
  // keeps the connection alive until the call ends. A failed write closes the connection; it is Unsent when
  // no byte of the line left (the other side never saw the request), Io otherwise. Out of time before its
  // turn to write: Unsent; out of time while writing: the connection is closed (it may hold half a line)
  // and the call times out.
  rt::awaitable<CallResult> call(std::string method, json::Value params, std::chrono::milliseconds timeout);

  // Known to be unusable: the stream ended or a write failed. Never cleared.
  bool closed() const;
  // Closed for good by its owner: every waiting call fails now and no new one starts.
  void close();

 private:
  // Writes `line` in its turn; `started` is set once the turn came.
  rt::awaitable<std::optional<WriteFailure>> write_request(std::string line, std::shared_ptr<bool> started);

  std::shared_ptr<detail::Pending> pending_;
  rt::TaskGroup reader_;  // the read loop
  rt::Mutex writing_;     // one request line at a time
  std::unique_ptr<LineWriter> writer_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The request line of a call, line feed included: {"id":N,"method":M,"params":P} with all three members.
std::string request_line(std::uint64_t id, std::string_view method, const json::Value& params);

// What an answer object says: the `result` (null when absent), or an Rpc error when it has an `error`
// member of any value (code and message taken when they have the right types, else 0 and "unknown error").
CallResult read_answer(json::Value answer);

}  // namespace qz::collab::peers
