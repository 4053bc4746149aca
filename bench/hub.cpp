// A component bench of the event hub, in process with chats injected: not what a user feels, which
// bench_serve_acp_prompt (StreamTurn) and bench_session_attach measure through `qz serve` and its socket.
// Events of item deltas go through hub -> log -> 0, 1 and 10 subscribers, for one chat and spread over 100
// chats. Each chat's events come as a harness's unpaced burst reaches its pump: one after another, with the
// lines of a run held and then released to the subscribers' writers, posted, as the pump does. Counters give
// events/s and the hub's p99 latency per event (a run's release included, not its writers' work). Beside it,
// without a ratio, the event log's own append of the same events (Hub/log): our code below the hub, so a
// baseline, not a floor. And a cold attach (snapshot) of a 100k-event chat, with two baselines beside it,
// also without a ratio: the event log's own snapshot, and the log's bytes read once in this process
// (ColdAttach100k/read). The cold attach's floor, a program of its own, is bench_session_attach's. Run
// pinned to two cores (taskset -c), alternated (--benchmark_enable_random_interleaving=true), repeated
// (--benchmark_repetitions=5): the console report then gives each side's median and spread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.hpp"
#include "daemon/app/stores.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/wire/frame_io.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace bh {

namespace pe = qz::protocol::events;
namespace it = qz::protocol::items;
namespace rt = qz::rt;
namespace text = qz::text;
namespace wire = qz::wire;
using qz::core::eventlog::EventLog;
using qz::engine::Engine;
using qz::engine::SessionPtr;

constexpr int kBatch = 1000;
constexpr std::string_view kDetachedLine = R"({"method":"detached")";

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-hub-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

pe::EventPayload delta() { return pe::ItemDelta{"a-1", it::TextDelta{"some streamed words of an answer "}}; }

struct Daemon {
  TempDir dir;
  std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 4});
  std::shared_ptr<Engine> engine;
  std::vector<std::pair<std::string, SessionPtr>> chats;
  std::vector<rt::JoinHandle<void>> readers;
  rt::TaskGroup tasks;  // readers and producers: ends after the runtime, which stops them
  // Subscriptions the hub detached as lagging: a run that has any did not deliver every event.
  std::shared_ptr<std::atomic<int>> detached = std::make_shared<std::atomic<int>>(0);

  explicit Daemon(int n_chats) {
    auto db = qz::core::db::Db::open(dir.path / "qz.sqlite3").value();
    engine = Engine::create(runtime->executor(), dir.path, qz::app::engine_stores(db), qz::app::engine_ports()).value();
    for (int i = 0; i < n_chats; ++i) {
      qz::protocol::session::SessionMeta m;
      m.id = "s-" + std::to_string(i);
      m.host_id = "local";
      m.workspace_path = (dir.path / "proj").string();
      m.title = "proj";
      if (!qz::core::db::SessionStore(db).upsert_session(m).ok()) std::abort();
      auto log = EventLog::open_inner(engine->chats().table().session_dir(m.id)).value();
      auto s = std::make_shared<qz::engine::DaemonSession>(runtime->executor(), m, log,
                                                           qz::checkouts::SessionWork::for_folder(m.workspace_path));
      engine->chats().table().sessions().put(m.id, s);
      chats.emplace_back(m.id, s);
    }
  }
  ~Daemon() {
    for (auto& r : readers) r.abort();
    runtime.reset();
  }

  // Subscribers that read as fast as they can, so none lags: each puts its lines into a buffer as a
  // connection's writer does (taking what is queued once woken), without the socket. Registered on a worker,
  // as attach does.
  void subscribe(int n) {
    for (const auto& [id, s] : chats)
      for (int i = 0; i < n; ++i) {
        auto [tx, rx] = rt::Mpsc<text::Line>::channel(4096);
        readers.push_back(
            tasks.spawn(runtime->executor(), [rx = std::move(rx), d = detached]() mutable -> rt::awaitable<void> {
              std::string buf;
              buf.reserve(wire::kWriterBuffer);
              while (auto line = co_await rx.recv()) {
                for (; line; line = rx.try_recv()) {
                  if (buf.size() + line->size() + 1 > wire::kWriterBuffer) buf.clear();
                  const std::size_t start = buf.size();
                  line->append_to(buf);
                  if (!line->is_prefixed() && std::string_view(buf).substr(start).starts_with(kDetachedLine) &&
                      ++*d == 1)
                    std::fprintf(stderr, "%s\n", buf.c_str() + start);
                  buf += '\n';
                }
                benchmark::DoNotOptimize(buf.data());
                buf.clear();  // written out once nothing more is queued
              }
            }));
        auto e = engine;
        auto conn_id = static_cast<std::uint64_t>(readers.size());
        rt::block_on(*runtime, [e, id = id, i, conn_id, tx = tx]() -> rt::awaitable<void> {
          e->subs()->register_subscription("sub" + std::to_string(i), id, false, conn_id, tx);
          co_return;
        });
      }
  }

  // kBatch events, spread evenly over the chats: one sequential producer per chat, as a pump is. Each is
  // spawned from this plain thread, so it starts from the workers' shared queue as a pump woken by its
  // harness's output does; spawned from a task on a worker, each would run its first step, here its whole
  // burst, inside the spawner's step, one chat after another. The latency of each hub call, with the release
  // that ends a run, is added to `latencies`.
  void run_batch(std::vector<double>& latencies) {
    auto e = engine;
    auto per_chat = kBatch / static_cast<int>(chats.size());
    auto lat = std::make_shared<std::vector<std::vector<double>>>(chats.size());
    std::vector<rt::JoinHandle<void>> producers;
    for (std::size_t c = 0; c < chats.size(); ++c) {
      auto id = chats[c].first;
      auto s = chats[c].second;
      producers.push_back(tasks.spawn(runtime->executor(), [e, id, s, per_chat, lat, c]() -> rt::awaitable<void> {
        for (int i = 0; i < per_chat; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          // Held as the pump holds a burst: while more of it is queued, in runs of kHeldRun.
          const bool hold = (i + 1) % qz::engine::kHeldRun != 0 && i + 1 < per_chat;
          auto op = e->chats().hub().on_event_inner(id, s, delta(), std::nullopt, false, hold);
          co_await std::move(op);
          if (!hold) e->subs()->release(id);
          (*lat)[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      }));
    }
    rt::block_on(*runtime, [&producers]() -> rt::awaitable<void> {
      for (auto& p : producers) co_await p.join();
    });
    for (auto& v : *lat) latencies.insert(latencies.end(), v.begin(), v.end());
  }
};

double p99(std::vector<double>& v) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(static_cast<double>(v.size() - 1) * 0.99);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_Hub_ours(benchmark::State& state) {
  Daemon d(static_cast<int>(state.range(0)));
  d.subscribe(static_cast<int>(state.range(1)));
  std::vector<double> latencies;
  for (auto _ : state) d.run_batch(latencies);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = p99(latencies);
  state.counters["detached"] = d.detached->load();
}

// The same events appended to the chats' logs directly: serialise, write, no hub, no subscriber.
void BM_Hub_log(benchmark::State& state) {
  TempDir dir;
  const int n = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<EventLog>> logs;
  for (int i = 0; i < n; ++i) logs.push_back(EventLog::open_inner(dir.path / std::to_string(i)).value());
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      if (!logs[static_cast<std::size_t>(i % n)]->append(delta()).ok()) std::abort();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The cold chat's 100k events: deltas, and a completed answer every tenth event.
void fill_cold_chat(EventLog& log) {
  for (int i = 0; i < 100'000; ++i) {
    auto appended = i % 10 == 0
                        ? log.append(pe::ItemCompleted{"i" + std::to_string(i),
                                                       it::AgentMessage{{it::TextBlock{"an answer of some words"}}}})
                        : log.append(delta());
    if (!appended.ok()) std::abort();
  }
}

// Attach with nothing held to a chat of 100k events: a cold snapshot. Beside it, without a ratio, the log's
// bytes read once, and the event log's own snapshot (what the engine falls back to).
void BM_ColdAttach_ours(benchmark::State& state) {
  Daemon d(1);
  auto& log = d.chats[0].second->log;
  fill_cold_chat(*log);
  d.chats[0].second->update_meta([&](auto& meta) { meta.last_seq = log->last_seq(); });
  auto e = d.engine;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto [tx, rx] = rt::Mpsc<text::Line>::channel(4);
    auto r = rt::block_on(*d.runtime, [e, tx = tx, n]() -> rt::awaitable<qz::Result<void>> {
      auto op = e->chats().hub().attach_tail("s-0", "sub", std::nullopt, false, 300, n, tx);
      auto res = co_await std::move(op);
      co_return res;
    });
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(rx.try_recv());
    e->chats().hub().detach(n++, "sub");
  }
}

void BM_ColdAttach_snapshot(benchmark::State& state) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path).value();
  fill_cold_chat(*log);
  for (auto _ : state) benchmark::DoNotOptimize(log->snapshot({}).items.size());
}

// The chat's log read once from start to end in 64 KiB reads, its lines found and nothing parsed: what a
// cold attach cannot go below, measured here only as a baseline.
void BM_ColdAttach_read(benchmark::State& state) {
  TempDir dir;
  {
    auto log = EventLog::open_inner(dir.path).value();
    fill_cold_chat(*log);
  }
  const std::string path = (dir.path / "events.jsonl").string();
  std::vector<char> buf(65536);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t lines = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
}

}  // namespace bh

BENCHMARK(bh::BM_Hub_ours)
    ->Name("Hub/ours")
    ->ArgNames({"chats", "subs"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({100, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bh::BM_Hub_log)
    ->Name("Hub/log")
    ->ArgNames({"chats", "subs"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({100, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bh::BM_ColdAttach_ours)->Name("ColdAttach100k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bh::BM_ColdAttach_snapshot)->Name("ColdAttach100k/snapshot")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bh::BM_ColdAttach_read)->Name("ColdAttach100k/read")->UseRealTime()->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN()
