#include "sys/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/reaper.hpp"
#include "common/temp_dir.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"

namespace {

using qz::testing::reaper;
// With SIGPIPE ignored here, children still start with the default disposition.
TEST(Signals, SigpipeIgnoredHereAndDefaultInChildren) {
  qz::sys::ignore_sigpipe();
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // SigIgn in /proc/self/status is a hex mask; bit 12 (SIGPIPE 13) must be clear in the child.
  auto r = qz::sys::run_captured("sh", {"-c", "grep SigIgn /proc/self/status"});
  ASSERT_TRUE(r.ok());
  auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;

  qz::testing::TempDir dir;
  auto s = qz::sys::spawn_in_new_session(reaper(), "sh", {"-c", "grep SigIgn /proc/self/status"}, {}, dir / "o.log");
  ASSERT_TRUE(s.ok());
  std::string out;
  for (int i = 0; i < 2000 && out.empty(); ++i) {
    out = qz::testing::read_file(dir / "o.log");
    if (out.empty()) ::usleep(5000);
  }
  ASSERT_FALSE(out.empty());
  mask = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
