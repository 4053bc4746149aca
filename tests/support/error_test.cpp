#include "support/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

qz::Result<int> parse_positive(int v) {
  if (v < 0) return qz::Error(qz::ErrorKind::invalid_params, "negative value");
  return v;
}

qz::Result<int> doubled(int v) {
  QZ_TRY(int x, parse_positive(v).context("reading value"));
  return x * 2;
}

TEST(Error, KindSurvivesContextChain) {
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  auto e = std::move(r).context("handling request").error();
  EXPECT_EQ(e.kind(), qz::ErrorKind::invalid_params);
  EXPECT_EQ(e.message(), "negative value");
  EXPECT_EQ(e.to_string(), "handling request: reading value: negative value");
}

TEST(Error, ValuesPassThrough) {
  auto r = doubled(21);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(Error, FromErrnoKeepsTheCode) {
  auto e = qz::Error::from_errno("opening qz.lock", ENOENT);
  EXPECT_EQ(e.kind(), qz::ErrorKind::io);
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.to_string(), "opening qz.lock: No such file or directory");
}

TEST(Error, EachContextOnce) {
  struct Case {
    qz::Error error;
    std::vector<std::string> contexts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {qz::Error::from_errno("opening /d/qz.lock", EISDIR),
       {"opening /d/qz.lock"},
       "opening /d/qz.lock: Is a directory"},
      {qz::Error("spawning `claude`: No such file or directory"),
       {"spawning `claude`", "spawning `claude`"},
       "spawning `claude`: No such file or directory"},
      {qz::Error("boom"), {"reading", "reading"}, "reading: boom"},
      {qz::Error("boom"), {"reading", "opening", "reading"}, "reading: opening: reading: boom"},
      {qz::Error("openings are shut"), {"opening"}, "opening: openings are shut"},
      {qz::Error("opening"), {"opening"}, "opening"},
  };
  for (auto c : cases) {
    for (const auto& phrase : c.contexts) c.error.context(phrase);
    EXPECT_EQ(c.error.to_string(), c.want);
  }
}

}  // namespace
