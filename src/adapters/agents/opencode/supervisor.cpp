// One event stream per working folder of a server: connect, split, route each event to its chat, and
// reconnect with a growing pause. Every time a stream opens, reconciliation catches up on what may have
// been missed while none was open.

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

void handle_raw_event(OpencodeServer* server, std::string raw, EmitBatch& batch, Followup* later) {
  if (!handle_part_delta(server, raw, batch)) handle_event_tree(server, raw, batch, later);
}

void handle_event_tree(OpencodeServer* server, const std::string& raw, EmitBatch& batch, Followup* later) {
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
  auto session = server->find(*id);
  if (!session) return;
  batch.hold(session->events);
  map_and_emit(raw, server, session, type, *props, later);
}

namespace {

// The order of one stream's events between the thread that reads it and its dispatcher task. The reader
// handles each chunk's events where they arrive; an event that needs the server first (a diff, a sub-agent's
// identity) hands the stream to the dispatcher, which awaits that work, handles the events queued behind it
// and hands the stream back once none is left. One side at a time handles events, so they keep stream order.
struct Relay {
  std::mutex m;
  bool dispatching = false;  // the dispatcher has the stream: events queue behind its work
  Followup work;
  std::deque<std::string> queued;
  bool ended = false;  // the reader is done
  bool gone = false;   // the dispatcher is done: whatever ended it, the reader stops too
  rt::Notify wake;
};

// Marks the dispatcher gone however its frame ends (finished, failed, aborted).
struct Leaving {
  Relay* relay;
  ~Leaving() {
    std::lock_guard l(relay->m);
    relay->gone = true;
  }
};

// The dispatcher: the work handed over, then what queued behind it, until the stream is handed back; ends
// once the reader is done and nothing is left.
rt::awaitable<void> dispatch(std::weak_ptr<OpencodeServer> weak, std::shared_ptr<Relay> relay) {
  Leaving leaving{relay.get()};
  for (;;) {
    Followup work;
    {
      std::lock_guard l(relay->m);
      if (relay->work) work = std::exchange(relay->work, std::nullopt);
      else if (relay->ended && !relay->dispatching) co_return;
    }
    if (!work) {
      co_await relay->wake.notified();
      continue;
    }
    co_await std::move(*work);
    for (;;) {
      std::deque<std::string> lines;
      {
        std::lock_guard l(relay->m);
        if (relay->queued.empty()) {
          relay->dispatching = false;
          break;
        }
        lines.swap(relay->queued);
      }
      auto server = weak.lock();
      if (!server) co_return;
      Followup later;
      {
        EmitBatch held;
        while (!later && !lines.empty()) {
          handle_raw_event(server.get(), std::move(lines.front()), held, &later);
          lines.pop_front();
        }
      }
      server.reset();
      if (later) {
        std::lock_guard l(relay->m);
        for (auto& line : relay->queued) lines.push_back(std::move(line));
        relay->queued.swap(lines);
        relay->work = std::move(later);
        break;
      }
    }
  }
}

// The reader's side, on the stream's thread: splits each chunk and handles its events there, all of a chunk
// reaching each chat at once. The server is used only under the switch's gate while its stop flag is clear.
class ChunkHandler {
 public:
  ChunkHandler(OpencodeServer* server, std::shared_ptr<StreamSwitch> sw, std::shared_ptr<Relay> relay)
      : server_(server), switch_(std::move(sw)), relay_(std::move(relay)) {}

  // False stops the stream: stopped, the dispatcher gone, or a failure (logged; nothing may be thrown
  // through libcurl).
  bool operator()(std::string_view chunk) {
    try {
      std::lock_guard gate(switch_->gate);
      return !switch_->stop.load() && handle(chunk);
    } catch (const std::exception& e) {
      log::error(kTarget, std::string("opencode: handling the event stream failed: ") + e.what());
      return false;
    }
  }

 private:
  bool handle(std::string_view chunk) {
    bool mine;
    {
      std::lock_guard l(relay_->m);
      if (relay_->gone) return false;
      mine = !relay_->dispatching;
    }
    EmitBatch held;
    Followup later;
    behind_.clear();
    splitter_.feed(chunk, [&](std::string raw) {
      if (!mine || later) behind_.push_back(std::move(raw));
      else handle_raw_event(server_, std::move(raw), held, &later);
      return true;
    });
    std::size_t next = 0;  // the first of `behind_` not handled or queued yet
    while (later || next < behind_.size()) {
      bool handed = false;
      {
        std::lock_guard l(relay_->m);
        if (relay_->gone) return false;
        if (later) {
          relay_->work = std::move(later);
          later.reset();
          relay_->dispatching = true;
          handed = true;
        }
        if (relay_->dispatching) {
          for (; next < behind_.size(); ++next) relay_->queued.push_back(std::move(behind_[next]));
          if (!handed) break;
        }
      }
      if (handed) {
        relay_->wake.notify_one();
        break;
      }
      // The dispatcher handed the stream back meanwhile: the rest is handled here.
      while (!later && next < behind_.size()) handle_raw_event(server_, std::move(behind_[next++]), held, &later);
    }
    return true;
  }

  OpencodeServer* server_;
  std::shared_ptr<StreamSwitch> switch_;
  std::shared_ptr<Relay> relay_;
  sse::Splitter splitter_;
  std::vector<std::string> behind_;
};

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

// The blocking reader of one stream: its events handled chunk by chunk (ChunkHandler), one signal to
// `opened` once it is open. Built outside the coroutine (GCC 12 mishandles init-captures made inside
// coroutine frames).
auto stream_reader(http::Client client, std::string directory, OpencodeServer* server, std::shared_ptr<StreamSwitch> sw,
                   std::shared_ptr<Relay> relay, rt::UnboundedSender<bool> opened) {
  return [client = std::move(client), directory = std::move(directory), server, sw = std::move(sw),
          relay = std::move(relay), opened = std::move(opened)]() mutable -> Result<void> {
    ChunkHandler handle(server, sw, relay);
    std::shared_ptr<std::atomic<bool>> stop(sw, &sw->stop);
    auto r = client.stream(
        {"event"}, {{"directory", directory}}, std::chrono::seconds(10), [&] { opened.send(true); },
        [&](std::string_view chunk) { return chunk.empty() || handle(chunk); }, std::move(stop));
    opened = {};
    {
      std::lock_guard l(relay->m);
      relay->ended = true;
    }
    relay->wake.notify_one();
    return r;
  };
}

rt::awaitable<void> run_supervisor(std::weak_ptr<OpencodeServer> weak, std::string directory,
                                   std::shared_ptr<StreamSwitch> sw) {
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
    if (!server || server->exited || sw->stop.load()) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    auto relay = std::make_shared<Relay>();
    auto [open_tx, open_rx] = rt::Unbounded<bool>::channel();
    auto connected_at = std::make_shared<std::optional<rt::Clock::time_point>>();
    auto dispatcher = server->tasks.spawn(ex, dispatch(weak, relay));
    auto watcher = server->tasks.spawn(ex, reconcile_on_open(weak, directory, std::move(open_rx), first, connected_at));
    http::Client client = server->client;
    // The stream may outlive a stop, so it holds no server: its reader uses it under the switch only.
    auto reading = stream_reader(std::move(client), directory, server.get(), sw, relay, std::move(open_tx));
    server.reset();
    auto outcome = co_await rt::spawn_blocking(std::move(reading));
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
      if (!again || again->exited || sw->stop.load()) co_return;
    }
    co_await rt::sleep_for(delay);
    delay = std::min(delay * 2, max_delay);
  }
}

}  // namespace

void ensure_event_supervisor(const std::shared_ptr<OpencodeServer>& server, const std::string& directory) {
  auto sw = std::make_shared<StreamSwitch>();
  {
    std::lock_guard l(server->m);
    if (!server->supervisors.emplace(directory, sw).second) return;
  }
  server->tasks.spawn(server->ex, run_supervisor(server, directory, sw));
}

}  // namespace qz::adapters::agents::opencode::adapter
