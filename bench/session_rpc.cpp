// The session methods over the socket: `session.list` of 2000 loaded chats and a `session.items` page of a
// chat with 100,000 logged events, each a full round trip through the connection handler and the router.
//
// List2000's floor is the transport: a plain server thread that answers each request line with the very
// bytes the daemon answered, over the same kind of socket. Items100k's floor is the bare engine call the
// method makes (with the same JSON written): the ratio (below 1) is the share of a call's time that is the
// engine's own work. List2000 also reports how much the process's resident memory grew over its calls.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/server/connection.hpp"
#include "engine_daemon.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace rt = qz::rt;
namespace fs = std::filesystem;
namespace ev = qz::protocol::events;
namespace it = qz::protocol::items;

namespace {

constexpr int kChats = 2000;
constexpr int kEvents = 100000;
const std::string kBig = "s-big";

struct Daemon : qz::bench::EngineDaemon {
  Daemon() {
    for (int i = 0; i < kChats; ++i) load("s-" + std::to_string(i), 0);
    load(kBig, kEvents);
    // The first page of a chat folds its whole log into the chat's cached transcript, once (1.5 s here);
    // whichever side ran first would pay it in its only timed iteration.
    if (!engine->chats().snapshot_items(kBig, UINT32_MAX, 1).ok()) std::abort();
  }

  // A loaded chat whose log holds `events` events: user and agent messages, with tool calls between.
  void load(const std::string& id, int events) {
    qz::protocol::session::SessionMeta m;
    m.id = id;
    m.host_id = "local";
    m.workspace_path = (dir / "proj").string();
    m.harness = qz::protocol::ids::Harness::claude_code;
    m.title = "chat " + id;
    m.created_at_ms = 1;
    auto log = *qz::core::eventlog::EventLog::open_inner(engine->chats().session_dir(id));
    for (int i = 0; i < events; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0: if (!log->append(ev::ItemCompleted{"u-" + n, it::UserMessage{{it::TextBlock{"question " + n}}}}).ok()) std::abort(); break;
        case 1: if (!log->append(ev::ItemCompleted{"c-" + n, it::CommandExec{"ls -la", "/tmp", "a\nb\nc\n", 0}}).ok()) std::abort(); break;
        case 2: if (!log->append(ev::ItemCompleted{"a-" + n, it::AgentMessage{{it::TextBlock{"answer " + n}}}}).ok()) std::abort(); break;
        default: if (!log->append(ev::Notice{"info", "note " + n}).ok()) std::abort(); break;
      }
    }
    m.last_seq = log->last_seq();
    auto s = std::make_shared<qz::engine::DaemonSession>(m, log, qz::checkouts::SessionWork::for_folder(m.workspace_path));
    engine->chats().table().put(id, s);
  }

};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// Sends one request and reads its whole reply line; aborts on an error reply.
std::size_t round_trip(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  buf.clear();
  char tmp[65536];
  while (buf.empty() || buf.back() != '\n') {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) std::abort();
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  if (buf.find("\"error\"") != std::string::npos && buf.size() < 512) std::abort();
  return buf.size();
}

long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

const std::string kListRequest = "{\"id\":1,\"method\":\"session.list\"}\n";

void BM_List_ours(benchmark::State& state) {
  int fd = daemon().connect();
  std::string buf;
  std::size_t bytes = round_trip(fd, kListRequest, buf);
  const long rss_before = rss_kb();
  for (auto _ : state) bytes = round_trip(fd, kListRequest, buf);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["rss_growth_kb"] = static_cast<double>(rss_kb() - rss_before);
  ::close(fd);
}

// A server that does nothing but answer each request line with `reply`.
void BM_List_floor(benchmark::State& state) {
  std::string reply;
  {
    int fd = daemon().connect();
    round_trip(fd, kListRequest, reply);
    ::close(fd);
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread server([fd = fds[1], &reply] {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      if (std::memchr(tmp, '\n', static_cast<std::size_t>(n)) == nullptr) continue;
      for (std::size_t off = 0; off < reply.size();) {
        ssize_t w = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (w <= 0) std::abort();
        off += static_cast<std::size_t>(w);
      }
    }
    ::close(fd);
  });
  std::string buf;
  for (auto _ : state) round_trip(fds[0], kListRequest, buf);
  state.counters["reply_bytes"] = static_cast<double>(buf.size());
  ::shutdown(fds[0], SHUT_WR);
  server.join();
  ::close(fds[0]);
}

void BM_Items_ours(benchmark::State& state) {
  int fd = daemon().connect();
  const std::string request =
      "{\"id\":1,\"method\":\"session.items\",\"params\":{\"session_id\":\"" + kBig + "\",\"before\":4294967295}}\n";
  std::string buf;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = round_trip(fd, request, buf);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  ::close(fd);
}

void BM_Items_peer(benchmark::State& state) {
  auto& e = *daemon().engine;
  for (auto _ : state) {
    auto page = e.chats().snapshot_items(kBig, UINT32_MAX, 300);
    if (!page.ok()) std::abort();
    benchmark::DoNotOptimize(page->dump());
  }
}

}  // namespace

BENCHMARK(BM_List_ours)->Name("List2000/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List_floor)->Name("List2000/floor")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Items_ours)->Name("Items100k/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Items_peer)->Name("Items100k/floor")->UseRealTime()->Unit(benchmark::kMicrosecond);

QZ_BENCH_RATIO_MAIN()
