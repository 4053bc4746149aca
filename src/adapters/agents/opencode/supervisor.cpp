// One event stream per working folder of a server: connect, split, route each event to its chat, and
// reconnect with a growing pause. Every time a stream opens, reconciliation catches up on what may have
// been missed while none was open.

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>

#include "adapters/agents/opencode/delta_event.hpp"
#include "adapters/agents/opencode/sse.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace {

const json::Value& null_json() {
  static const json::Value kNull;
  return kNull;
}

std::optional<std::string> string_at(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return std::nullopt;
    auto f = cur->find(key);
    if (f == cur->end()) return std::nullopt;
    cur = &*f;
  }
  if (!cur->is_string()) return std::nullopt;
  return cur->get<std::string>();
}

}  // namespace

std::optional<std::string> event_session_id(const std::string& type, const json::Value& props) {
  if (auto id = string_at(props, {"sessionID"})) return id;
  if (type == "message.part.updated") return string_at(props, {"part", "sessionID"});
  if (type == "session.created" || type == "session.updated" || type == "session.deleted")
    return string_at(props, {"info", "id"});
  if (type == "message.updated") return string_at(props, {"info", "sessionID"});
  return std::nullopt;
}

const std::shared_ptr<SessionCtx>& EventRun::find(std::string_view opencode_id) {
  auto found = server_->find(opencode_id);
  if (!found) return none_;
  held_.hold(found->events);
  last_id_.assign(opencode_id);
  last_ = std::move(found);
  return last_;
}

void EventRun::release() {
  unlock_chat();
  last_.reset();
  held_.release();
}

void handle_raw_event(EventRun& run, std::string_view raw, Followup* later) {
  if (handle_exact_part_delta(run, raw)) return;
  std::string valid;
  raw = sse::Splitter::valid_line(raw, valid);
  if (!handle_part_delta(run, raw)) handle_event_tree(run, std::string(raw), later);
}

void handle_event_tree(EventRun& run, const std::string& raw, Followup* later) {
  run.unlock_chat();  // mapping takes the chat's lock itself
  auto parsed = json::parse(raw);
  if (!parsed.ok()) {
    log::warn(kTarget, "opencode: unparseable SSE frame, skipping (" + parsed.error().to_string() + "): " + raw);
    return;
  }
  const auto& v = parsed.value();
  std::string type;
  const json::Value* props = &null_json();
  if (v.is_object()) {
    if (auto t = v.find("type"); t != v.end() && t->is_string()) type = t->get<std::string>();
    if (auto p = v.find("properties"); p != v.end()) props = &*p;
  }
  auto id = event_session_id(type, *props);
  if (!id) return;
  const auto& session = run.chat(*id);
  if (!session) return;
  map_and_emit(raw, run.server(), session, type, *props, later);
}

namespace {

// How much of a stream's body may wait for the dispatcher: the reader pauses (and the server with it) beyond
// it, so a server that outpaces the chats never fills the daemon's memory. A window of many reads pauses the
// reader seldom, and keeps the dispatcher busy while it takes up again.
constexpr std::size_t kStreamWindow = std::size_t{4} << 20;

// Gives the window up when the dispatcher goes, however it goes: what is still queued for it is never given
// back, and the reader must read on to hear that nobody takes its chunks any more.
struct WindowRelease {
  std::shared_ptr<sys::http::StreamWindow> window;
  ~WindowRelease() { window->unlimit(); }
};

// The events of a chunk that reach the chats' streams together. A read of a fast stream holds more than a
// thousand events; queued as one batch they would be a megabyte of events in memory at once, grown anew for
// every chunk. A run this long fills a queue block small enough to be kept from run to run (rt::detail::Ring
// keeps up to 64 KiB), where a longer one would free its block at the next short run and grow it again; it
// also bounds how long a run of deltas keeps its chat's lock.
constexpr int kRunEvents = 128;
static_assert(kRunEvents * sizeof(EventPair) <= rt::detail::Ring<EventPair>::kKeepBytes);

// The body arrives in reads already split into lines, handled here one by one in stream order; what a
// read's events produced reaches each chat's stream at once, at the read's end (or every kRunEvents events
// of a long one). An event that needs the server first (a diff, a sub-agent's identity) is finished before
// the next one is mapped. Each read is given back to the stream's window once handled (what waits for a
// follow-up is copied out of it).
rt::awaitable<void> dispatch(std::weak_ptr<OpencodeServer> weak, rt::Receiver<sse::Read> rx,
                             std::shared_ptr<sys::http::StreamWindow> window) {
  WindowRelease release{window};
  EventSink::Gathered gathered;  // from run to run
  while (auto read = co_await rx.recv()) {
    auto server = weak.lock();
    if (!server) co_return;
    Followup later;
    std::deque<std::string> after;
    {
      EventRun run(server.get(), &gathered);
      int in_run = 0;
      // Lines are made valid UTF-8 as they are handled: the usual delta is checked by its reading.
      for (std::size_t k = 0; k < read->lines(); ++k) {
        const std::string_view raw = read->line(k);
        if (later) {
          after.emplace_back(raw);
        } else {
          handle_raw_event(run, raw, &later);
          if (++in_run == kRunEvents) {
            run.release();
            in_run = 0;
          }
        }
      }
    }
    window->consumed(std::move(read->bytes()));  // its memory goes to a coming read
    server.reset();
    while (later) {
      auto job = std::move(*later);
      later.reset();
      co_await std::move(job);
      server = weak.lock();
      if (!server) co_return;
      EventRun run(server.get(), &gathered);
      while (!later && !after.empty()) {
        handle_raw_event(run, after.front(), &later);
        after.pop_front();
      }
      server.reset();
    }
  }
}

rt::awaitable<void> reconcile_on_open(std::weak_ptr<OpencodeServer> weak, std::string directory,
                                      rt::Receiver<bool> opened, std::shared_ptr<bool> first,
                                      std::shared_ptr<std::optional<rt::Clock::time_point>> connected_at) {
  auto got = co_await opened.recv();
  if (!got) co_return;
  *connected_at = rt::Clock::now();
  auto server = weak.lock();
  if (!server) co_return;
  co_await reconcile(server, directory, !*first);
  *first = false;
}

// What the reader of one stream passes its reads on through. They go through a strand of their own over
// the runtime's workers, not as continuations of the read: the dispatcher then handles one read on another
// worker while the client reads the next. The channel closes once the last read queued here has gone.
struct Handoff {
  explicit Handoff(rt::UnboundedSender<sse::Read> tx) : reads(std::move(tx)) {}
  rt::UnboundedSender<sse::Read> reads;
  sse::Splitter splitter;         // used by the stream's callbacks alone, one at a time
  std::atomic<bool> gone{false};  // the dispatcher has gone: the stream stops
};

// The reader of one stream: each read of the body to `reads`, one signal to `opened` once it is open. It
// finds where the read's data lines lie, while the bytes are still in its core's cache, and copies nothing:
// the dispatcher, which mostly has more to do per byte, parses them, and the events' memory is made and
// freed by it alone. The senders go with the stream's callbacks when it ends, which ends the dispatcher and
// the watcher. Built outside the coroutine (GCC 12 mishandles init-captures made inside coroutine frames).
auto read_stream(const http::Client& client, std::string directory, std::stop_token stop, rt::Executor workers,
                 rt::UnboundedSender<sse::Read> reads, rt::UnboundedSender<bool> opened,
                 std::shared_ptr<sys::http::StreamWindow> window) {
  http::Query query{{"directory", std::move(directory)}};
  auto on_open = [opened = std::move(opened)]() mutable { opened.send(true); };
  auto handoff = std::make_shared<Handoff>(std::move(reads));
  auto on_chunk = [handoff, strand = boost::asio::make_strand(std::move(workers))](std::string chunk) {
    if (handoff->gone.load(std::memory_order_relaxed)) return false;
    if (chunk.empty()) return true;
    boost::asio::post(strand, [handoff, read = handoff->splitter.split(std::move(chunk))]() mutable {
      if (!handoff->reads.send(std::move(read))) handoff->gone.store(true, std::memory_order_relaxed);
    });
    return true;
  };
  return client.stream({"event"}, std::move(query), std::chrono::seconds(10), std::move(on_open), std::move(on_chunk),
                       std::move(stop), std::move(window));
}

rt::awaitable<void> run_supervisor(std::weak_ptr<OpencodeServer> weak, std::string directory, std::stop_source stop) {
  std::chrono::milliseconds delay;
  std::chrono::milliseconds max_delay;
  {
    auto server = weak.lock();
    if (!server) co_return;
    delay = server->opts.backoff_initial;
    max_delay = server->opts.backoff_max;
  }
  const auto initial = delay;
  auto first = std::make_shared<bool>(true);
  for (;;) {
    auto server = weak.lock();
    if (!server || server->exited || stop.stop_requested()) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::Unbounded<sse::Read>::channel();
    auto [open_tx, open_rx] = rt::Unbounded<bool>::channel();
    auto connected_at = std::make_shared<std::optional<rt::Clock::time_point>>();
    auto window = std::make_shared<sys::http::StreamWindow>(kStreamWindow);
    auto dispatcher = server->tasks.spawn(ex, dispatch(weak, std::move(rx), window));
    if (!dispatcher) window->unlimit();  // never started: nobody gives back
    auto watcher = server->tasks.spawn(ex, reconcile_on_open(weak, directory, std::move(open_rx), first, connected_at));
    http::Client client = server->client;
    rt::Executor workers = server->ex;
    server.reset();  // the stream may outlive a stop; it holds no server
    auto reading = read_stream(client, directory, stop.get_token(), std::move(workers), std::move(tx),
                               std::move(open_tx), std::move(window));
    auto outcome = co_await std::move(reading);
    if (watcher) {
      try {
        co_await watcher.join();
      } catch (...) {
        // A failed reconciliation is logged by the runtime; the stream goes on.
      }
    }
    if (*connected_at && rt::Clock::now() - **connected_at >= max_delay) delay = initial;
    if (!outcome.ok()) {
      log::warn(kTarget, "opencode: /event stream error for " + directory + ": " + outcome.error().to_string());
    } else {
      log::debug(kTarget, "opencode: /event stream ended cleanly for " + directory);
    }
    if (dispatcher) {
      auto drained = co_await rt::with_timeout(std::chrono::seconds(10), dispatcher.join());
      if (!drained.ok()) dispatcher.abort();
    }
    {
      auto again = weak.lock();
      if (!again || again->exited || stop.stop_requested()) co_return;
    }
    co_await rt::sleep_for(delay);
    delay = std::min(delay * 2, max_delay);
  }
}

}  // namespace

void ensure_event_supervisor(const std::shared_ptr<OpencodeServer>& server, const std::string& directory) {
  std::stop_source stop = std::stop_source(std::nostopstate);
  {
    std::lock_guard l(server->m);
    auto [at, fresh] = server->supervisors.try_emplace(directory);
    if (!fresh) return;
    stop = at->second;
  }
  server->tasks.spawn(server->ex, run_supervisor(server, directory, stop));
}

}  // namespace qz::adapters::agents::opencode::adapter
