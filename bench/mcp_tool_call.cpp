// One collaboration tool call through `qz mcp` (a `read` on its standard input, its answer line read back)
// against the MCP SDK's own server (mcp_sdk_peer.mjs under node) doing the same forwarding: one greeted
// connection to the daemon socket, the call sent as `collab.read` with the chat's token, the answer given
// back as the tool's text. It is the fair peer because it is the reference server of the protocol doing
// the same work; both are answered by the tests' scripted stand-in of the daemon socket (answering from its
// reader, without a thread per call) and driven by the same client, which writes the call and reads to the
// line feed, checking the id (line_client.hpp). Each side's first answer is checked in full. p50 and p99 of the calls are reported.
// "socket" is the same `collab.read` sent straight to the stand-in: what the forwarding itself costs.
// Each server is started once and every run first warms it with the same number of untimed calls, so
// node's compiler has settled before the timed ones. Beside p50 and p99, what each server process spent
// per call over the timed run (proc_stats.hpp): CPU time, context switches and the threads woken.
//
//   taskset -c 2,3 build-bench/bench/bench_mcp_tool_call --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "line_client.hpp"
#include "proc_stats.hpp"
#include "ratio_main.hpp"

extern char** environ;

namespace {

using qz::mcp::testing::Reply;
using qz::mcp::testing::StandInDaemon;
namespace json = qz::json;

constexpr int kWarmCalls = 2000;

const char* const kAnswer =
    R"({"handle":"m1/s-1","agent":"codex","title":"Fix the flaky test","state":"idle","pending_approvals":0,)"
    R"("last_message":"All 214 tests pass now; the race was in the fixture's teardown."})";

// An MCP server on stdio: requests written to its input, answers read from its output.
class StdioServer {
 public:
  StdioServer(std::vector<std::string> argv_s, const std::map<std::string, std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::make_unique<qz::bench::LineReader>(out_);
    // The session's start, as a client makes it.
    call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"bench","version":"1"}}})"
         "\n",
         1);
    qz::bench::write_all(in_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                              "\n");
  }
  // The end of its input ends a server; one that keeps running for its daemon connection is stopped.
  ~StdioServer() {
    ::close(in_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  std::string_view call(std::string_view request, std::uint64_t id) {
    qz::bench::write_all(in_, request);
    const std::string_view line = reader_->next();
    if (line.data() == nullptr || !qz::bench::has_id(line, id)) std::abort();
    return line;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<qz::bench::LineReader> reader_;
};

struct Setup {
  qz::testing::TempDir dir;
  std::unique_ptr<StandInDaemon> daemon;
  Setup() {
    daemon = std::make_unique<StandInDaemon>(
        dir / "qz.sock",
        [](const std::string& m, const json::Value& p) {
          if (m == "collab.read") return Reply::ok(json::parse(kAnswer).value());
          return StandInDaemon::defaults(m, p);
        },
        /*answer_inline=*/true);
  }
  std::map<std::string, std::string> env() const {
    return {{"QUILLORY_SESSION_TOKEN", "bench-token"}, {"QUILLORY_SOCKET", (dir / "qz.sock").string()}};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string read_call(std::uint64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"read","arguments":{"handle":"m1/s-1"}}})"
         "\n";
}

// Timed `read` calls on `server`, after as many untimed ones as every other run makes first.
void tool_calls(benchmark::State& state, StdioServer& server, std::uint64_t& id) {
  for (int i = 0; i < kWarmCalls; ++i) {
    ++id;
    server.call(read_call(id), id);
  }
  qz::bench::Latencies latencies;
  std::string request;
  const auto before = qz::bench::proc_sample(server.pid());
  std::uint64_t calls = 0;
  for (auto _ : state) {
    ++id;
    request = read_call(id);
    latencies.time([&] { server.call(request, id); });
    ++calls;
  }
  qz::bench::report_per_call(state, before, qz::bench::proc_sample(server.pid()), calls);
  latencies.report(state);
}

// Its first answer, checked in full.
bool first_answer_right(StdioServer& server) {
  auto answer = json::parse(server.call(read_call(2), 2));
  return answer.ok() && answer->contains("result") && !answer->at("result").value("isError", false) &&
         answer->at("result").at("content").at(0).at("text").get<std::string>().find("fixture's teardown") !=
             std::string::npos;
}

void run_on(benchmark::State& state, StdioServer& server, bool& checked, std::uint64_t& id) {
  if (!checked) {
    if (!first_answer_right(server)) {
      state.SkipWithError("the first answer is not the chat's text");
      return;
    }
    checked = true;
  }
  tool_calls(state, server, id);
}

// Each server is started on first use and kept for every run.
void BM_Read_ours(benchmark::State& state) {
  static StdioServer server({QZ_EXECUTABLE, "mcp"}, setup().env());
  static bool checked = false;
  static std::uint64_t id = 2;
  run_on(state, server, checked, id);
}

void BM_Read_peer(benchmark::State& state) {
  static StdioServer server = [] {
    auto env = setup().env();
    env["QZ_MCP_SDK"] = QZ_MCP_SDK;
    return StdioServer({"node", QZ_MCP_PEER}, env);
  }();
  static bool checked = false;
  static std::uint64_t id = 2;
  run_on(state, server, checked, id);
}

void BM_Read_socket(benchmark::State& state) {
  auto& s = setup();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (s.dir / "qz.sock").c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect");
    return;
  }
  qz::bench::LineClient client(fd);
  qz::bench::Latencies latencies;
  std::uint64_t id = 0;
  std::string request;
  for (auto _ : state) {
    ++id;
    request = R"({"id":)" + std::to_string(id) +
              R"(,"method":"collab.read","params":{"handle":"m1/s-1","token":"bench-token"}})"
              "\n";
    latencies.time([&] { client.call(request, id); });
  }
  latencies.report(state);
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_Read_ours)->Name("ToolCallRead/ours")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Read_peer)->Name("ToolCallRead/peer")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
// Not a side of the ratio: the request straight to the stand-in.
BENCHMARK(BM_Read_socket)->Name("ToolCallRead/socket")->UseRealTime()->Unit(benchmark::kMicrosecond);

QZ_BENCH_RATIO_MAIN();
