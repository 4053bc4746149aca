// How soon a sleeping `collab.wait` answers once a message for its caller is stored and announced, against
// the floor of the same message stored, announced and claimed with no wait in between, in one run. Each
// iteration: the wait is asleep (its first pass found nothing); the clock starts; the message is inserted
// and announced as sending does; the clock stops when the wait's answer is back (ours) or when the bare
// claim returned (floor). The largest wake-up seen is printed as max_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "collab_daemon.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/delivery/wait/wait.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace {

using namespace qz;
namespace cs = core::db::collab_store;
using Clock = std::chrono::steady_clock;

struct WaitDaemon : bench::CollabBenchDaemon {
  std::string token;

  WaitDaemon() : CollabBenchDaemon("wait") {
    attach();
    token = services->collab()->attach_external("ext-bench", "bench");
  }
  cs::NewMessage message() {
    return CollabBenchDaemon::message({"m-1/ext-bench", "bench", "bench", "laptop"}, "ext-bench");
  }
};

// The daemon and the cursor below are the benchmark loop's, which blocks on each call until it ends.

// Stored and announced as a send does, on the blocking pool.
rt::awaitable<void> store_and_announce(WaitDaemon* w) {
  auto m = w->message();
  auto db = w->db;
  auto inserting = rt::spawn_blocking([db, m] { return core::db::MessageStore(db).insert_message(m, 100); });
  auto inserted = co_await std::move(inserting);
  if (!inserted.ok()) std::abort();
  auto row = std::get<cs::Inserted>(*inserted).row;
  auto announcing = collab::delivery::announce(w->services->collab()->delivery(), {row});
  co_await std::move(announcing);
}

rt::awaitable<double> one_wake(WaitDaemon* w, std::string* cursor) {
  protocol::params::CollabWaitParams p;
  p.token = w->token;
  p.timeout_ms = 50000;
  if (!cursor->empty()) p.cursor = *cursor;
  auto ex = co_await boost::asio::this_coro::executor;
  auto waiting =
      w->tasks.spawn(ex, collab::delivery::wait::wait(w->services->collab(), w->services->collab()->delivery(), p));
  // Asleep: registered, and its first pass (a few statements) long done.
  while (!w->services->collab()->delivery()->state().is_waiting("ext-bench"))
    co_await rt::sleep_for(std::chrono::microseconds(200));
  co_await rt::sleep_for(std::chrono::milliseconds(3));
  const auto start = Clock::now();
  auto storing = store_and_announce(w);
  co_await std::move(storing);
  auto answer = co_await waiting.join();
  const auto took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer.ok() || answer->events.size() != 1) std::abort();
  *cursor = answer->cursor;
  // The guard's kick is the wait's last step; let it settle outside the clock.
  while (w->services->collab()->delivery()->state().is_waiting("ext-bench"))
    co_await rt::sleep_for(std::chrono::microseconds(200));
  co_return took;
}

rt::awaitable<double> one_floor(WaitDaemon* w) {
  co_await rt::sleep_for(std::chrono::milliseconds(3));
  const auto start = Clock::now();
  auto storing = store_and_announce(w);
  co_await std::move(storing);
  auto db = w->db;
  auto claiming =
      rt::spawn_blocking([db] { return core::db::MessageStore(db).claim_queued("ext-bench", 50, cs::kViaWait); });
  auto claimed = co_await std::move(claiming);
  if (!claimed.ok() || claimed->size() != 1) std::abort();
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

void Wake_ours(benchmark::State& state) {
  WaitDaemon w;
  std::string cursor;
  double worst = 0;
  for (auto _ : state) {
    const double took = rt::block_on(w.runtime, one_wake(&w, &cursor));
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["max_ms"] = worst * 1000;
}

void Wake_floor(benchmark::State& state) {
  WaitDaemon w;
  double worst = 0;
  for (auto _ : state) {
    const double took = rt::block_on(w.runtime, one_floor(&w));
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["max_ms"] = worst * 1000;
}

}  // namespace

BENCHMARK(Wake_ours)->Name("Wake/ours")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(Wake_floor)->Name("Wake/floor")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

QZ_BENCH_RATIO_MAIN()
