#include "sys/marked_processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/reaper.hpp"
#include "common/temp_dir.hpp"
#include "support/text.hpp"
#include "sys/process.hpp"

namespace {

using namespace std::chrono_literals;
using qz::testing::alive;
using qz::testing::eventually;
using qz::testing::reaper;
using qz::testing::TempDir;

constexpr const char* kTestMarker = "QZ_MARKED_PROCESSES_TEST";

// A shell in a session of its own, marked with `value`, that starts one command in its own group and one
// in a session of its own (as a harness starts its tools), writing their pids.
int spawn_marked_tree(const TempDir& dir, const std::string& name, const std::string& value) {
  const std::string at = (dir / name).string();
  const std::string script = "sleep 300 & echo $! > '" + at + ".group.tmp' && mv '" + at + ".group.tmp' '" + at +
                             ".group'; setsid sleep 300 & echo $! > '" + at + ".own.tmp' && mv '" + at + ".own.tmp' '" +
                             at + ".own'; wait";
  auto s = qz::sys::spawn_in_new_session(reaper(), "sh", {"-c", script}, {{kTestMarker, value}}, dir / (name + ".log"));
  EXPECT_TRUE(s.ok());
  return s.ok() ? static_cast<int>(s->pid) : 0;
}

int pid_written(const TempDir& dir, const std::string& file) {
  std::string text;
  eventually([&] {
    auto r = qz::testing::read_file(dir / file);
    text = r;
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? 0 : std::stoi(text);
}

std::vector<int> sorted_pids(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The tree's root is killed with its group; the command in a session of its own outlives it, still carries
// the marker, and is ended through it. A tree with another value is not touched.
TEST(MarkedProcesses, ATreeWhoseRootIsKilledIsStillFoundAndEndedAcrossSessions) {
  TempDir dir;
  const std::string value = qz::text::uuid_v4();
  const std::string other = qz::text::uuid_v4();
  // Whatever a failed check leaves running ends with the test.
  struct EndMarked {
    std::string value;
    ~EndMarked() { qz::sys::kill_marked(kTestMarker, value); }
  } end_mine{value}, end_other{other};
  const int root = spawn_marked_tree(dir, "mine", value);
  const int bystander = spawn_marked_tree(dir, "other", other);
  ASSERT_GT(root, 1);
  ASSERT_GT(bystander, 1);
  const int same_group = pid_written(dir, "mine.group");
  const int own_session = pid_written(dir, "mine.own");
  ASSERT_GT(same_group, 1);
  ASSERT_GT(own_session, 1);
  ASSERT_GT(pid_written(dir, "other.own"), 1);
  // The setsid child may still be the `setsid` program for a moment before it becomes `sleep`; either way it
  // carries the marker.
  EXPECT_TRUE(eventually([&] {
    return sorted_pids(qz::sys::processes_marked(kTestMarker, value)) == sorted_pids({root, same_group, own_session});
  })) << "marked: "
      << qz::sys::processes_marked(kTestMarker, value).size();

  // `$!` is written before the child has left the shell's group: killing the group earlier would end it too.
  ASSERT_TRUE(eventually([&] { return ::getsid(own_session) == own_session; }));
  ::kill(-root, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(root) || qz::sys::processes_marked(kTestMarker, value).size() == 1; }));
  EXPECT_TRUE(
      eventually([&] { return qz::sys::processes_marked(kTestMarker, value) == std::vector<int>{own_session}; }));
  EXPECT_TRUE(alive(own_session));

  EXPECT_EQ(qz::sys::kill_marked(kTestMarker, value), 1u);
  EXPECT_TRUE(eventually([&] { return qz::sys::processes_marked(kTestMarker, value).empty(); }));
  // Nothing is left to kill, and the other tree still runs whole.
  EXPECT_EQ(qz::sys::kill_marked(kTestMarker, value), 0u);
  EXPECT_EQ(qz::sys::processes_marked(kTestMarker, other).size(), 3u);
  EXPECT_EQ(qz::sys::kill_marked(kTestMarker, other), 3u);
  EXPECT_TRUE(eventually([&] { return qz::sys::processes_marked(kTestMarker, other).empty(); }));
  EXPECT_TRUE(qz::sys::processes_marked("", "").empty());
}

}  // namespace
