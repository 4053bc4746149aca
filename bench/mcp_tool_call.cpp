// One collaboration tool call through `qz mcp` (a `read` on its standard input, its answer line read back)
// against the same `collab.read` request sent straight to the daemon's socket, both answered by the tests'
// scripted stand-in of that socket. The straight request is the floor: what `qz mcp` adds is its read loop,
// the call's task, the mapping, the token and the answer's rendering.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/temp_dir.hpp"
#include "daemon/mcp/mcp_process.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "ratio_main.hpp"

namespace {

using qz::mcp::testing::McpProcess;
using qz::mcp::testing::Reply;
using qz::mcp::testing::StandInDaemon;
namespace json = qz::json;

const char* const kAnswer =
    R"({"handle":"m1/s-1","agent":"codex","title":"Fix the flaky test","state":"idle","pending_approvals":0,)"
    R"("last_message":"All 214 tests pass now; the race was in the fixture's teardown."})";

struct Setup {
  qz::testing::TempDir dir;
  std::unique_ptr<StandInDaemon> daemon;
  std::unique_ptr<McpProcess> mcp;
  Setup() {
    daemon = std::make_unique<StandInDaemon>(dir / "qz.sock", [](const std::string& m, const json::Value& p) {
      if (m == "collab.read") return Reply::ok(json::parse(kAnswer).value());
      return StandInDaemon::defaults(m, p);
    });
    mcp = std::make_unique<McpProcess>(
        std::vector<std::string>{"mcp"},
        std::map<std::string, std::optional<std::string>>{{"QUILLORY_SESSION_TOKEN", "bench-token"},
                                                          {"QUILLORY_SOCKET", (dir / "qz.sock").string()}});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Read_ours(benchmark::State& state) {
  auto& s = setup();
  int id = 0;
  const auto args = json::Value::object({{"handle", "m1/s-1"}});
  for (auto _ : state) {
    s.mcp->call(++id, "read", args);
    auto answer = s.mcp->next();
    if (!answer || !answer->contains("result")) state.SkipWithError("no answer from qz mcp");
  }
}

void BM_Read_floor(benchmark::State& state) {
  auto& s = setup();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (s.dir / "qz.sock").c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect");
    return;
  }
  std::uint64_t id = 0;
  std::string buf;
  char chunk[8192];
  for (auto _ : state) {
    auto req = json::Value::object({{"id", ++id},
                                    {"method", "collab.read"},
                                    {"params", json::Value::object({{"handle", "m1/s-1"}, {"token", "bench-token"}})}});
    std::string line = json::dump(req) + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    auto answer = json::parse(std::string_view(buf).substr(0, nl));
    benchmark::DoNotOptimize(answer);
    buf.erase(0, nl + 1);
  }
  ::close(fd);
}

}  // namespace

BENCHMARK(BM_Read_ours)->Name("ToolCallRead/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read_floor)->Name("ToolCallRead/floor")->UseRealTime()->Unit(benchmark::kMicrosecond);

QZ_BENCH_RATIO_MAIN();
