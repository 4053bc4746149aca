// The shell-job registry without processes: the steps of a key's jobs and their generations, the bounded
// log tail, the JSON form (with and without an extra part) and a wall clock before 1970.

#include <gtest/gtest.h>

#include <string>

#include "daemon/harness/jobs/job.hpp"
#include "daemon/harness/jobs/registry.hpp"
#include "support/json/json.hpp"

namespace qz::shell_job {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

enum class Action { install, uninstall };
QZ_JSON_ENUM(Action, install, uninstall)
// Stands for the install jobs' extra part: its key goes right after "harness".
struct ActionExtra {
  Action action = Action::install;
};
QZ_JSON_RECORD(ActionExtra, (action))

// A wall clock the test moves by hand.
struct FakeWall {
  system_clock::time_point now{std::chrono::milliseconds(1'700'000'000'000)};
  ShellJobRegistry<NoExtra>::WallClock clock() {
    return [this] { return now; };
  }
};

template <class E>
ShellJob<E> job_of(const ShellJobRegistry<E>& reg, const std::string& key) {
  return reg.read([&](const auto& jobs) { return jobs.at(key); });
}

TEST(ShellJobRegistry, StartFinishAndGenerations) {
  FakeWall wall;
  ShellJobRegistry<NoExtra> reg(wall.clock());

  auto first = reg.start("claude", {}, "npm i -g claude");
  EXPECT_FALSE(first.already_running);
  EXPECT_EQ(first.job.harness, "claude");
  EXPECT_EQ(first.job.state, JobState::running);
  EXPECT_EQ(first.job.command, "npm i -g claude");
  EXPECT_EQ(first.job.started_at_ms, 1'700'000'000'000u);
  EXPECT_FALSE(first.job.finished_at_ms);
  ASSERT_TRUE(reg.running("claude"));
  EXPECT_FALSE(reg.running("codex"));

  // A running job is answered as it is and not replaced, whatever the new command.
  wall.now += 5s;
  reg.append_log("claude", first.job.gen, "line 1\n");
  auto again = reg.start("claude", {}, "something else");
  EXPECT_TRUE(again.already_running);
  EXPECT_EQ(again.job.gen, first.job.gen);
  EXPECT_EQ(again.job.command, "npm i -g claude");
  EXPECT_EQ(again.job.log_tail, "line 1\n");
  EXPECT_EQ(again.job.started_at_ms, 1'700'000'000'000u);

  // Another generation touches nothing; neither does a key without a job.
  reg.append_log("claude", first.job.gen + 1000, "stale\n");
  reg.finish("claude", first.job.gen + 1000, JobState::succeeded, "\n[qz] stale");
  reg.finish("nobody", first.job.gen, JobState::succeeded, "");
  EXPECT_EQ(job_of(reg, "claude").log_tail, "line 1\n");
  EXPECT_EQ(job_of(reg, "claude").state, JobState::running);
  EXPECT_TRUE(reg.read([](const auto& jobs) { return !jobs.contains("nobody"); }));

  reg.finish("claude", first.job.gen, JobState::failed, "\n[qz] install command failed: exit status: 3");
  auto done = job_of(reg, "claude");
  EXPECT_EQ(done.state, JobState::failed);
  EXPECT_EQ(done.log_tail, "line 1\n\n[qz] install command failed: exit status: 3");
  EXPECT_EQ(done.finished_at_ms, 1'700'000'005'000u);
  EXPECT_FALSE(reg.running("claude"));

  // A second finish changes nothing; the job's own late output still lands.
  wall.now += 5s;
  reg.finish("claude", first.job.gen, JobState::succeeded, "\n[qz] again");
  reg.append_log("claude", first.job.gen, "late");
  done = job_of(reg, "claude");
  EXPECT_EQ(done.state, JobState::failed);
  EXPECT_EQ(done.finished_at_ms, 1'700'000'005'000u);
  EXPECT_EQ(done.log_tail, "line 1\n\n[qz] install command failed: exit status: 3late");

  // A finished job is replaced by a new running one with a larger generation; the old run's output and
  // outcome no longer reach the key.
  auto second = reg.start("claude", {}, "npm i -g claude@2");
  EXPECT_FALSE(second.already_running);
  EXPECT_GT(second.job.gen, first.job.gen);
  EXPECT_EQ(second.job.log_tail, "");
  EXPECT_EQ(second.job.started_at_ms, 1'700'000'010'000u);
  reg.append_log("claude", first.job.gen, "old output");
  reg.finish("claude", first.job.gen, JobState::succeeded, "");
  auto now = job_of(reg, "claude");
  EXPECT_EQ(now.gen, second.job.gen);
  EXPECT_EQ(now.state, JobState::running);
  EXPECT_EQ(now.log_tail, "");
  EXPECT_EQ(now.command, "npm i -g claude@2");

  // A job recorded as already failed leaves a running job alone, and otherwise stands in for a command
  // that never ran.
  auto refused = reg.record_failed("claude", {}, "", "[qz] not installed");
  EXPECT_TRUE(refused.already_running);
  EXPECT_EQ(refused.job.gen, second.job.gen);
  EXPECT_EQ(job_of(reg, "claude").state, JobState::running);
  reg.finish("claude", second.job.gen, JobState::succeeded, "");
  wall.now += 1s;
  auto recorded = reg.record_failed("claude", {}, "", "[qz] not installed");
  EXPECT_FALSE(recorded.already_running);
  EXPECT_GT(recorded.job.gen, second.job.gen);
  auto failed = job_of(reg, "claude");
  EXPECT_EQ(failed.gen, recorded.job.gen);
  EXPECT_EQ(failed.state, JobState::failed);
  EXPECT_EQ(failed.log_tail, "[qz] not installed");
  EXPECT_EQ(failed.started_at_ms, 1'700'000'011'000u);
  EXPECT_EQ(failed.finished_at_ms, 1'700'000'011'000u);
  // Keys are apart: a job of another key starts beside it.
  EXPECT_FALSE(reg.start("codex", {}, "").already_running);
  EXPECT_EQ(reg.read([](const auto& jobs) { return jobs.size(); }), 2u);
}

TEST(ShellJobRegistry, GenerationsGrowAcrossRegistries) {
  ShellJobRegistry<NoExtra> a;
  ShellJobRegistry<ActionExtra> b;
  auto g1 = a.start("k", {}, "").job.gen;
  auto g2 = b.start("k", {}, "").job.gen;
  auto g3 = next_gen();
  EXPECT_GT(g1, 0u);
  EXPECT_GT(g2, g1);
  EXPECT_GT(g3, g2);
}

TEST(ShellJobLog, TailKeepsTheLastBytesFromACharacter) {
  const std::string e_acute = "\xC3\xA9";   // two bytes
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    const char* name;
    std::string before;
    std::string text;
    std::string want;
  } cases[] = {
      {"short text stays whole", "abc", "def", "abcdef"},
      {"exactly the limit stays whole", std::string(8000, 'a'), std::string(192, 'b'),
       std::string(8000, 'a') + std::string(192, 'b')},
      {"10000 bytes keep the last 8192", "", std::string(1808, 'x') + std::string(8192, 'y'), std::string(8192, 'y')},
      // Cut at the second byte of "é": the whole character goes, 8191 bytes remain.
      {"a two-byte character at the cut is dropped", "", std::string(1807, 'x') + e_acute + std::string(8191, 'y'),
       std::string(8191, 'y')},
      // Cut at the last byte of "€": 8191 bytes remain.
      {"a three-byte character at the cut is dropped", "", std::string(1807, 'x') + euro + std::string(8190, 'y'),
       std::string(8190, 'y')},
      // A character starting right at the cut is kept.
      {"a character starting at the cut stays", std::string(10, 'x'), e_acute + std::string(8190, 'y'),
       e_acute + std::string(8190, 'y')},
      {"old text goes before new", std::string(8192, 'a'), "tail", std::string(8188, 'a') + "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail = c.before;
    append_to_tail(tail, c.text);
    EXPECT_EQ(tail.size(), c.want.size());
    EXPECT_EQ(tail, c.want);
  }

  // The registry trims on append and on finish alike.
  ShellJobRegistry<NoExtra> reg;
  auto gen = reg.start("k", {}, "").job.gen;
  reg.append_log("k", gen, std::string(1807, 'x') + e_acute + std::string(8191, 'y'));
  EXPECT_EQ(job_of(reg, "k").log_tail, std::string(8191, 'y'));
  reg.finish("k", gen, JobState::failed, "\n[qz] done");
  auto done = job_of(reg, "k");
  EXPECT_EQ(done.log_tail.size(), 8192u);
  EXPECT_TRUE(done.log_tail.ends_with("y\n[qz] done"));
}

TEST(ShellJobJson, FormAndClockBeforeTheEpoch) {
  FakeWall wall;
  ShellJobRegistry<NoExtra> plain(wall.clock());
  auto running = plain.start("claude", {}, "claude /login").job;
  plain.append_log("claude", running.gen, "open \"https://x\"\n");
  running = job_of(plain, "claude");
  EXPECT_EQ(json::to_text(running),
            R"({"harness":"claude","state":"running","command":"claude /login","log_tail":"open \"https://x\"\n",)"
            R"("started_at_ms":1700000000000,"finished_at_ms":null})");

  // The extra part's keys come right after "harness"; the generation is never written.
  ShellJobRegistry<ActionExtra> installs([] { return system_clock::time_point(2'000ms); });
  auto gen = installs.start("codex", ActionExtra{Action::uninstall}, "").job.gen;
  installs.finish("codex", gen, JobState::succeeded, "");
  auto done = job_of(installs, "codex");
  const std::string text = json::to_text(done);
  EXPECT_EQ(text, R"({"harness":"codex","action":"uninstall","state":"succeeded","command":"","log_tail":"",)"
                  R"("started_at_ms":2000,"finished_at_ms":2000})");
  EXPECT_EQ(json::dump(json::to_tree(done)), text);
  EXPECT_EQ(text.find("gen"), std::string::npos);

  // A clock before 1970 gives 0, at the start and at the finish.
  ShellJobRegistry<NoExtra> early([] { return system_clock::time_point(-90'000ms); });
  auto old = early.start("opencode", {}, "opencode auth login").job;
  EXPECT_EQ(old.started_at_ms, 0u);
  early.finish("opencode", old.gen, JobState::failed, "\n[qz] login command failed: exit status: 1");
  auto old_done = job_of(early, "opencode");
  EXPECT_EQ(old_done.finished_at_ms, 0u);
  EXPECT_EQ(json::to_text(old_done),
            R"({"harness":"opencode","state":"failed","command":"opencode auth login",)"
            R"("log_tail":"\n[qz] login command failed: exit status: 1","started_at_ms":0,"finished_at_ms":0})");
  EXPECT_EQ(epoch_ms(system_clock::time_point(-1ms)), 0u);
  EXPECT_EQ(epoch_ms(system_clock::time_point(1ms)), 1u);
}

}  // namespace
}  // namespace qz::shell_job
