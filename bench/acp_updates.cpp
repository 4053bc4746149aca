// ACP session/update notifications per second from a recorded agent stream (a turn of streamed text, a
// tool call with its updates, a plan): the whole adapter path (line reader, classification, update
// handling, events on the chat's sink) against the ACP SDK's own client parsing the same stream. The peer
// runs in node; it is skipped, saying so, when node or the SDK is missing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapters/agents/acp/shared.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/runtime.hpp"

namespace {

namespace acp = qz::adapters::agents::acp::adapter;

// Measures how fast a recorded stream of session updates goes through the agent adapter, and how
// fast a node script reads the same file. The recording is written once under /tmp and shared, so
// both sides see the same bytes. Each iteration starts a child with its stdout on a pipe: `cat`
// feeds our reader, whose callback passes events to the adapter while the benchmark drains the
// sink's stream; node prints a count, which is checked against the lines written. Both report
// recorded lines as items, so their rates compare directly.
constexpr int kTurns = 3000;
constexpr int kChunks = 40;
// Must match what recording() writes in a turn: 40 chunks, one tool call, two updates of it, one
// plan and one usage update make 45 lines, so 3000 turns make 135000.
constexpr long kLinesPerTurn = kChunks + 5;
constexpr long kLines = kTurns * kLinesPerTurn;

// The body must be a whole JSON object: the two braces added after it close only `params` and the
// message.
std::string update(const std::string& body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":)" + body + "}}\n";
}

// The static's initialiser runs once, on the first call. The output stream is a local of the
// lambda, so the file is flushed and closed before a caller gets the path.
const std::string& recording() {
  static const std::string path = [] {
    std::string p = "/tmp/qz-bench-acp-updates-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream out(p);
    for (int t = 0; t < kTurns; ++t) {
      const std::string id = "call_" + std::to_string(t);
      for (int c = 0; c < kChunks; ++c)
        out << update(
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"streaming tokens, one after the other "}})");
      out << update(R"({"sessionUpdate":"tool_call","toolCallId":")" + id +
                    R"(","title":"npm test","kind":"execute","status":"pending","rawInput":{"command":"npm test"}})");
      out << update(
          R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
          R"(","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"PASS 12 tests"}}]})");
      out << update(R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
                    R"(","status":"completed","rawOutput":{"exitCode":0}})");
      out << update(
          R"({"sessionUpdate":"plan","entries":[{"content":"run the tests","priority":"high","status":"completed"},{"content":"fix the failure","priority":"medium","status":"in_progress"}]})");
      out << update(R"({"sessionUpdate":"usage_update","used":12000,"size":200000})");
    }
    std::atexit([] { std::remove(recording().c_str()); });
    return p;
  }();
  return path;
}

std::pair<pid_t, int> start_child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 has no close-on-exec flag, so the child keeps its stdout while both
  // descriptors from pipe2 close at exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken only once env_s is complete; a later insertion could move the strings and
  // leave them dangling.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  return {pid, fds[0]};
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_AcpUpdates_ours(benchmark::State& state) {
  qz::rt::TaskGroup tasks;
  qz::rt::Runtime runtime;
  auto ex = runtime.executor();
  long events = 0;
  for (auto _ : state) {
    auto [pid, fd] = start_child({"cat", recording()});
    auto [sink, stream] = qz::adapters::EventSink::create();
    auto sh = std::make_shared<acp::Shared>(sink);
    sh->ex = ex;
    sh->shutting_down = true;  // the end of the recording ends the stream, as a shutdown does
    {
      // Set before the reader starts, so the first update already finds its session and an active
      // turn; the id is the one update() writes into each line.
      std::lock_guard l(sh->m);
      sh->native_session_id = "sess-1";
      sh->turns.active = "t-bench";
    }
    auto reader = qz::adapters::stdio_rpc::spawn_reader(
        tasks, ex, fd, qz::adapters::codec::classify,
        [sh](qz::adapters::stdio_rpc::ReaderEvent<qz::adapters::codec::Frame> ev) {
          acp::on_agent_output(sh, 0, std::move(ev));
        });
    events = qz::rt::block_on(ex, [](qz::adapters::EventStream s) -> qz::rt::awaitable<long> {
      long n = 0;
      while (auto pair = co_await s.recv()) ++n;
      co_return n;
    }(std::move(stream)));
    qz::rt::block_on(ex, reader.join());
    reap(pid);
  }
  // Events of the last iteration only; the item rate below is in recorded lines instead.
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

void BM_AcpUpdates_peer(benchmark::State& state) {
  if (!std::filesystem::exists(QZ_ACP_SDK)) {
    state.SkipWithError("the ACP SDK is not installed (scripts/setup.sh)");
    return;
  }
  long counted = 0;
  for (auto _ : state) {
    auto [pid, fd] = start_child({"node", QZ_ACP_PEER, recording()}, {std::string("QZ_ACP_SDK=") + QZ_ACP_SDK});
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    reap(pid);
    // Output that does not start with a number gives 0, which the check after the loop turns into
    // an error.
    counted = std::atol(out.c_str());
  }
  if (counted != kLines) state.SkipWithError(("the SDK counted " + std::to_string(counted)).c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

BENCHMARK(BM_AcpUpdates_ours)->Name("AcpUpdates/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcpUpdates_peer)->Name("AcpUpdates/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QZ_BENCH_RATIO_MAIN()
