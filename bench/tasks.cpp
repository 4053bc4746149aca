// `task.list` over 10,000 stored tasks, as a client meets it: the request on the socket of the daemon
// program itself (`qz serve` over a data dir made for the bench, its database holding the tasks) against
// the floor, floors/task_list.cpp: a program of its own, linked with nothing of ours (the SQLite C library
// only), that serves the same request on a socket of its own from the same database file, stepping the
// same query and writing the same bytes by hand, each stored spec's members copied as they are stored. It
// is the least a server of that answer must do. Goal: at least 0.8 of its rate.
//
// The two answers are checked to be the same bytes once, before the timed runs; each timed call is one
// request and its answer read by the same minimal client (line_client.hpp: to the line feed, the id
// checked). Both programs run on the cores the benchmark is given; run it pinned, the sides mixed:
//   taskset -c 2,3 build-bench/bench/bench_tasks --benchmark_enable_random_interleaving=true
// The report gives each side's median and range (min, max) over the repetitions, then the ratio of the
// medians with the range of the ratios of the repetitions taken in pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tasks/engine.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/tasks/runner.hpp"
#include "line_client.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"
#include "support/rt/rt.hpp"

namespace {

namespace fs = std::filesystem;
namespace tasks = qz::core::tasks;
constexpr int kTasks = 10000;

using qz::bench::temp_dir;

// The data dir with its tasks, the daemon on it and the floor on the same database; made once.
struct Fixture {
  fs::path dir = temp_dir("qz-bench-tasks");
  std::unique_ptr<qz::testing::ServeProcess> daemon, floor;
  std::size_t bytes = 0;

  Fixture() {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    {
      qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
      auto made = qz::tasks::TaskRunner::create(runtime.executor(), nullptr, data,
                                                qz::core::worktree::WorktreeManager(data / "worktrees"));
      if (!made.ok()) std::abort();
      for (int i = 0; i < kTasks; ++i) {
        tasks::TaskSpec s;
        s.workspace = "/home/user/src/project-" + std::to_string(i % 20);
        s.base_ref = "main";
        s.prompt = "Fix the flaky test in module " + std::to_string(i) + " and explain the \"cause\".";
        if (i % 3 == 0) s.setup_commands = {"npm ci", "make build"};
        s.harness = qz::protocol::ids::Harness::claude_code;
        if (!(*made)->engine().create(s).ok()) std::abort();
      }
      made->reset();
      runtime.shutdown();
    }
    // QZ_BENCH_SERVE names another build of the daemon to measure (an earlier one, say).
    const char* serve = std::getenv("QZ_BENCH_SERVE");
    daemon = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{serve ? serve : QZ_EXECUTABLE, "serve", "--data-dir", data.string()},
        data / "qz.sock");
    if (!daemon->wait_listening()) std::abort();
    floor = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{QZ_TASK_LIST_FLOOR, (dir / "floor.sock").string(), (data / "qz.sqlite3").string()},
        dir / "floor.sock");
    if (!floor->wait_listening()) std::abort();

    // The same answer from both, byte for byte, holding every task.
    const int ours = qz::testing::connect_unix(daemon->socket());
    const int theirs = qz::testing::connect_unix(floor->socket());
    qz::bench::LineClient a(ours), b(theirs);
    const std::string request = "{\"id\":1,\"method\":\"task.list\"}\n";
    const std::string mine(a.call(request, 1));
    if (b.call(request, 1) != mine) {
      std::fprintf(stderr, "the floor's answer is not the daemon's\n");
      std::abort();
    }
    std::size_t count = 0;
    for (std::size_t at = 0; (at = mine.find("{\"id\":\"task-", at)) != std::string::npos; ++at) ++count;
    if (count != kTasks) std::abort();
    bytes = mine.size() + 1;
    ::close(ours);
    ::close(theirs);
  }
  ~Fixture() { qz::bench::end_served({daemon.get(), floor.get()}, dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void list(benchmark::State& state, const fs::path& socket) {
  const int fd = qz::testing::connect_unix(socket);
  qz::bench::LineClient client(fd);
  std::uint64_t id = 0;
  std::string request;
  for (auto _ : state) {
    ++id;
    request = "{\"id\":" + std::to_string(id) + ",\"method\":\"task.list\"}\n";
    client.call(request, id);
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTasks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().bytes));
}

void List_ours(benchmark::State& state) { list(state, fixture().daemon->socket()); }
void List_floor(benchmark::State& state) { list(state, fixture().floor->socket()); }

BENCHMARK(List_ours)->Name("TaskList10k/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(List_floor)->Name("TaskList10k/floor")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

}  // namespace

QZ_BENCH_RATIO_MAIN()
