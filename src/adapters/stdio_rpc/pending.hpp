#pragma once
// The table that matches a harness child's answers with the requests written to it.
//
//   auto [tx, rx] = rt::Oneshot<Answer>::channel();
//   pending.insert(id, std::move(tx));             // before the line is written: an instant answer finds it
//   writer.send(line);
//   Result<Answer> r = co_await pending.wait<Answer>(id, std::move(rx), 60s);  // answer, `closed`, `timeout`
//
//   stdout handler:  if (auto w = pending.take(id)) w->send(answer);   else: unknown or already handled
//
// The table allocates no keys and does not look into waiters. Copies share one map. The lock is held only
// for one map step: answers are sent after take() has released it, and wait() never holds it while waiting.
//
// Invariant: a key taken by an answerer is answered or closed, never timed out. When the deadline passes,
// wait() tries to take the key itself; if an answerer already holds the waiter (taken, not yet sent), the
// wait goes on until that answerer sends or drops it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/time.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::stdio_rpc {

template <class K, class T>
class Pending {
 public:
  Pending() : st_(std::make_shared<State>()) {}

  // Stores the waiter; an earlier waiter under the same key is dropped, so its receiver sees `closed`.
  void insert(K key, T waiter) {
    std::optional<T> replaced;
    {
      std::lock_guard l(st_->m);
      auto [it, fresh] = st_->map.try_emplace(std::move(key), std::move(waiter));
      if (!fresh) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(waiter);
      }
    }
    // `replaced` is dropped here, after the lock is released.
  }

  // Removes and returns the key's waiter; none when the key is not there.
  std::optional<T> take(const K& key) {
    std::lock_guard l(st_->m);
    auto it = st_->map.find(key);
    if (it == st_->map.end()) return std::nullopt;
    std::optional<T> w(std::move(it->second));
    st_->map.erase(it);
    return w;
  }

  // Empties the table in one step; no defined order.
  std::vector<T> drain() {
    std::unordered_map<K, T> taken;
    {
      std::lock_guard l(st_->m);
      taken.swap(st_->map);
    }
    std::vector<T> out;
    out.reserve(taken.size());
    for (auto& [k, w] : taken) out.push_back(std::move(w));
    return out;
  }

  bool contains(const K& key) const {
    std::lock_guard l(st_->m);
    return st_->map.count(key) != 0;
  }

  std::size_t size() const {
    std::lock_guard l(st_->m);
    return st_->map.size();
  }

  // Waits for the answer on `rx` (the receiver of the key's waiter): the answer, an error of kind `closed`
  // (the waiter was dropped unanswered: replaced, drained or the table went away) or of kind `timeout`. At
  // the deadline the key's waiter is taken out and dropped, so a late answer finds nothing; when an answerer
  // took it first, its answer is awaited instead. A limit too large to add to now means no deadline.
  template <class A, class Rep, class Period>
  rt::awaitable<Result<A>> wait(K key, rt::OneshotReceiver<A> rx, std::chrono::duration<Rep, Period> limit) {
    return wait_impl<A>(st_, std::move(key), std::move(rx), rt::saturate(limit));
  }

 private:
  struct State {
    mutable std::mutex m;
    std::unordered_map<K, T> map;
  };

  template <class A>
  static rt::awaitable<Result<A>> wait_impl(std::shared_ptr<State> st, K key, rt::OneshotReceiver<A> rx,
                                            rt::Clock::duration limit) {
    auto r = co_await rx.recv_for(limit);
    if (r.ok() || r.error().kind() != ErrorKind::timeout) co_return r;
    std::optional<T> expired;
    {
      std::lock_guard l(st->m);
      auto it = st->map.find(key);
      if (it != st->map.end()) {
        expired.emplace(std::move(it->second));
        st->map.erase(it);
      }
    }
    if (expired) co_return r;
    // An answerer (or drain) holds the waiter: it is about to send or drop it, so this wait is short.
    auto answer = co_await rx.recv();
    co_return answer;
  }

  std::shared_ptr<State> st_;
};

}  // namespace qz::adapters::stdio_rpc
