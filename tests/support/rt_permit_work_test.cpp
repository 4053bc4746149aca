// Blocking work that owns a semaphore permit.

#include <future>
#include <stdexcept>

#include "rt_fixture.hpp"
#include "support/rt/permit_work.hpp"

namespace qz::rt::testing {
namespace {

TEST_F(RtTest, PermitWorkKeepsItsPermitUntilTheWorkEndsEvenWhenTheCallerLeaves) {
  auto sem = std::make_shared<Semaphore>(1);
  std::promise<void> started, finish;
  auto finish_f = finish.get_future().share();
  auto caller = spawn(ex(), [sem, &started, finish_f]() -> awaitable<int> {
    auto permit = co_await sem->acquire();
    auto op = spawn_blocking_holding(std::move(permit), [&started, finish_f] {
      started.set_value();
      finish_f.wait();
      return 7;
    });
    int v = co_await std::move(op);
    co_return v;
  });
  started.get_future().wait();
  caller.abort();
  bool aborted = false;
  try {
    run([&]() -> awaitable<void> { co_await caller.join(); });
  } catch (const boost::system::system_error& e) { aborted = is_aborted(e); }
  EXPECT_TRUE(aborted);
  // The caller is gone but its work still runs: the permit stays taken until the work returns.
  EXPECT_EQ(sem->available(), 0u);
  finish.set_value();
  EXPECT_TRUE(eventually([&] { return sem->available() == 1; }));
}

TEST_F(RtTest, PermitWorkReturnsItsPermitBeforeItsCallerResumesAndOnFailureToo) {
  run([&]() -> awaitable<void> {
    Semaphore sem(1);
    auto p1 = co_await sem.acquire();
    std::size_t seen_in_work = 9;
    int v = co_await spawn_blocking_holding(std::move(p1), [&] {
      seen_in_work = sem.available();
      return 3;
    });
    EXPECT_EQ(v, 3);
    EXPECT_EQ(seen_in_work, 0u);
    EXPECT_EQ(sem.available(), 1u);

    auto p2 = co_await sem.acquire();
    bool thrown = false;
    try {
      co_await spawn_blocking_holding(std::move(p2), []() -> void { throw std::runtime_error("scan broke"); });
    } catch (const std::runtime_error& e) { thrown = std::string(e.what()) == "scan broke"; }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(sem.available(), 1u);
  });
}

}  // namespace
}  // namespace qz::rt::testing
