// The update status record, the update lock and the sweep of dead runs' download folders.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/update/download_dir.hpp"
#include "daemon/update/status.hpp"
#include "daemon/update/world.hpp"

namespace qz::update::testing {
namespace {

using update_status::Record;
using update_status::State;

TEST(UpdateStatus, IsWrittenOwnerOnlyAndReadLeniently) {
  World world;
  // A new Record starts as running, and its unset optional fields are written as null instead of
  // being left out, as the exact text below shows.
  Record r;
  r.target_version = "0.1.2";
  r.started_at_ms = 5;
  ASSERT_TRUE(update_status::write(world.data, r).ok());
  auto path = world.data / "update-status.json";
  EXPECT_EQ(slurp(path),
            "{\n  \"state\": \"running\",\n  \"target_version\": \"0.1.2\",\n  \"message\": null,\n  \"pid\": null,\n"
            "  \"started_at_ms\": 5,\n  \"finished_at_ms\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An unknown key is ignored, and the absent message, pid and finish time simply stay unset.
  spit(path, "{\"state\":\"failed\",\"target_version\":\"1\",\"started_at_ms\":1,\"extra\":true}");
  auto back = update_status::read(world.data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, State::failed);
  EXPECT_FALSE(back->message);
  // An unknown state is not tolerated: the whole record reads as absent, and so no update counts
  // as running.
  spit(path, "{\"state\":\"paused\",\"target_version\":\"1\",\"started_at_ms\":1}");
  EXPECT_FALSE(update_status::read(world.data));
  EXPECT_FALSE(update_status::running(world.data));
}

TEST(UpdateStatus, ARunningRecordWhoseUpdaterIsGoneIsReportedFailed) {
  World world;
  struct Case {
    std::optional<std::uint32_t> pid;
    std::uint64_t age_ms;
    bool still_running;
    std::string why;
  };
  // Without a pid the updater has 120000 ms to start, the limit itself included. With a pid only
  // the process counts, however old the record. Pid 0 would mean the caller's own group to kill(),
  // and 4000000000 does not fit a signed 32-bit pid, so neither may pass as alive.
  const Case cases[] = {
      {std::nullopt, 120000, true, ""},
      {std::nullopt, 120001, false, "the updater never started — see "},
      {static_cast<std::uint32_t>(::getpid()), 999999, true, ""},
      {0u, 0, false, "the updater (pid 0) exited without reporting a result — see "},
      {4000000000u, 0, false, "the updater (pid 4000000000) exited"},
  };
  for (const auto& c : cases) {
    Record r;
    r.target_version = "0.1.2";
    r.pid = c.pid;
    r.started_at_ms = 1000000;
    ASSERT_TRUE(update_status::write(world.data, r).ok());
    // The clock is passed in, so the limit can be tested to the millisecond without waiting:
    // 1120000 is still running, 1120001 is not.
    auto now = update_status::current(world.data, 1000000 + c.age_ms);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->state == State::running, c.still_running) << c.why;
    if (!c.still_running) {
      EXPECT_EQ(now->message->rfind(c.why, 0), 0u) << *now->message;
      EXPECT_EQ(update_status::read(world.data)->state, State::failed);  // written back
    }
  }
}

TEST(UpdateStatus, FinishOverwritesAnyRecordAndDoesNothingWithoutOne) {
  World world;
  // With no record, finish must not create one, so a run that nobody asked to report leaves no
  // file.
  update_status::finish(world.data, true, "x");
  EXPECT_FALSE(fsys::exists(world.data / "update-status.json"));
  Record r;
  r.state = State::succeeded;
  r.target_version = "1.0.0";
  ASSERT_TRUE(update_status::write(world.data, r).ok());
  // Even a finished record is replaced: success turns into failure with the new message and a
  // finish time.
  update_status::finish(world.data, false, "again");
  auto back = update_status::read(world.data);
  EXPECT_EQ(back->state, State::failed);
  EXPECT_EQ(back->message, "again");
  EXPECT_TRUE(back->finished_at_ms);
}

TEST(UpdateLock, IsHeldOnlyWhileAnotherOpenFileHoldsIt) {
  World world;
  // The lock file does not exist yet, which counts as not held.
  EXPECT_FALSE(lock_held(world.data));
  fsys::create_directories(world.bin());
  auto fd = open_lock_file(world.bin() / ".update.lock");
  ASSERT_TRUE(fd.ok());
  // An existing, even open, lock file is not a held lock; only the flock below makes it one. It is
  // noticed within the same process because a separately opened file conflicts with it.
  EXPECT_FALSE(lock_held(world.data));
  ASSERT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(lock_held(world.data));
  // Closing the descriptor releases the flock, so a lock cannot outlive its holder and the file
  // can stay in place.
  fd->reset();
  EXPECT_FALSE(lock_held(world.data));
}

TEST(DownloadFolders, TheSweepRemovesOnlyDeadRunsFolders) {
  World world;
  auto bin = world.bin();
  fsys::create_directories(bin);
  // The folder carries this process's id, which is alive, so the sweep must leave it and its
  // contents alone.
  auto made = DownloadDir::create(bin);
  ASSERT_TRUE(made.ok());
  spit(made->path() / "archive", "x");
  fsys::create_directories(bin / ".download-0-1");           // id 0: gone
  fsys::create_directories(bin / ".download-2147483648-1");  // beyond pid range: gone
  fsys::create_directories(bin / ".download-1-1");           // init is alive
  fsys::create_directories(bin / ".download-abc-1");         // not a number
  spit(bin / ".download-999999-file", "plain file");         // not a folder
  sweep_stale_downloads(bin);
  EXPECT_TRUE(fsys::exists(made->path() / "archive"));  // this run's own
  EXPECT_FALSE(fsys::exists(bin / ".download-0-1"));
  // 2147483648 is one more than the largest signed 32-bit number, so no process can have this id.
  EXPECT_FALSE(fsys::exists(bin / ".download-2147483648-1"));
  EXPECT_TRUE(fsys::exists(bin / ".download-1-1"));
  EXPECT_TRUE(fsys::exists(bin / ".download-abc-1"));
  EXPECT_TRUE(fsys::exists(bin / ".download-999999-file"));
  // The path is copied first, because the folder's owner is moved into a local whose destruction
  // at the end of the block deletes the folder.
  auto path = made->path();
  { auto gone = std::move(*made); }
  EXPECT_FALSE(fsys::exists(path));
}

}  // namespace
}  // namespace qz::update::testing
