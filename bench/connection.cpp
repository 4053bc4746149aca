// The client connection: one `hello`'s round trip through the connection handler (frame, request task,
// router, reply queue, writer) against a plain line echo written here as the floor (one thread that reads,
// finds each line feed and sends the line back: the least any server answering a line must do, and the
// fair floor for `hello`, whose answer the daemon holds ready); 1000
// connections each making requests at once, against the same echo over 1000 connections; 64 connections
// against an echo on 8 threads; a `hello` round trip while other clients send 64 MiB frames (params that
// nothing reads, keys a record does not declare, content blocks of a prompt, a tool call's arguments),
// against the same round trip alone (a floor); and one chat's events, as its harness emits them, fanned out to 10 and 100 attached subscriptions (pump, hub, writers),
// against one thread writing each event line to as many plain sockets, batched per socket as our writers
// batch them.
//
// "ours" is the daemon's connection handler; "peer" the plain fan-out, which does the same work; "floor" the
// echo and the lone round trip, lower bounds rather than the same work (an echo parses and writes no JSON);
// the ratio report follows the table. Every side's client does only what a client must: reads to the line
// feed and checks the answer's id (line_client.hpp); the daemon's `hello` answer is checked once in full.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/sink_adapter.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/frame_request.hpp"
#include "engine_daemon.hpp"
#include "line_client.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace rt = qz::rt;
namespace fs = std::filesystem;
namespace pe = qz::protocol::events;
namespace it = qz::protocol::items;

namespace {

constexpr std::string_view kRequest = "{\"id\":1,\"method\":\"hello\"}\n";

struct Daemon : qz::bench::EngineDaemon {
  // The chat the fan-out benchmark publishes to; archived, so that attaching starts no harness.
  qz::engine::SessionPtr chat() {
    static qz::engine::SessionPtr s = [this] {
      qz::protocol::session::SessionMeta m;
      m.id = "s-0";
      m.host_id = "local";
      m.workspace_path = (dir / "proj").string();
      m.title = "proj";
      m.archived = true;
      if (!qz::core::db::SessionStore(db).upsert_session(m).ok()) std::abort();
      auto log = qz::core::eventlog::EventLog::open_inner(engine->chats().table().session_dir(m.id)).value();
      auto session = std::make_shared<qz::engine::DaemonSession>(
          runtime.executor(), m, log, qz::checkouts::SessionWork::for_folder(m.workspace_path));
      engine->chats().table().sessions().put(m.id, session);
      return session;
    }();
    return s;
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// The fan-out chat's harness, live with its pump running.
const qz::adapters::EventSink& harness() {
  static qz::engine::testing::SinkHarness harness = qz::engine::testing::go_live_on_sink(
      daemon().tasks, daemon().runtime.executor(), daemon().engine, "s-0", daemon().chat());
  return harness.sink;
}

// Echoes every byte back on one thread per connection (the round-trip floor) or on one epoll thread for
// many connections.
class Echo {
 public:
  ~Echo() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : server_fds_) ::close(fd);
  }

  int connect_threaded() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server_fds_.push_back(fds[1]);
    threads_.emplace_back([fd = fds[1]] {
      qz::bench::LineReader lines(fd);
      // The line is sent back with the line feed that follows it in the read buffer.
      for (std::string_view line; (line = lines.next()).data() != nullptr;)
        if (::send(fd, line.data(), line.size() + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(line.size() + 1)) return;
    });
    return fds[0];
  }

  // `n` connections echoed by `loops` epoll loops (one thread each, connections dealt round); returns the
  // clients' ends.
  std::vector<int> connect_many(int n, int loops = 1) {
    std::vector<int> clients;
    for (int l = 0; l < loops; ++l) {
      auto part = connect_loop(n / loops + (l < n % loops ? 1 : 0));
      clients.insert(clients.end(), part.begin(), part.end());
    }
    return clients;
  }

 private:
  std::vector<int> connect_loop(int n) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> clients;
    for (int i = 0; i < n; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      server_fds_.push_back(fds[1]);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fds[1];
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], &ev);
      clients.push_back(fds[0]);
    }
    threads_.emplace_back([this, ep] {
      epoll_event evs[256];
      char buf[8192];
      while (!stop_) {
        int k = ::epoll_wait(ep, evs, 256, 50);
        for (int i = 0; i < k; ++i) {
          ssize_t got = ::recv(evs[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) ::send(evs[i].data.fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
        }
      }
      ::close(ep);
    });
    return clients;
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::vector<int> server_fds_;
};

void BM_RoundTrip_ours(benchmark::State& state) {
  int fd = daemon().connect();
  {
    qz::bench::LineClient client(fd);
    if (client.call(kRequest, 1).rfind("{\"id\":1,\"result\":", 0) != 0) std::abort();
  }
  qz::bench::timed_hellos(state, fd);
  ::close(fd);
}

void BM_RoundTrip_peer(benchmark::State& state) {
  Echo echo;
  int fd = echo.connect_threaded();
  qz::bench::timed_hellos(state, fd);
  ::close(fd);
}

// Every connection keeps one request in flight until it has made `per_conn`; reports requests per second
// and the 99th percentile of the round trips.
void drive(benchmark::State& state, const std::vector<int>& fds, int per_conn) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<double> latencies;
  std::vector<std::chrono::steady_clock::time_point> sent(fds.size());
  std::vector<int> left(fds.size());
  std::vector<std::string> partial(fds.size());
  std::size_t requests = 0;
  for (auto _ : state) {
    latencies.clear();
    std::size_t open = fds.size();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      left[i] = per_conn;
      partial[i].clear();
      sent[i] = std::chrono::steady_clock::now();
      ::send(fds[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    }
    epoll_event evs[512];
    char tmp[4096];
    while (open > 0) {
      int k = ::epoll_wait(ep, evs, 512, 5000);
      if (k <= 0) std::abort();
      for (int e = 0; e < k; ++e) {
        std::size_t i = evs[e].data.u64;
        ssize_t n = ::recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
        if (n <= 0) continue;
        partial[i].append(tmp, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial[i].find('\n')) != std::string::npos) {
          if (!qz::bench::has_id(std::string_view(partial[i]).substr(0, nl), 1)) std::abort();
          partial[i].erase(0, nl + 1);
          auto now = std::chrono::steady_clock::now();
          latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
          ++requests;
          if (--left[i] == 0) {
            --open;
          } else {
            sent[i] = now;
            ::send(fds[i], kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
          }
        }
      }
    }
  }
  ::close(ep);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}

constexpr int kConns = 1000, kPerConn = 20;

void BM_ThousandConnections_ours(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(daemon().connect());
  drive(state, fds, kPerConn);
  for (int fd : fds) ::close(fd);
}

void BM_ThousandConnections_peer(benchmark::State& state) {
  Echo echo;
  auto fds = echo.connect_many(kConns);
  drive(state, fds, kPerConn);
  for (int fd : fds) ::close(fd);
}

// 64 connections against an echo served by 8 threads (as many as a machine of 8 cores gives our workers).
constexpr int kBusyConns = 64, kBusyPerConn = 200, kEchoThreads = 8;

void BM_SixtyFourConnections_ours(benchmark::State& state) {
  std::vector<int> fds;
  for (int i = 0; i < kBusyConns; ++i) fds.push_back(daemon().connect());
  drive(state, fds, kBusyPerConn);
  for (int fd : fds) ::close(fd);
}

void BM_SixtyFourConnections_peer(benchmark::State& state) {
  Echo echo;
  auto fds = echo.connect_many(kBusyConns, kEchoThreads);
  drive(state, fds, kBusyPerConn);
  for (int fd : fds) ::close(fd);
}

// ---- huge frames

// Another client's `hello` round trips while 8 clients keep sending 64 MiB frames (each reads its answer,
// then sends the next): an array of zeros as `hello` params, which nothing reads; and as a key that
// `session.set_title`'s params do not declare, next to the two they do; small content blocks of a prompt,
// which its record reads whole; and a `collab.call` whose arguments hold such an array under a key no tool
// reads. The floor is the same round trips
// with nobody else connected. Beside the latencies: the process's peak resident memory while the abusers
// ran, above what it held before they started (the daemon runs in this process).
constexpr int kAbusers = 8;
constexpr std::size_t kHugeFrame = std::size_t{64} << 20;

std::string huge_frame_of(const std::string& head, const std::string& tail) {
  std::string f = head;
  f.reserve(kHugeFrame + 1);
  while (f.size() + 2 + tail.size() <= kHugeFrame) f += "0,";
  f += tail;
  return f;
}

const std::string& huge_frame() {
  static const std::string frame = huge_frame_of(R"({"id":1,"method":"hello","params":[)", "0]}\n");
  return frame;
}

const std::string& huge_params_frame() {
  static const std::string frame = huge_frame_of(
      R"({"id":1,"method":"session.set_title","params":{"session_id":"s-0","junk":[)", R"(0],"title":"t"}})"
                                                                                       "\n");
  return frame;
}

// `fill` repeated between `head` and `tail` up to the huge frame's size.
std::string huge_frame_filled(const std::string& head, const std::string& fill, const std::string& tail) {
  std::string f = head;
  f.reserve(kHugeFrame + fill.size() + tail.size());
  while (f.size() + fill.size() + tail.size() <= kHugeFrame) f += fill;
  f += tail;
  return f;
}

// Content blocks of a prompt, to a chat that takes none (archived): read whole into the record first.
const std::string& huge_prompt_frame() {
  static const std::string frame = huge_frame_filled(
      R"({"id":1,"method":"session.prompt","params":{"session_id":"s-0","content":[)", R"({"type":"text","text":"a"},)",
      R"({"type":"text","text":"a"}]}})"
      "\n");
  return frame;
}

// A tool call whose arguments hold a key no tool reads and a value read whole.
const std::string& huge_call_frame() {
  static const std::string frame = huge_frame_filled(
      R"({"id":1,"method":"collab.call","params":{"token":"t","tool":"send","arguments":{"text":"x","junk":[)", "0,",
      R"(0],"to":[0,0,0]}}})"
      "\n");
  return frame;
}

// KiB of this process's resident memory: now, or at its peak since reset_peak_rss.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kib = std::strtol(line + n, nullptr, 10);
  std::fclose(f);
  return kib;
}

void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

class Abusers {
 public:
  explicit Abusers(const std::string& frame) {
    for (int i = 0; i < kAbusers; ++i) {
      threads_.emplace_back([this, &frame] {
        int fd = daemon().connect();
        const std::string& f = frame;
        char tmp[4096];
        while (!stop_) {
          if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) break;
          std::size_t lines = 0;
          while (lines == 0) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) break;
            lines += static_cast<std::size_t>(std::count(tmp, tmp + n, '\n'));
          }
          if (lines == 0) break;
          ++frames_;
        }
        ::close(fd);
      });
    }
  }
  ~Abusers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::vector<std::thread> threads_;
};

// The round trips start once a large frame is being read; the peak counts until every abuser had one
// answered (or a minute passed).
void hello_during(benchmark::State& state, const std::string& frame) {
  int fd = daemon().connect();
  std::uint64_t served = 0;
  reset_peak_rss();
  const long before = status_kib("VmRSS:");
  {
    Abusers abusers(frame);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (qz::server::large_reads_running() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qz::bench::timed_hellos(state, fd);
    while (abusers.frames() < kAbusers && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    served = abusers.frames();
  }
  state.counters["huge_frames"] = static_cast<double>(served);
  state.counters["peak_added_mib"] = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
  ::close(fd);
}

void BM_HelloDuringHugeFrames_ours(benchmark::State& state) { hello_during(state, huge_frame()); }

void BM_HelloDuringHugeParamsFrames_ours(benchmark::State& state) {
  daemon().chat();
  hello_during(state, huge_params_frame());
}

void BM_HelloDuringHugePromptFrames_ours(benchmark::State& state) {
  daemon().chat();
  hello_during(state, huge_prompt_frame());
}

void BM_HelloDuringHugeCallFrames_ours(benchmark::State& state) { hello_during(state, huge_call_frame()); }

void BM_HelloDuringHugeFrames_floor(benchmark::State& state) {
  int fd = daemon().connect();
  qz::bench::timed_hellos(state, fd);
  ::close(fd);
}

// ---- fan-out

pe::EventPayload delta() { return pe::ItemDelta{"a-1", it::TextDelta{"some streamed words of an answer "}}; }

constexpr std::uint64_t kFanEvents = 1000;  // per iteration
constexpr std::uint64_t kWindow = 32;       // events not yet at every subscriber; a subscription queues 64

// Reads event lines from every subscriber's socket on one epoll thread and notes, for each event, when the
// last subscriber got it.
class FanReader {
 public:
  explicit FanReader(std::vector<int> fds) : fds_(std::move(fds)), partial_(fds_.size()) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~FanReader() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
  }

  // A new round of kFanEvents events after `base_seq`.
  void start_round(std::uint64_t base_seq) {
    std::lock_guard l(m_);
    base_ = base_seq;
    counts_.assign(kFanEvents, 0);
    done_.store(0);
    for (auto& t : sent_) t.store(0);
  }
  void mark_sent(std::uint64_t k) {
    sent_[k].store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  }
  // Events every subscriber has received this round.
  std::uint64_t done() const { return done_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(); }
  std::vector<double>& latencies() { return latencies_; }

 private:
  void run() {
    epoll_event evs[256];
    char tmp[65536];
    while (!stop_) {
      int k = ::epoll_wait(ep_, evs, 256, 20);
      for (int e = 0; e < k; ++e) {
        std::size_t i = evs[e].data.u64;
        ssize_t n = ::recv(fds_[i], tmp, sizeof tmp, MSG_DONTWAIT);
        if (n <= 0) continue;
        std::string& p = partial_[i];
        p.append(tmp, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = p.find('\n', start)) != std::string::npos) {
          line(std::string_view(p).substr(start, nl - start));
          start = nl + 1;
        }
        p.erase(0, start);
      }
    }
  }

  void line(std::string_view l) {
    if (l.find("\"method\":\"detached\"") != std::string_view::npos) failed_ = true;
    auto at = l.find("\"seq\":");
    if (l.find("\"method\":\"event\"") == std::string_view::npos || at == std::string_view::npos) return;
    std::uint64_t seq = std::strtoull(l.data() + at + 6, nullptr, 10);
    std::lock_guard lk(m_);
    if (seq <= base_ || seq > base_ + kFanEvents) return;
    std::uint64_t k = seq - base_ - 1;
    if (++counts_[k] != fds_.size()) return;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto t0 = sent_[k].load(std::memory_order_acquire);
    latencies_.push_back(static_cast<double>(now - t0) / 1000.0);
    if (k + 1 > done_.load()) done_.store(k + 1, std::memory_order_release);
  }

  std::vector<int> fds_;
  std::vector<std::string> partial_;
  int ep_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::mutex m_;
  std::uint64_t base_ = 0;
  std::vector<std::uint32_t> counts_;
  std::atomic<std::uint64_t> done_{0};
  std::array<std::atomic<std::int64_t>, kFanEvents> sent_{};
  std::vector<double> latencies_;
};

void wait_round(const FanReader& reader) {
  while (reader.done() < kFanEvents && !reader.failed()) std::this_thread::yield();
}

void report_fan(benchmark::State& state, FanReader& reader, std::size_t subs) {
  auto& v = reader.latencies();
  std::sort(v.begin(), v.end());
  if (!v.empty()) state.counters["p99_us"] = v[v.size() * 99 / 100];
  const auto events = static_cast<double>(state.iterations() * kFanEvents);
  state.counters["events/s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.counters["lines/s"] = benchmark::Counter(events * static_cast<double>(subs), benchmark::Counter::kIsRate);
}

void BM_FanOut_ours(benchmark::State& state) {
  const auto subs = static_cast<std::size_t>(state.range(0));
  auto session = daemon().chat();
  std::vector<int> fds;
  const std::string attach =
      R"({"id":1,"method":"session.attach","params":{"subscription_id":"sub","session_id":"s-0"}})"
      "\n";
  for (std::size_t i = 0; i < subs; ++i) {
    int fd = daemon().connect();
    if (::send(fd, attach.data(), attach.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(attach.size())) std::abort();
    std::string got;
    char tmp[65536];
    while (got.find("{\"id\":1,") == std::string::npos || got.find('\n', got.find("{\"id\":1,")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) std::abort();
      got.append(tmp, static_cast<std::size_t>(n));
    }
    if (got.find("\"error\"") != std::string::npos) {
      state.SkipWithError(("attach failed: " + got).c_str());
      return;
    }
    fds.push_back(fd);
  }
  FanReader reader(fds);
  const auto& sink = harness();
  for (auto _ : state) {
    reader.start_round(session->log->last_seq());
    for (std::uint64_t k = 0; k < kFanEvents; ++k) {
      // Spins like the peer: a timer's sleep lasts several times the wait for one event here.
      while (k >= reader.done() + kWindow && !reader.failed()) std::this_thread::yield();
      reader.mark_sent(k);
      sink.emit(delta(), {});
    }
    wait_round(reader);
    if (reader.failed()) {
      state.SkipWithError("a subscriber was detached");
      break;
    }
  }
  report_fan(state, reader, subs);
  for (int fd : fds) ::close(fd);
}

// One thread writes each event line to every subscriber's socket, batching as our writers do: a socket's
// lines gather in its buffer and go out in one write when the buffer would pass 64 KiB, when the window of
// events not yet at every subscriber is full (the writer has nothing more to take), and at the round's end.
void BM_FanOut_peer(benchmark::State& state) {
  const auto subs = static_cast<std::size_t>(state.range(0));
  std::vector<int> clients, servers;
  for (std::size_t i = 0; i < subs; ++i) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    clients.push_back(fds[0]);
    servers.push_back(fds[1]);
  }
  const std::string event_json = pe::Event{1, 0, delta()}.to_json();
  constexpr std::size_t kBatch = 65536;
  std::vector<std::string> pending(subs);
  auto flush = [&] {
    for (std::size_t i = 0; i < subs; ++i) {
      if (pending[i].empty()) continue;
      ::send(servers[i], pending[i].data(), pending[i].size(), MSG_NOSIGNAL);
      pending[i].clear();
    }
  };
  FanReader reader(clients);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    reader.start_round(seq);
    for (std::uint64_t k = 0; k < kFanEvents; ++k) {
      if (k >= reader.done() + kWindow) {
        flush();
        while (k >= reader.done() + kWindow && !reader.failed()) std::this_thread::yield();
      }
      reader.mark_sent(k);
      ++seq;
      std::string line = R"({"method":"event","params":{"subscription_id":"sub","seq":)" + std::to_string(seq) +
                         R"(,"event":)" + event_json + "}}\n";
      if (pending[0].size() + line.size() > kBatch) flush();
      for (auto& p : pending) p += line;
    }
    flush();
    wait_round(reader);
  }
  report_fan(state, reader, subs);
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
}

BENCHMARK(BM_RoundTrip_ours)->Name("RoundTrip/ours")->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RoundTrip_peer)->Name("RoundTrip/floor")->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ThousandConnections_ours)->Name("ThousandConnections/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandConnections_peer)->Name("ThousandConnections/floor")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixtyFourConnections_ours)
    ->Name("SixtyFourConnections/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixtyFourConnections_peer)
    ->Name("SixtyFourConnections/floor")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One run each: every start of the abusers costs seconds of 64 MiB frames.
BENCHMARK(BM_HelloDuringHugeFrames_ours)->Name("HelloDuringHugeFrames/ours")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_HelloDuringHugeFrames_floor)->Name("HelloDuringHugeFrames/floor")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_HelloDuringHugeParamsFrames_ours)
    ->Name("HelloDuringHugeParamsFrames/ours")
    ->UseRealTime()
    ->Iterations(20000);
BENCHMARK(BM_HelloDuringHugeFrames_floor)->Name("HelloDuringHugeParamsFrames/floor")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_HelloDuringHugePromptFrames_ours)
    ->Name("HelloDuringHugePromptFrames/ours")
    ->UseRealTime()
    ->Iterations(20000);
BENCHMARK(BM_HelloDuringHugeFrames_floor)->Name("HelloDuringHugePromptFrames/floor")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_HelloDuringHugeCallFrames_ours)->Name("HelloDuringHugeCallFrames/ours")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_HelloDuringHugeFrames_floor)->Name("HelloDuringHugeCallFrames/floor")->UseRealTime()->Iterations(20000);
BENCHMARK(BM_FanOut_ours)
    ->Name("FanOut/ours")
    ->ArgName("subs")
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOut_peer)
    ->Name("FanOut/peer")
    ->ArgName("subs")
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QZ_BENCH_RATIO_MAIN()
