// How soon a message stored for an idle chat reaches that chat's harness as the prompt of its next turn,
// against the floor of the same message stored and claimed with no drain in between, in one run. Each
// iteration: the chat is idle; the clock starts; the message is inserted and the chat's drain kicked as
// sending does; the clock stops when the harness's prompt call holds the message (ours) or when the bare
// claim returned (floor). The harness then ends the turn, outside the clock. The largest time seen is printed
// as max_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "collab_daemon.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/sink_adapter.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "core/db/sessions.hpp"

namespace {

using namespace qz;
namespace cs = core::db::collab_store;
namespace ev = protocol::events;
using Clock = std::chrono::steady_clock;

// A harness that takes every prompt at once and remembers when the last one came.
class PromptedSink : public engine::testing::SinkAdapter {
 public:
  using SinkAdapter::SinkAdapter;
  rt::awaitable<Result<std::string>> prompt(adapters::HandlePtr, adapters::ContentBlocks) override {
    int turn;
    {
      std::lock_guard l(m_);
      at_ = Clock::now();
      turn = ++prompts_;
    }
    cv_.notify_all();
    co_return "t-" + std::to_string(turn);
  }
  // When prompt number `n` came; blocks until it has.
  Clock::time_point prompted(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return prompts_ >= n; });
    return at_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Clock::time_point at_;
  int prompts_ = 0;
};

// One idle chat, s-to, live on the prompted harness with its event pump running, and delivery attached.
struct DeliveryDaemon : bench::CollabBenchDaemon {
  collab::delivery::DeliveryPtr delivery;
  engine::SessionPtr chat;
  std::shared_ptr<PromptedSink> harness;
  std::optional<adapters::EventSink> sink;  // set once the chat is live
  rt::JoinHandle<void> pump;

  DeliveryDaemon() : CollabBenchDaemon("delivery") {
    protocol::session::SessionMeta m;
    m.id = "s-to";
    m.host_id = "local";
    m.workspace_path = dir.string();
    m.harness = protocol::ids::Harness::claude_code;
    m.title = "the recipient";
    m.approval_mode = "auto";
    m.created_at_ms = 1;
    if (!core::db::SessionStore(db).upsert_session(m).ok()) std::abort();
    auto log = core::eventlog::EventLog::open_inner(engine->chats().table().session_dir(m.id));
    if (!log.ok()) std::abort();
    chat = std::make_shared<engine::DaemonSession>(runtime.executor(), m, *log,
                                                   checkouts::SessionWork::for_folder(m.workspace_path));
    engine->chats().table().sessions().put(m.id, chat);
    auto [events, stream] = adapters::EventSink::create();
    sink.emplace(std::move(events));
    harness = std::make_shared<PromptedSink>(std::move(stream));
    engine::LiveAdapter live{harness, std::make_shared<engine::testing::SinkHandle>(), "", std::nullopt, nullptr};
    chat->with_live([&](auto& slot) { slot = live; });
    pump = tasks.spawn(runtime.executor(), engine->chats().hub().pump(m.id, chat, live));
    delivery = attach();
  }

  // Stored on the blocking pool, as a send does; the caller then wakes the drain or claims it itself.
  void store() {
    auto db = this->db;
    auto m = message({"m-1/s-to", "claude", "the recipient", "laptop"}, "s-to");
    rt::block_on(runtime, [db, m]() -> rt::awaitable<void> {
      auto inserting = rt::spawn_blocking([db, m] { return core::db::MessageStore(db).insert_message(m, 100); });
      auto inserted = co_await std::move(inserting);
      if (!inserted.ok()) std::abort();
    }());
  }

  // The turn the drain started ends, and the chat can take the next message.
  void end_turn(int n) {
    const std::string turn = "t-" + std::to_string(n);
    sink->emit(ev::TurnStarted{turn}, {});
    sink->emit(ev::TurnCompleted{turn, std::nullopt}, {});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (collab::delivery::busy_reason(*delivery, chat->meta_copy())) {
      if (Clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

void Deliver_ours(benchmark::State& state) {
  DeliveryDaemon d;
  double worst = 0;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    d.store();
    collab::delivery::kick(d.delivery, "s-to");
    const double took = std::chrono::duration<double>(d.harness->prompted(++n) - start).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
    d.end_turn(n);
  }
  state.counters["max_ms"] = worst * 1000;
}

void Deliver_floor(benchmark::State& state) {
  DeliveryDaemon d;
  double worst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    d.store();
    auto db = d.db;
    auto claimed = rt::block_on(d.runtime, rt::spawn_blocking([db] {
                                  return core::db::MessageStore(db).claim_queued("s-to", 8, cs::kViaPrompt);
                                }));
    if (!claimed.ok() || claimed->size() != 1) std::abort();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["max_ms"] = worst * 1000;
}

}  // namespace

BENCHMARK(Deliver_ours)->Name("Deliver/ours")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(Deliver_floor)->Name("Deliver/floor")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

QZ_BENCH_RATIO_MAIN()
