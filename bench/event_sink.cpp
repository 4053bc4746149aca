// The hand-off from an adapter to its chat's pump: item deltas emitted by a reader thread, a read's worth
// (kPerRead) at a time under one hold, received one by one by a task on the runtime. The floor is the bare
// cross-thread hand-off of the same pairs: a vector under a mutex, swapped out by a plain thread woken once
// per read. Both make and free the same pairs, so the gap is what the sink's own queue costs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/event_sink.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/runtime.hpp"

namespace {

namespace ad = qz::adapters;
namespace ev = qz::protocol::events;
namespace it = qz::protocol::items;

constexpr int kReads = 4000;
constexpr int kPerRead = 46;
constexpr long kEvents = long(kReads) * kPerRead;

const std::string kRaw =
    R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"019b-turn-1","itemId":"msg_1","delta":"streaming tokens, one after the other "},"emittedAtMs":1797377753586})";

ev::EventPayload delta() {
  return ev::ItemDelta{"msg_1", it::ItemDelta{it::TextDelta{"streaming tokens, one after the other "}}};
}

template <class Stream>
qz::rt::awaitable<long> count(Stream s) {
  long n = 0;
  while (auto pair = co_await s.recv()) ++n;
  co_return n;
}

void BM_Handoff_ours(benchmark::State& state) {
  qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 2}};
  long got = 0;
  for (auto _ : state) {
    auto [sink, stream] = ad::EventSink::create();
    std::thread reader([sink = sink] {
      for (int r = 0; r < kReads; ++r) {
        ad::EmitBatch batch;
        batch.hold(sink);
        for (int i = 0; i < kPerRead; ++i) sink.emit(delta(), ad::RawFrame{kRaw});
      }
      sink.close();
    });
    got = qz::rt::block_on(runtime, count(std::move(stream)));
    reader.join();
  }
  if (got != kEvents) state.SkipWithError("events lost");
  state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}

void BM_Handoff_floor(benchmark::State& state) {
  long got = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ad::EventPair> queue;
    bool done = false;
    got = 0;
    std::thread pump([&] {
      std::vector<ad::EventPair> taken;
      for (;;) {
        {
          std::unique_lock l(m);
          cv.wait(l, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          taken.swap(queue);
        }
        for (auto& pair : taken) {
          ad::EventPair mine = std::move(pair);
          ++got;
        }
        taken.clear();
      }
    });
    std::vector<ad::EventPair> read;
    for (int r = 0; r < kReads; ++r) {
      for (int i = 0; i < kPerRead; ++i) read.push_back(ad::EventPair{delta(), ad::RawFrame{kRaw}});
      {
        std::lock_guard l(m);
        for (auto& pair : read) queue.push_back(std::move(pair));
      }
      read.clear();
      cv.notify_one();
    }
    {
      std::lock_guard l(m);
      done = true;
    }
    cv.notify_one();
    pump.join();
  }
  if (got != kEvents) state.SkipWithError("events lost");
  state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
}

BENCHMARK(BM_Handoff_ours)->Name("SinkHandoff/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handoff_floor)->Name("SinkHandoff/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QZ_BENCH_RATIO_MAIN();
