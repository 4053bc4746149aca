// A child process appends continuously and is killed with SIGKILL at seeded random points, many times. After
// every kill the log must open, read back in seq order without a corrupt line, and hold every event the
// child reported as synced.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

constexpr int kReportFd = 3;
constexpr const char* kDirVar = "QZ_EVENTLOG_CRASH_DIR";
constexpr const char* kSeedVar = "QZ_EVENTLOG_CRASH_SEED";

void report(std::uint64_t seq) {
  // 8 bytes: a pipe write below PIPE_BUF is atomic, so a kill never leaves half a report.
  ssize_t n = ::write(kReportFd, &seq, sizeof seq);
  if (n != static_cast<ssize_t>(sizeof seq)) ::_exit(4);
}

// The child: only run when spawned by the test below, which sets the variables.
TEST(DISABLED_EventlogCrashChild, AppendForever) {
  const char* dir = std::getenv(kDirVar);
  const char* seed = std::getenv(kSeedVar);
  if (!dir || !seed) GTEST_SKIP() << "only run as the crash test's child";
  auto log = EventLog::open_inner(dir);
  if (!log.ok()) ::_exit(3);
  report((*log)->last_seq());
  std::mt19937_64 rng(std::strtoull(seed, nullptr, 10));
  for (;;) {
    int batch = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < batch; ++i) {
      // Mostly token-sized text, now and then a large one that a kill can tear in the middle of its write.
      std::size_t size = rng() % 48 == 0 ? 64 * 1024 + rng() % (192 * 1024) : 1 + rng() % 200;
      std::string text(size, static_cast<char>('a' + rng() % 26));
      pe::EventPayload payload = pe::ItemDelta{"i-1", pi::TextDelta{std::move(text)}};
      if (rng() % 4 == 0) EXPECT_TRUE((*log)->append(std::move(payload), std::string_view("{\"raw\":true}")).ok());
      else EXPECT_TRUE((*log)->append(std::move(payload)).ok());
    }
    (*log)->shared()->flush_if_due(true);
    report((*log)->last_seq());
  }
}

struct Child {
  pid_t pid = -1;
  int reports = -1;
};

Child spawn_child(const std::filesystem::path& dir, std::uint64_t seed) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(kDirVar) + "=" + dir.string());
  env_store.push_back(std::string(kSeedVar) + "=" + std::to_string(seed));
  env_store.push_back("SPDLOG_LEVEL=off");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DISABLED_EventlogCrashChild.AppendForever";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  Child c;
  int rc = ::posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0);
  c.reports = fds[0];
  return c;
}

// Reads one report, waiting at most `timeout`; none at end of stream or timeout.
std::optional<std::uint64_t> read_report(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::uint64_t seq = 0;
  ssize_t n;
  do { n = ::read(fd, &seq, sizeof seq); } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof seq)) return std::nullopt;
  return seq;
}

TEST(EventlogCrash, KilledAppenderLosesNothingSynced) {
  TempDir dir;
  std::mt19937_64 schedule(20240501);
  std::uint64_t synced = 0;
  std::uint64_t repaired = 0;
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Child child = spawn_child(dir.path(), schedule());
    auto opened = read_report(child.reports, std::chrono::seconds(20));
    ASSERT_TRUE(opened.has_value()) << "the child could not open the log";
    EXPECT_GE(*opened, synced);
    // The kill point is counted from the child's first synced batch, so a slow machine still kills it
    // while it appends.
    auto first = read_report(child.reports, std::chrono::seconds(20));
    ASSERT_TRUE(first.has_value()) << "the child never synced";
    synced = std::max(synced, *first);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + schedule() % 15'000));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << status;
    while (auto seq = read_report(child.reports, std::chrono::milliseconds(0))) synced = std::max(synced, *seq);
    ::close(child.reports);

    const auto size_before = std::filesystem::file_size(dir.path() / "events.jsonl");
    std::vector<Event> all;
    auto log = EventLog::open_inner(dir.path(), &all);
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    repaired += (*log)->events_len() != size_before;
    ASSERT_EQ(seqs_of(all), seq_range(1, all.size()));
    EXPECT_GE(all.size(), synced);
    log->reset();
    auto reread = parse_events_file(dir.path() / "events.jsonl");
    ASSERT_TRUE(reread.ok());
    EXPECT_FALSE(reread->recovered_tail);
    EXPECT_EQ(reread->events.size(), all.size());
  }
  EXPECT_GT(synced, 0u);
  RecordProperty("repaired_opens", static_cast<int>(repaired));
}

}  // namespace
}  // namespace qz::core::eventlog::testing
