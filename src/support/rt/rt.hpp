#pragma once
// qz::rt, the daemon's async runtime: Asio C++20 coroutines on one io_context per worker thread, one worker
// per core (workers.hpp), a larger blocking pool, and our own task primitives. Include this header where tasks
// are written: it brings in Asio. Code that only owns or passes the runtime includes "support/rt/runtime.hpp".
//
// Starting and stopping
//   rt::Runtime runtime;                        // RuntimeOptions: workers, blocking_threads, shutdown_grace
//   int n = rt::block_on(runtime, count());     // from a plain thread only (aborts on a worker)
//   runtime.shutdown();                         // aborts every task, waits for them, joins the threads
//
// Tasks (rt::awaitable<T> = boost::asio::awaitable<T>)
//   rt::TaskGroup tasks;                        // a member of the part that owns the tasks  "support/rt/group.hpp"
//   rt::JoinHandle<int> h = tasks.spawn(ex, work(args));  // ex: runtime.executor() or co_await this_coro::executor
//   int v = co_await h.join();                  // rethrows the task's exception
//   h.abort();                                  // the task sees operation_aborted at its next suspension
//   co_await tasks.stop();                      // aborts and joins the rest; tasks.stop_blocking() from a plain thread
//   auto query = rt::spawn_blocking([db] { return db->query(); });   // SQLite, git, files
//   auto rows = co_await std::move(query);
//   rt::post_blocking(ex, [path] { remove_lock(path); });  // fire and forget, e.g. from a destructor
//   Result<int> r = co_await rt::with_timeout(std::chrono::seconds(5), work(args));  // kind timeout
//   co_await rt::sleep_for(std::chrono::milliseconds(250));
// An exception that ends a spawned task is logged ("qz::rt" "task failed" error=...) and kept for join().
// rt::describe_failure(e) gives a failure's text ("task was cancelled" for cancellation).
//
// Primitives (state behind a std::mutex, waiters resumed by posting to their executor, cancellable)
//   rt::Mutex (FIFO), rt::RwLock (write-preferring), rt::Semaphore, rt::Notify     "support/rt/sync.hpp"
//   rt::Mpsc<T> (bounded, reserve() permits), rt::Unbounded<T>                      "support/rt/mpsc.hpp"
//   rt::Oneshot<T> (answer / closed / timeout), rt::Watch<T> (latest value)  "support/rt/oneshot.hpp", "watch.hpp"
// Cancelling a wait (abort, with_timeout) takes the waiter out of its queue and resumes it with
// operation_aborted; nothing it waited for is consumed.
//
// Rules for code on the runtime
// - Never hold a std::mutex (or any blocking lock) across co_await; never block a worker: blocking calls go
//   through spawn_blocking.
// - Write `auto x = co_await f();` on its own line: no co_await inside a ternary, an initializer list or a
//   function argument next to temporaries (GCC 12 miscompiles those). A lambda or braced aggregate made in
//   the awaited call's arguments is destroyed twice by GCC 12 (its captures released once too often): make
//   the call first, `auto op = f([x] {...}); co_await std::move(op);`.
// - Coroutine parameters by value or shared_ptr, never references to things the caller may drop; a lambda
//   coroutine's captures die with the lambda: pass the lambda itself to spawn (spawn(ex, [=]() ->
//   rt::awaitable<void> {...})), which keeps it alive, or pass state as parameters. The build refuses a
//   reference, view or pointer parameter that cmake/coroutine_params.allow does not explain.
// - Spawn through a TaskGroup, not asio::co_spawn: it gives each task its own strand (so cancellation never
//   races the task's own steps) and registers it for shutdown.
// - Every task has an owner that stops and joins it: the TaskGroup of the part it serves (a local group
//   stopped before its function returns serves a caller that waits for its helpers). There is no free spawn:
//   a dropped handle never leaves a task without one. Loops hold what they serve weakly, so its end ends them.
// - Destructors cannot await: guards and permits release synchronously; work that needs I/O on release is
//   posted to the blocking pool.
// - Every duration is a parameter, so tests pass milliseconds; deadlines use the steady clock and saturate
//   (rt::deadline_after, rt::saturate) instead of overflowing.

#include "support/rt/group.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/runtime.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"
