// Throughput of the runtime's channel and mutex: the channel against a plain std::mutex + std::deque queue
// between OS threads, the mutex against Asio's channel-of-one-token coroutine mutex on the same runtime, and
// against OS threads taking turns on a std::mutex (a floor, not the same work).
//
// "ours" is the runtime; the ratio report follows the table.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace rt = qz::rt;

namespace {

constexpr int kMessagesPerProducer = 20000;
constexpr std::size_t kCapacity = 1024;

rt::Runtime& runtime() {
  static rt::Runtime r(rt::RuntimeOptions{.workers = 4, .blocking_threads = 2});
  return r;
}

rt::awaitable<void> produce(rt::Mpsc<int>::Sender tx, int n) {
  for (int i = 0; i < n; ++i) {
    bool sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

rt::awaitable<long> consume(rt::Mpsc<int>::Receiver rx) {
  long sum = 0;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) break;
    sum += *v;
  }
  co_return sum;
}

void BM_Mpsc(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  auto ex = runtime().executor();
  for (auto _ : state) {
    long sum = rt::block_on(ex, [&]() -> rt::awaitable<long> {
      auto [tx, rx] = rt::Mpsc<int>::channel(kCapacity);
      rt::TaskGroup group;
      for (int p = 0; p < producers; ++p) group.spawn(ex, produce(tx, kMessagesPerProducer));
      { auto last = std::move(tx); }
      auto consumer = group.spawn(ex, consume(std::move(rx)));
      long s = co_await consumer.join();
      co_return s;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * producers * kMessagesPerProducer);
}
BENCHMARK(BM_Mpsc)
    ->Name("MpscThroughput/ours")
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: a bounded std::mutex + std::deque queue with condition variables between plain threads.
class PlainQueue {
 public:
  explicit PlainQueue(std::size_t capacity) : capacity_(capacity) {}
  void push(int v) {
    std::unique_lock l(m_);
    not_full_.wait(l, [&] { return q_.size() < capacity_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  void done() {
    std::lock_guard l(m_);
    --producers_;
    not_empty_.notify_all();
  }
  void set_producers(int n) { producers_ = n; }
  bool pop(int& v) {
    std::unique_lock l(m_);
    not_empty_.wait(l, [&] { return !q_.empty() || producers_ == 0; });
    if (q_.empty()) return false;
    v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
  std::size_t capacity_;
  int producers_ = 0;
};

void BM_PlainMutexDeque(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PlainQueue q(kCapacity);
    q.set_producers(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMessagesPerProducer; ++i) q.push(i);
        q.done();
      });
    }
    long sum = 0;
    int v = 0;
    while (q.pop(v)) sum += v;
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * producers * kMessagesPerProducer);
}
BENCHMARK(BM_PlainMutexDeque)
    ->Name("MpscThroughput/peer")
    ->ArgName("producers")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Tasks taking turns on one async mutex. Each holder yields once while holding the lock, so the others queue
// up and every unlock hands the lock to the next waiter (with one task: the uncontended path).
void BM_MutexHandoff(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kLocksPerTask = 2000;
  auto ex = runtime().executor();
  for (auto _ : state) {
    long counter = rt::block_on(ex, [&]() -> rt::awaitable<long> {
      auto m = std::make_shared<rt::Mutex>();
      auto count = std::make_shared<long>(0);
      rt::TaskGroup group;
      std::vector<rt::JoinHandle<void>> handles;
      for (int t = 0; t < tasks; ++t) {
        handles.push_back(group.spawn(ex, [m, count]() -> rt::awaitable<void> {
          for (int i = 0; i < kLocksPerTask; ++i) {
            auto g = co_await m->lock();
            ++*count;
            co_await boost::asio::post(boost::asio::use_awaitable);
          }
        }));
      }
      for (auto& h : handles) co_await h.join();
      co_return *count;
    });
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * tasks * kLocksPerTask);
}
BENCHMARK(BM_MutexHandoff)
    ->Name("MutexHandoff/ours")
    ->ArgName("n")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexHandoff)
    ->Name("MutexHandoffOsThreads/ours")
    ->ArgName("n")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peer: another coroutine mutex, Asio's usual one, a thread-safe channel of one slot holding the lock's
// token (lock receives it, unlock puts it back), taken by the same tasks on the same runtime.
void BM_ChannelMutexHandoff(benchmark::State& state) {
  using TokenChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kLocksPerTask = 2000;
  auto ex = runtime().executor();
  for (auto _ : state) {
    long counter = rt::block_on(ex, [&]() -> rt::awaitable<long> {
      auto m = std::make_shared<TokenChannel>(ex, 1);
      m->try_send(boost::system::error_code{});
      auto count = std::make_shared<long>(0);
      rt::TaskGroup group;
      std::vector<rt::JoinHandle<void>> handles;
      for (int t = 0; t < tasks; ++t) {
        handles.push_back(group.spawn(ex, [m, count]() -> rt::awaitable<void> {
          for (int i = 0; i < kLocksPerTask; ++i) {
            co_await m->async_receive(boost::asio::use_awaitable);
            ++*count;
            co_await boost::asio::post(boost::asio::use_awaitable);
            m->try_send(boost::system::error_code{});
          }
        }));
      }
      for (auto& h : handles) co_await h.join();
      co_return *count;
    });
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * tasks * kLocksPerTask);
}
BENCHMARK(BM_ChannelMutexHandoff)
    ->Name("MutexHandoff/peer")
    ->ArgName("n")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor for the mutex: OS threads taking turns on a std::mutex, each yielding its time slice once while
// holding it.
void BM_PlainMutex(benchmark::State& state) {
  const int threads_n = static_cast<int>(state.range(0));
  constexpr int kLocksPerTask = 2000;
  for (auto _ : state) {
    std::mutex m;
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kLocksPerTask; ++i) {
          std::lock_guard l(m);
          ++count;
          std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * threads_n * kLocksPerTask);
}
BENCHMARK(BM_PlainMutex)
    ->Name("MutexHandoffOsThreads/floor")
    ->ArgName("n")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QZ_BENCH_RATIO_MAIN();
