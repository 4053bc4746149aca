// The bridge from collaboration tasks to the message store: answers come back unchanged, a job that faults
// becomes one error text and the runtime goes on.

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/temp_dir.hpp"
#include "core/db/collab_store.hpp"
#include "core/db/db.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab {
namespace {

class DbBlockingTest : public rt::testing::RtTest {
 protected:
  DbBlockingTest() { db = std::make_shared<core::db::MessageStore>(*core::db::Db::open(dir.path() / "qz.sqlite3")); }
  qz::testing::TempDir dir;
  std::shared_ptr<core::db::MessageStore> db;
};

TEST_F(DbBlockingTest, AnswersPassThroughAndAFaultBecomesOneError) {
  auto d = db;
  auto counted = run([d]() -> rt::awaitable<Result<std::uint64_t>> {
    auto job = db_blocking(d, [](core::db::MessageStore& db) { return db.queued_count("s-1"); });
    auto r = co_await std::move(job);
    co_return r;
  });
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 0u);

  // The store's own failure, context and all, unchanged by the bridge.
  auto failed = run([d]() -> rt::awaitable<Result<bool>> {
    auto job =
        db_blocking(d, [](core::db::MessageStore&) -> Result<bool> { return Error("no such table").context("ctx"); });
    auto r = co_await std::move(job);
    co_return r;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "ctx: no such table");

  auto faulted = run([d]() -> rt::awaitable<Result<bool>> {
    auto job =
        db_blocking(d, [](core::db::MessageStore&) -> Result<bool> { throw std::runtime_error("disk on fire"); });
    auto r = co_await std::move(job);
    co_return r;
  });
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error().to_string(), "blocking db task failed: disk on fire");

  // The runtime is unharmed.
  auto again = run([d]() -> rt::awaitable<Result<std::vector<std::string>>> {
    auto job = db_blocking(d, [](core::db::MessageStore& db) { return db.paused_sessions(); });
    auto r = co_await std::move(job);
    co_return r;
  });
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace qz::collab
