// Shell jobs run for real through `sh -lc`: outcomes and their closing texts, the process the command gets
// (its own session, stdin from the null device, no descriptor of ours), a time-out that kills the whole
// group, output held open by a descendant, the one runner per running key, and the pump's decoding.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/harness/jobs/runner.hpp"
#include "support/rt/rt.hpp"

namespace qz::shell_job {
namespace {

using namespace std::chrono_literals;
using Registry = ShellJobRegistry<NoExtra>;

constexpr auto kLongLimit = std::chrono::milliseconds(std::chrono::minutes(10));

ShellJob<NoExtra> job_of(const Registry& reg, const std::string& key) {
  return reg.read([&](const auto& jobs) { return jobs.at(key); });
}

// Registers a job under `key`, runs `script` for it and finishes it with the outcome, as an owner does.
ShellJob<NoExtra> run_job(rt::Runtime& runtime, const std::shared_ptr<Registry>& reg, const std::string& key,
                          const std::string& label, const std::string& script,
                          std::chrono::milliseconds limit = kLongLimit,
                          const std::string& timeout_text = "\n[qz] timed out",
                          std::chrono::milliseconds grace = kOutputGrace) {
  auto started = reg->start(key, {}, script);
  EXPECT_FALSE(started.already_running);
  const auto gen = started.job.gen;
  auto outcome = rt::block_on(runtime, run(limit, reg, key, label, script, timeout_text, gen, grace));
  reg->finish(key, gen, outcome.state, outcome.closing);
  return job_of(*reg, key);
}

// A process counts as gone once it is reaped or a zombie.
bool running_process(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Live (not zombie) processes whose process group is `pgid`.
std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

std::vector<int> numbers_in(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    if (end != word.c_str() && *end == '\0') out.push_back(static_cast<int>(v));
  }
  return out;
}

// The number after `label` in the text ("shell 123").
std::optional<int> value_after(const std::string& text, const std::string& label) {
  std::istringstream in(text);
  std::string word;
  while (in >> word)
    if (word == label && in >> word) {
      char* end = nullptr;
      long v = std::strtol(word.c_str(), &end, 10);
      if (end != word.c_str() && *end == '\0') return static_cast<int>(v);
    }
  return std::nullopt;
}

// This process's descriptors a child would inherit (not close-on-exec), beyond the standard three.
std::set<int> inheritable_fds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own || fd <= 2) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(static_cast<int>(fd));
  }
  ::closedir(d);
  return out;
}

class ShellJobRun : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  std::shared_ptr<Registry> reg = std::make_shared<Registry>();
};

TEST_F(ShellJobRun, OutcomesAndClosingTexts) {
  // 10000 bytes of numbered lines, of which the last 8192 stay, whatever the pipe's reads.
  std::string numbered;
  for (int i = 0; i < 1000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09d\n", i);
    numbered += line;
  }
  const struct {
    const char* name;
    const char* label;
    std::string script;
    JobState state;
    std::string log;
  } cases[] = {
      {"exit 0 keeps the output only", "install", "printf 'added 1 package\\n'; printf 'done'", JobState::succeeded,
       "added 1 package\ndone"},
      {"standard error is logged too", "login", "printf 'visit the page' >&2", JobState::succeeded, "visit the page"},
      {"no output and success leave an empty log", "logout", "true", JobState::succeeded, ""},
      {"a non-zero exit is named after the output", "install", "printf 'npm ERR!\\n'; exit 3", JobState::failed,
       "npm ERR!\n\n[qz] install command failed: exit status: 3"},
      {"a death by signal names the signal", "uninstall", "kill -KILL $$", JobState::failed,
       "\n[qz] uninstall command failed: signal: 9 (SIGKILL)"},
      {"invalid UTF-8 becomes U+FFFD", "login", "printf 'a\\377b'", JobState::succeeded,
       "a\xEF\xBF\xBD"
       "b"},
      // Standard input is the null device: a command that reads it ends at once.
      {"stdin reads as empty", "login", "cat; printf 'read %s bytes' \"$(cat | wc -c)\"", JobState::succeeded,
       "read 0 bytes"},
      {"10000 bytes leave the last 8192", "install",
       "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done", JobState::succeeded,
       numbered.substr(10000 - 8192)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "h" + std::to_string(n++);
    auto job = run_job(runtime, reg, key, c.label, c.script);
    EXPECT_EQ(job.state, c.state);
    EXPECT_EQ(job.log_tail, c.log);
    EXPECT_TRUE(job.finished_at_ms);
  }
}

TEST_F(ShellJobRun, TheCommandLeadsItsOwnSessionAndGetsNoDescriptorOfOurs) {
  // pid, process group, session: all one number.
  auto ids = run_job(runtime, reg, "ids", "login", "echo $$; awk '{print $5, $6}' /proc/$$/stat");
  auto nums = numbers_in(ids.log_tail);
  ASSERT_EQ(nums.size(), 3u) << ids.log_tail;
  EXPECT_EQ(nums[1], nums[0]);
  EXPECT_EQ(nums[2], nums[0]);
  EXPECT_NE(nums[1], ::getpgrp());

  // The shell holds its three standard streams and whatever this test program leaves inheritable; none of
  // the job's own pipe ends.
  const auto ours = inheritable_fds();
  auto fds = run_job(runtime, reg, "fds", "login", "ls /proc/$$/fd");
  for (int fd : numbers_in(fds.log_tail)) {
    if (fd <= 2) continue;
    EXPECT_TRUE(ours.contains(fd)) << "descriptor " << fd << " leaked into the job: " << fds.log_tail;
  }
}

TEST_F(ShellJobRun, ASpawnFailureIsReportedWithoutOutput) {
  testing::TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto job = run_job(runtime, reg, "nosh", "install", "echo never");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.log_tail, "[qz] could not spawn install shell: No such file or directory");
}

TEST_F(ShellJobRun, ATimeOutKillsTheWholeGroup) {
  // The shell starts a child shell, which starts a sleeper (a grandchild); each one's pid is printed. The limit grows until the
  // pids were printed before it passed (a busy machine may take long to start a shell).
  const std::string script = "echo shell $$; sh -c 'sleep 1000 & echo sleeper $!; wait' & echo child $!; wait";
  const std::string timeout_text = "\n[qz] sign-out timed out \xE2\x80\x94 process group killed";
  std::optional<int> shell, child, sleeper;
  ShellJob<NoExtra> job;
  for (auto limit = 200ms; limit <= 60s; limit *= 2) {
    job = run_job(runtime, reg, "timeout", "logout", script, limit, timeout_text);
    shell = value_after(job.log_tail, "shell");
    child = value_after(job.log_tail, "child");
    sleeper = value_after(job.log_tail, "sleeper");
    if (shell && child && sleeper) break;
  }
  ASSERT_TRUE(shell && child && sleeper) << job.log_tail;
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_TRUE(job.log_tail.ends_with(timeout_text)) << job.log_tail;
  for (int pid : {*shell, *child, *sleeper})
    EXPECT_TRUE(testing::eventually([&] { return !running_process(pid); })) << pid;
  EXPECT_TRUE(testing::eventually([&] { return group_members(*shell).empty(); }));
}

TEST_F(ShellJobRun, OutputHeldOpenByADescendantIsReadOnlyForTheGrace) {
  // The command exits at once, its background sleeper keeps both pipes open. Without a grace the job would
  // stay running as long as the sleeper; with none at all, what the command wrote before it exited is
  // still logged.
  auto job = run_job(runtime, reg, "held", "install", "echo $$; sleep 1000 & echo started", kLongLimit,
                     "\n[qz] timed out", 0ms);
  auto nums = numbers_in(job.log_tail);
  ASSERT_FALSE(nums.empty()) << job.log_tail;
  const int pgid = nums[0];
  ::kill(-pgid, SIGKILL);
  EXPECT_EQ(job.state, JobState::succeeded);
  EXPECT_EQ(job.log_tail, std::to_string(pgid) + "\nstarted\n");
  EXPECT_TRUE(testing::eventually([&] { return group_members(pgid).empty(); }));
}

TEST_F(ShellJobRun, ARunningKeyGetsNoSecondRunner) {
  testing::TempDir dir;
  const auto gate = dir / "go";
  const std::string script = "echo waiting; while [ ! -e '" + gate.native() + "' ]; do sleep 0.01; done; echo went";
  auto started = reg->start("codex", {}, script);
  ASSERT_FALSE(started.already_running);
  const auto gen = started.job.gen;
  rt::TaskGroup tasks;
  auto shared = reg;
  tasks.spawn(runtime.executor(), [shared, script, gen]() -> rt::awaitable<void> {
    auto op = run(kLongLimit, shared, std::string("codex"), std::string("install"), script,
                  std::string("\n[qz] timed out"), gen);
    auto out = co_await std::move(op);
    shared->finish("codex", gen, out.state, out.closing);
  });
  ASSERT_TRUE(testing::eventually([&] { return job_of(*reg, "codex").log_tail == "waiting\n"; }));

  auto again = reg->start("codex", {}, "another command");
  EXPECT_TRUE(again.already_running);
  EXPECT_EQ(again.job.gen, gen);
  EXPECT_EQ(again.job.command, script);
  EXPECT_EQ(again.job.log_tail, "waiting\n");

  std::ofstream(gate.native()) << "";
  ASSERT_TRUE(testing::eventually([&] { return !reg->running("codex"); }));
  auto done = job_of(*reg, "codex");
  EXPECT_EQ(done.state, JobState::succeeded);
  EXPECT_EQ(done.log_tail, "waiting\nwent\n");
  tasks.stop_blocking();

  // The next start replaces the finished job; a late word of the old run does not reach it.
  auto next = run_job(runtime, reg, "codex", "install", "echo second");
  EXPECT_GT(next.gen, gen);
  reg->append_log("codex", gen, "stale");
  reg->finish("codex", gen, JobState::failed, "\n[qz] stale");
  EXPECT_EQ(job_of(*reg, "codex").log_tail, "second\n");
  EXPECT_EQ(job_of(*reg, "codex").state, JobState::succeeded);
}

TEST_F(ShellJobRun, ThePumpDecodesEachReadByItself) {
  auto gen = reg->start("pumped", {}, "").job.gen;
  auto pipe = sys::make_pipe();
  ASSERT_TRUE(pipe.ok());
  sys::Fd writer = std::move(pipe.value().write);
  rt::TaskGroup tasks;
  auto task = tasks.spawn(runtime.executor(), pump(reg, "pumped", gen, std::move(pipe.value().read)));
  // "é" split between two reads: each half becomes U+FFFD.
  ASSERT_TRUE(sys::write_all(writer.get(), "a\xC3").ok());
  ASSERT_TRUE(testing::eventually([&] { return job_of(*reg, "pumped").log_tail == "a\xEF\xBF\xBD"; }));
  ASSERT_TRUE(sys::write_all(writer.get(), "\xA9"
                                           "b")
                  .ok());
  ASSERT_TRUE(testing::eventually([&] {
    return job_of(*reg, "pumped").log_tail == "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                              "b";
  }));
  writer.reset();
  rt::block_on(runtime, task.join());
  EXPECT_EQ(job_of(*reg, "pumped").log_tail, "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                             "b");
  EXPECT_EQ(job_of(*reg, "pumped").state, JobState::running);
}

}  // namespace
}  // namespace qz::shell_job
