// `task.list` over 10,000 stored tasks: the runner's answer (rows read through the task engine, each turned
// into its task object, the answer written as JSON text) against the floor, the same rows read with the bare
// SQLite C API and the same JSON written by hand. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/tasks/engine.hpp"
#include "daemon/tasks/runner.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace {

namespace tasks = qz::core::tasks;
constexpr int kTasks = 10000;

struct Store {
  std::filesystem::path dir;
  qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1}};
  std::shared_ptr<qz::tasks::TaskRunner> runner;
  sqlite3* raw = nullptr;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-tasks-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto made = qz::tasks::TaskRunner::create(runtime.executor(), nullptr, dir,
                                              qz::core::worktree::WorktreeManager(dir / "worktrees"));
    if (!made.ok()) std::abort();
    runner = *made;
    for (int i = 0; i < kTasks; ++i) {
      tasks::TaskSpec s;
      s.workspace = "/home/user/src/project-" + std::to_string(i % 20);
      s.base_ref = "main";
      s.prompt = "Fix the flaky test in module " + std::to_string(i) + " and explain the \"cause\".";
      if (i % 3 == 0) s.setup_commands = {"npm ci", "make build"};
      s.harness = qz::protocol::ids::Harness::claude_code;
      auto t = runner->engine().create(s);
      if (!t.ok()) std::abort();
    }
    sqlite3_open_v2((dir / "qz.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  ~Store() {
    sqlite3_close(raw);
    runner.reset();
    runtime.shutdown();
    std::filesystem::remove_all(dir);
  }
};

Store& store() {
  static Store* s = new Store;
  return *s;
}

void List_ours(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto answer = qz::rt::block_on(s.runtime, s.runner->list());
    if (!answer.ok()) state.SkipWithError(answer.error().to_string().c_str());
    std::string text = answer->dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kTasks);
}
BENCHMARK(List_ours)->Name("TaskList/ours")->Unit(benchmark::kMillisecond);

void put_string(std::string& out, const unsigned char* p, int n) {
  out += '"';
  for (int i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  out += '"';
}

void put_column(std::string& out, sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) {
    out += "null";
    return;
  }
  put_string(out, sqlite3_column_text(st, col), sqlite3_column_bytes(st, col));
}

// The floor reads each task's stored JSON with the same parser family the daemon links and writes the same object.
void List_floor(benchmark::State& state) {
  Store& s = store();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(s.raw,
                     "SELECT id, workspace_id, worktree_id, worktree_path, branch, status, spec, created_at, "
                     "updated_at, last_error, retries FROM task ORDER BY created_at",
                     -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  for (auto _ : state) {
    std::string out = "{\"tasks\":[";
    bool first = true;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto spec = nlohmann::ordered_json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 6)));
      if (!first) out += ',';
      first = false;
      out += "{\"id\":";
      put_column(out, st, 0);
      out += ",\"state\":";
      put_column(out, st, 5);
      out += ",\"attention\":false,\"workspace_path\":";
      out += spec["workspace"].dump();
      out += ",\"agent_id\":\"claude\",\"prompt\":";
      out += spec["prompt"].dump();
      out += ",\"branch\":";
      if (sqlite3_column_type(st, 4) != SQLITE_NULL) put_column(out, st, 4);
      else out += spec["branch"].dump();
      out += ",\"base_ref\":";
      out += spec["base_ref"].dump();
      out += ",\"setup_commands\":";
      out += spec["setup_commands"].dump();
      out += ",\"worktree_path\":";
      put_column(out, st, 3);
      out += ",\"session_id\":null,\"last_error\":";
      put_column(out, st, 9);
      out += ",\"retries\":" + std::to_string(sqlite3_column_int64(st, 10));
      out += ",\"created_at_ms\":" + std::to_string(sqlite3_column_int64(st, 7));
      out += ",\"updated_at_ms\":" + std::to_string(sqlite3_column_int64(st, 8)) + "}";
    }
    sqlite3_reset(st);
    out += "]}";
    benchmark::DoNotOptimize(out);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kTasks);
}
BENCHMARK(List_floor)->Name("TaskList/floor")->Unit(benchmark::kMillisecond);

}  // namespace

QZ_BENCH_RATIO_MAIN()
