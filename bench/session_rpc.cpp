// The session methods over the socket: `session.list` of 2000 loaded chats and a `session.items` page of a
// chat with 100,000 logged events, each a full round trip through the connection handler and the router.
//
// List2000's floor is the transport: a plain server thread that reads each request line, takes its id and
// answers with the very bytes the daemon answered after the id (the id and the rest written in one
// sendmsg), over the same kind of socket. It is the fair floor because it sends the same bytes through the
// same kernel path to the same client, and does none of the daemon's work. Both sides are read by the one
// client of line_client.hpp (to the line feed, the id checked); the daemon's answer is checked in full
// once, before the timed calls. Items100k's floor is the bare engine call the method makes (with the same
// JSON written): the ratio (below 1) is the share of a call's time that is the engine's own work.
// List2000 also reports how much the process's resident memory grew over its calls, and what loading the
// 2000 chats added to it per chat.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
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
#include "line_client.hpp"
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

long rss_kb();

struct Daemon : qz::bench::EngineDaemon {
  double kib_per_chat = 0;

  Daemon() {
    const long before = rss_kb();
    for (int i = 0; i < kChats; ++i) load("s-" + std::to_string(i), 0);
    kib_per_chat = static_cast<double>(rss_kb() - before) / kChats;
    load(kBig, kEvents);
    // The first page of a chat folds its whole log into the chat's cached transcript, once (1.5 s here);
    // whichever side ran first would pay it in its only timed iteration.
    if (!engine->chats().hub().snapshot_items(kBig, UINT32_MAX, 1).ok()) std::abort();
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
    auto log = *qz::core::eventlog::EventLog::open_inner(engine->chats().table().session_dir(id));
    for (int i = 0; i < events; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          if (!log->append(ev::ItemCompleted{"u-" + n, it::UserMessage{{it::TextBlock{"question " + n}}}}).ok())
            std::abort();
          break;
        case 1:
          if (!log->append(ev::ItemCompleted{"c-" + n, it::CommandExec{"ls -la", "/tmp", "a\nb\nc\n", 0}}).ok())
            std::abort();
          break;
        case 2:
          if (!log->append(ev::ItemCompleted{"a-" + n, it::AgentMessage{{it::TextBlock{"answer " + n}}}}).ok())
            std::abort();
          break;
        default:
          if (!log->append(ev::Notice{"info", "note " + n}).ok()) std::abort();
          break;
      }
    }
    m.last_seq = log->last_seq();
    auto s = std::make_shared<qz::engine::DaemonSession>(runtime.executor(), m, log,
                                                         qz::checkouts::SessionWork::for_folder(m.workspace_path));
    engine->chats().table().sessions().put(id, s);
  }
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// The request with `id`.
std::string list_request(std::uint64_t id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"session.list\"}\n";
}

// The daemon's answer to a list with id 1, checked in full: a result, not an error.
std::string list_answer() {
  int fd = daemon().connect();
  qz::bench::LineClient client(fd);
  std::string line(client.call(list_request(1), 1));
  ::close(fd);
  if (line.rfind("{\"id\":1,\"result\":", 0) != 0) std::abort();
  return line + "\n";
}

long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_List_ours(benchmark::State& state) {
  const std::size_t bytes = list_answer().size();
  int fd = daemon().connect();
  qz::bench::LineClient client(fd);
  std::uint64_t id = 1;
  client.call(list_request(id), id);
  const long rss_before = rss_kb();
  qz::bench::Latencies latencies;
  for (auto _ : state) {
    ++id;
    latencies.time([&] { client.call(list_request(id), id); });
  }
  latencies.report(state);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["rss_growth_kb"] = static_cast<double>(rss_kb() - rss_before);
  state.counters["kib_per_chat"] = daemon().kib_per_chat;
  ::close(fd);
}

// A server that does nothing but answer each request line with its id and the daemon's answer after it.
void BM_List_floor(benchmark::State& state) {
  const std::string answer = list_answer();
  const std::string_view rest = std::string_view(answer).substr(std::strlen("{\"id\":1"));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread server([fd = fds[1], rest] {
    qz::bench::LineReader lines(fd);
    for (std::string_view line; (line = lines.next()).data() != nullptr;) {
      char head[32] = "{\"id\":";
      std::size_t at = line.find("\"id\":");
      if (at == std::string_view::npos) std::abort();
      std::size_t n = 6;
      for (at += 5; at < line.size() && line[at] >= '0' && line[at] <= '9' && n < sizeof head; ++at)
        head[n++] = line[at];
      iovec parts[2] = {{head, n}, {const_cast<char*>(rest.data()), rest.size()}};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w < 0) std::abort();
      // The rest of what one call did not take.
      std::size_t sent = static_cast<std::size_t>(w);
      if (sent < n) {
        qz::bench::send_all(fd, std::string_view(head + sent, n - sent));
        sent = n;
      }
      qz::bench::send_all(fd, rest.substr(sent - n));
    }
    ::close(fd);
  });
  qz::bench::LineClient client(fds[0]);
  std::uint64_t id = 1;
  client.call(list_request(id), id);
  qz::bench::Latencies latencies;
  for (auto _ : state) {
    ++id;
    latencies.time([&] { client.call(list_request(id), id); });
  }
  latencies.report(state);
  state.counters["reply_bytes"] = static_cast<double>(answer.size());
  ::shutdown(fds[0], SHUT_WR);
  server.join();
  ::close(fds[0]);
}

void BM_Items_ours(benchmark::State& state) {
  int fd = daemon().connect();
  const std::string request =
      "{\"id\":1,\"method\":\"session.items\",\"params\":{\"session_id\":\"" + kBig + "\",\"before\":4294967295}}\n";
  qz::bench::LineClient client(fd);
  if (client.call(request, 1).rfind("{\"id\":1,\"result\":", 0) != 0) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = client.call(request, 1).size();
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  ::close(fd);
}

void BM_Items_peer(benchmark::State& state) {
  auto& e = *daemon().engine;
  for (auto _ : state) {
    auto page = e.chats().hub().snapshot_items(kBig, UINT32_MAX, 300);
    if (!page.ok()) std::abort();
    benchmark::DoNotOptimize(page->dump());
  }
}

}  // namespace

BENCHMARK(BM_List_ours)->Name("List2000/ours")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_List_floor)->Name("List2000/floor")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Items_ours)->Name("Items100k/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Items_peer)->Name("Items100k/floor")->UseRealTime()->Unit(benchmark::kMicrosecond);

QZ_BENCH_RATIO_MAIN()
