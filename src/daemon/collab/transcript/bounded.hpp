#pragma once
// The gate of every transcript and history scan: one process-wide semaphore per kind of read (2 transcript
// renderings, 2 chat-history reads, 1 external-participant-history read at a time in the daemon), and the
// scan itself on the blocking pool, owning its permit until it ends. Callers wait in arrival order, with no
// time limit; a caller that stops waiting before its permit takes none.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "daemon/engine/neighbours/collab_error.hpp"
#include "support/rt/permit_work.hpp"

namespace qz::collab::transcript {

enum class ReadKind { transcript, history, external_history };

// The kind's semaphore, made on first use.
rt::Semaphore& read_gate(ReadKind kind);

// Runs `work` on the blocking pool under a permit of the kind's semaphore. A work that throws is the
// Internal error "transcript worker failed: …"; the caller's own cancellation passes through.
template <class F, class R = std::decay_t<std::invoke_result_t<F&>>>
rt::awaitable<Result<R, CollabError>> bounded_work(ReadKind kind, F work) {
  auto permit = co_await read_gate(kind).acquire();
  std::string failure;
  try {
    R value = co_await rt::spawn_blocking_holding(std::move(permit), std::move(work));
    co_return value;
  } catch (...) {
    auto error = std::current_exception();
    if (rt::is_cancellation(error)) throw;
    failure = rt::describe_failure(error);
  }
  co_return CollabError::internal("transcript worker failed: " + failure);
}

}  // namespace qz::collab::transcript
