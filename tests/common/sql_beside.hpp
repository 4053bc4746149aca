#pragma once
// One SQL statement on a database file through a connection of its own, as another program would: tests use
// it to break the daemon's database under it. It waits out a write the daemon is making meanwhile.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace qz::testing {

inline ::testing::AssertionResult sql_beside(const std::filesystem::path& file, const std::string& statement) {
  sqlite3* c = nullptr;
  if (sqlite3_open(file.c_str(), &c) != SQLITE_OK) {
    sqlite3_close(c);
    return ::testing::AssertionFailure() << "cannot open " << file;
  }
  sqlite3_busy_timeout(c, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err);
  auto result = rc == SQLITE_OK ? ::testing::AssertionSuccess()
                                : ::testing::AssertionFailure() << statement << ": " << (err ? err : "failed");
  sqlite3_free(err);
  sqlite3_close(c);
  return result;
}

}  // namespace qz::testing
