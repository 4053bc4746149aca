// Several processes opening one database file at once (the serve command and the task runner start
// together): every opener succeeds and each migration is applied exactly once. A lock held past the busy
// timeout fails with an error that names the statement and the wait.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/settings.hpp"
#include "core/db/fixture.hpp"

namespace qz::core::db {
namespace {

using testing::RawDb;
using testing::TempFolder;

// Forks `openers` processes that wait on one pipe and open the file together when it closes; answers the
// failures they reported, one per line. They wait up to a minute for each other's locks: what is checked is
// that the openers take turns, and a loaded machine can hold one's migrations past the default 5 s.
std::string open_together(const std::filesystem::path& file, int openers) {
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return "pipe failed";
  std::vector<pid_t> pids;
  for (int i = 0; i < openers; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      char c;
      while (::read(go[0], &c, 1) < 0) {}
      auto r = Db::open(file, std::chrono::minutes(1));
      if (!r.ok()) {
        std::string line = r.error().to_string() + "\n";
        (void)!::write(report[1], line.data(), line.size());
      }
      ::_exit(r.ok() ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  ::close(go[1]);  // everyone starts now
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) out += "an opener ended abnormally\n";
  }
  return out;
}

const std::vector<std::string> kAllVersions{"1",  "2",  "3",  "4",  "6",  "7",  "8",  "9",  "10", "11",
                                            "12", "13", "15", "16", "17", "18", "19", "20", "21"};

std::vector<std::string> versions(RawDb& raw) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw.raw(), "SELECT version FROM migrations ORDER BY version", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  return out;
}

TEST(DbOpenTogether, FreshFileEveryOpenerSucceedsAndEachMigrationRunsOnce) {
  for (int trial = 0; trial < 30; ++trial) {
    TempFolder tmp;
    const auto file = tmp.path() / "qz.sqlite3";
    ASSERT_EQ(open_together(file, trial % 2 == 0 ? 2 : 4), "") << "trial " << trial;
    RawDb raw(file);
    ASSERT_EQ(versions(raw), kAllVersions) << "trial " << trial;
    ASSERT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  }
}

TEST(DbOpenTogether, MigratedFileEveryOpenerSucceedsAndNothingIsAdded) {
  TempFolder tmp;
  const auto file = tmp.path() / "qz.sqlite3";
  ASSERT_TRUE(Db::open(file).ok());
  std::string before;
  {
    RawDb raw(file);
    before = raw.one("SELECT group_concat(version || ':' || applied_at_ms) FROM migrations");
  }
  for (int trial = 0; trial < 30; ++trial) {
    ASSERT_EQ(open_together(file, 4), "") << "trial " << trial;
    RawDb raw(file);
    ASSERT_EQ(raw.one("SELECT group_concat(version || ':' || applied_at_ms) FROM migrations"), before);
  }
}

TEST(DbOpenTogether, AMissingMigrationIsAppliedOnceByOneOfTheOpeners) {
  for (int trial = 0; trial < 10; ++trial) {
    TempFolder tmp;
    const auto file = tmp.path() / "qz.sqlite3";
    ASSERT_TRUE(Db::open(file).ok());
    {
      RawDb raw(file);
      // Version 20 adds a column; applied twice it would fail with "duplicate column".
      raw.exec("ALTER TABLE push_device DROP COLUMN source; DELETE FROM migrations WHERE version = 20");
    }
    ASSERT_EQ(open_together(file, 4), "") << "trial " << trial;
    RawDb raw(file);
    ASSERT_EQ(versions(raw), kAllVersions);
  }
}

TEST(DbOpenTogether, ALockHeldPastTheBusyTimeoutNamesTheStatementAndTheWait) {
  TempFolder tmp;
  const auto file = tmp.path() / "qz.sqlite3";
  {
    // A fresh file that another connection holds locked: switching it to WAL cannot happen.
    RawDb holder(file);
    holder.exec("BEGIN EXCLUSIVE; CREATE TABLE other (a)");
    auto r = Db::open(file, std::chrono::milliseconds(30));
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().to_string();
    EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << text;
    EXPECT_EQ(r.error().contexts().front(), "enabling WAL mode") << text;
    EXPECT_NE(text.find("past the 30 ms busy timeout"), std::string::npos) << text;
    EXPECT_NE(text.find("PRAGMA journal_mode=WAL"), std::string::npos) << text;
    holder.exec("ROLLBACK");
  }
  // A migrated file: opening reads only, a row operation waits for the writer, then names itself.
  auto db = Db::open(file, std::chrono::milliseconds(30));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  RawDb holder(file);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO setting (key, value) VALUES ('a', 'b')");
  auto r = core::db::SettingStore(*db).set_setting("k", "v");
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().to_string();
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout) << text;
  EXPECT_NE(text.find("database is locked: another connection held the lock past the 30 ms busy timeout"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INSERT INTO setting"), std::string::npos) << text;
  holder.exec("ROLLBACK");
  EXPECT_TRUE(core::db::SettingStore(*db).set_setting("k", "v").ok());
}

}  // namespace
}  // namespace qz::core::db
