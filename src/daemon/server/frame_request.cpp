/*
 * Turns one frame's text into a wire::Request or into the error line that answers it, so a
 * FrameRequest has either its request or its answer filled. The shaped reader looks at the head
 * first, then builds as much of the params as the method's shape asks for. A frame that fails gets
 * a second pass to tell broken JSON from a malformed request. Large frames do this work, and later
 * their dispatch, on the blocking pool behind one shared semaphore.
 */
#include "daemon/server/frame_request.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "daemon/rpc/methods.hpp"
#include "daemon/server/conn_log.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::server {

namespace {

// Reads and dispatches draw on the same kLargeReads permits: with two large frames being read, a
// large dispatch waits as well.
rt::Semaphore& large_read_places() {
  static rt::Semaphore places(kLargeReads);
  return places;
}

std::atomic<std::size_t> large_reads_now{0};
std::atomic<std::size_t> large_reads_peak{0};

// Text that is not JSON yields no id, so the answer goes out without one.
FrameRequest no_json(std::string_view line, std::uint64_t conn_id, const Error& error) {
  const std::string why = error.to_string();
  log::warn(kServerLog,
            fmt::format("conn {}: invalid JSON ({} bytes), replying parse error ({})", conn_id, line.size(), why));
  FrameRequest out;
  out.answer = wire::error_frame_line(std::nullopt, wire::kParseError, "parse error: " + why);
  return out;
}

// `id` is the one still found in the malformed frame, which lets the client match the error to its
// request; nullopt when there was none.
FrameRequest no_request(std::string_view line, std::uint64_t conn_id, const Error& error,
                        std::optional<std::uint64_t> id) {
  const std::string why = error.to_string();
  log::warn(kServerLog, fmt::format("conn {}: invalid request shape ({} bytes), replying invalid-request error ({})",
                                    conn_id, line.size(), why));
  FrameRequest out;
  out.answer = wire::error_frame_line(id, wire::kInvalidRequest, "invalid request: " + why);
  return out;
}

}  // namespace

const json::Shape& params_shape_by_table(std::string_view method) {
  if (method == "auth") return json::kWhole;
  const rpc::Method* m = rpc::find_method(method);
  return m != nullptr ? *m->params_shape : json::kUnread;
}

const json::Shape& params_read_whole(std::string_view) { return json::kWhole; }

FrameRequest read_frame_request(std::string_view line, std::uint64_t conn_id) {
  FrameRequest out;
  auto request = wire::read_request(line);
  if (request.ok()) {
    out.request.emplace(std::move(*request));
    return out;
  }
  // read_request fails for bad syntax and bad shape alike; parsing again decides which error the
  // client gets.
  auto parsed = json::parse(line);
  if (!parsed.ok()) return no_json(line, conn_id, parsed.error());
  return no_request(line, conn_id, request.error(), wire::request_id_of(*parsed));
}

FrameRequest read_frame_request_shaped(std::string_view line, std::uint64_t conn_id, ParamsShape shapes) {
  auto head = wire::read_request_head(line);
  if (head.ok()) {
    const json::Shape& shape = shapes(head->method);
    FrameRequest out;
    if (shape.kind == json::Shape::Kind::unread) {
      // Nobody reads these params, so an empty json::Value stands in for them.
      out.request.emplace(wire::Request{head->id, std::move(head->method), json::Value()});
      return out;
    }
    if (shape.kind == json::Shape::Kind::whole) return read_frame_request(line, conn_id);
    // The same scan as the head's, so it reads as the head did.
    auto request = wire::read_request_shaped(line, shape);
    // The full read settles which error applies, and it logs the refusal.
    if (!request.ok()) return read_frame_request(line, conn_id);
    out.request.emplace(std::move(*request));
    return out;
  }
  if (auto checked = wire::check_json(line); !checked.ok()) return no_json(line, conn_id, checked.error());
  return no_request(line, conn_id, head.error(), wire::request_id_in(line));
}

rt::awaitable<FrameRequest> read_large_frame_request(std::string line, std::uint64_t conn_id, ParamsShape shapes) {
  auto wait = large_read_places().acquire();
  rt::SemaphorePermit place = co_await std::move(wait);
  const std::size_t now = large_reads_now.fetch_add(1) + 1;
  std::size_t most = large_reads_peak.load();
  // Raises the peak without a lock: with a peak of 1 and `now` at 2 it stores 2. A failed exchange
  // reloads `most`, and the loop ends once another thread has stored as much.
  while (now > most && !large_reads_peak.compare_exchange_weak(most, now)) {}
  // Declared after `place`, so destroyed before it: the count drops before the permit is free, and
  // a waiting read cannot push it past kLargeReads.
  struct Done {
    ~Done() { large_reads_now.fetch_sub(1); }
  } done;
  // The lambda owns the text, as the reader takes only a view and runs on another thread.
  auto read = [line = std::move(line), conn_id, shapes] { return read_frame_request_shaped(line, conn_id, shapes); };
  auto op = rt::spawn_blocking(std::move(read));
  FrameRequest out = co_await std::move(op);
  co_return out;
}

rt::awaitable<rpc::Dispatched> dispatch_large(wire::Request request, rpc::RequestCtx ctx) {
  auto wait = large_read_places().acquire();
  rt::SemaphorePermit place = co_await std::move(wait);
  wire::Request given = std::move(request);
  rpc::RequestCtx context = std::move(ctx);
  // Mutable, so that the captured request and context can be moved out into the dispatch.
  auto run = [given = std::move(given), context = std::move(context)]() mutable {
    return rpc::dispatch_now(std::move(given), std::move(context));
  };
  auto op = rt::spawn_blocking(std::move(run));
  rpc::Dispatched out = co_await std::move(op);
  co_return out;
}

std::size_t large_reads_running() { return large_reads_now.load(); }

std::size_t large_reads_most() { return large_reads_peak.load(); }

}  // namespace qz::server
