#pragma once
// The one bridge from asynchronous collaboration code to blocking storage: a job (a callable taking the
// message store, or the chats for their stored rows, and answering a Result) runs on the runtime's blocking pool and its answer comes back unchanged.
// A job that ends by an exception answers "blocking db task failed: {}" instead; the daemon goes on. A
// caller that stops waiting leaves the job to finish on the pool (its answer is dropped).

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "core/db/collab_store.hpp"
#include "support/error.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

template <class S, class F, class R = std::invoke_result_t<F&, S&>>
rt::awaitable<R> db_blocking(std::shared_ptr<S> db, F job) {
  std::exception_ptr fault;
  try {
    auto run = [db = std::move(db), job = std::move(job)]() mutable -> R { return job(*db); };
    auto running = rt::spawn_blocking(std::move(run));
    auto answer = co_await std::move(running);
    co_return answer;
  } catch (...) { fault = std::current_exception(); }
  // The caller's own cancellation stays a cancellation: its task is ending.
  if (rt::is_cancellation(fault)) std::rethrow_exception(fault);
  co_return Error("blocking db task failed: " + rt::describe_failure(fault));
}

}  // namespace qz::collab
