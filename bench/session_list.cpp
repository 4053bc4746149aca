// The chat list after one chat changed: `session.list` on the socket of the daemon program itself (`qz serve`
// over a data dir made for the bench, 2000 or 20,000 stored chats), each call made right after one chat's
// pin was turned on or off (`session.set_pinned`, untimed), so every timed list has one row to make again.
// Against the floor, floors/send_replies.cpp: a program of its own, linked with nothing of ours, that holds
// the daemon's replies in memory and sends them, the same bytes, one writev() each: the least a server of
// that list must do. Goal: at least half its rate, the cost growing as the chats do (compare the sizes).
//
// The daemon's replies are checked once before the timed runs (every chat listed, the two lists differing
// by the pin), then the floor's are checked to be the daemon's byte for byte; the daemon's later lists
// differ from those only in the list's version and the changed chat's pin time (as many digits). Each timed run sends the same
// requests on one connection and reads every reply with the same minimal client (line_client.hpp: to the
// line feed, the id checked). Both programs run on the cores the benchmark is given; run it pinned, the two
// sides mixed:
//   taskset -c 2,3 build-bench/bench/bench_session_list --benchmark_enable_random_interleaving=true
// The report gives each side's median and range (min, max) over the repetitions, then the ratio of the
// medians with the range of the ratios of the repetitions taken in pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/server/serve_process.hpp"
#include "line_client.hpp"
#include "protocol/session.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"
#include "support/json/json.hpp"
#include "core/db/sessions.hpp"

namespace {

namespace fs = std::filesystem;

using qz::bench::temp_dir;

std::string list(std::uint64_t id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"session.list\"}\n"; }
std::string pin(std::uint64_t id, const std::string& chat, bool on) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"session.set_pinned\",\"params\":{\"session_id\":\"" + chat +
         "\",\"pinned\":" + (on ? "true" : "false") + "}}\n";
}

[[noreturn]] void fail(int line) {
  std::fprintf(stderr, "bench_session_list: the daemon's answers are not as expected (line %d)\n", line);
  std::abort();
}

// A reply without its id and the list's version: from the rows on.
std::string_view rows(std::string_view reply) {
  const auto at = reply.find("\"sessions\":");
  return reply.substr(at == std::string_view::npos ? reply.find(',') : at);
}

// The data dir, the daemon on it and the floor; made once for each size.
struct Fixture {
  const int chats;
  const std::string changed;
  fs::path dir = temp_dir("qz-bench-list");
  std::uint64_t list_bytes = 0;
  std::unique_ptr<qz::testing::ServeProcess> daemon, floor;

  explicit Fixture(int chats) : chats(chats), changed("s-" + std::to_string(chats / 2)) {
    fs::create_directories(dir / "data" / "proj");
    {
      auto db = qz::core::db::Db::open(dir / "data" / "qz.sqlite3");
      if (!db.ok()) fail(__LINE__);
      for (int c = 0; c < chats; ++c) {
        qz::protocol::session::SessionMeta m;
        m.id = "s-" + std::to_string(c);
        m.host_id = "local";
        m.workspace_path = (dir / "data" / "proj").string();
        m.harness = qz::protocol::ids::Harness::claude_code;
        m.title = "chat " + m.id;
        m.created_at_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(c);
        if (!qz::core::eventlog::EventLog::open_inner(dir / "data" / "sessions" / m.id).ok()) fail(__LINE__);
        if (!qz::core::db::SessionStore(*db).upsert_session(m).ok()) fail(__LINE__);
      }
    }
    // QZ_BENCH_SERVE names another build of the daemon to measure (an earlier one, say).
    const char* serve = std::getenv("QZ_BENCH_SERVE");
    daemon = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{serve ? serve : QZ_EXECUTABLE, "serve", "--data-dir", (dir / "data").string()},
        dir / "data" / "qz.sock");
    if (!daemon->wait_listening()) fail(__LINE__);

    // One cycle of the timed calls: pin, list, unpin, list; the replies kept for the floor.
    const int fd = qz::testing::connect_unix(daemon->socket());
    qz::bench::LineClient client(fd);
    std::vector<std::string> replies;
    for (std::uint64_t id = 1; id <= 4; ++id) {
      const std::string r = id % 2 ? pin(id, changed, id == 1) : list(id);
      replies.emplace_back(client.call(r, id));
    }
    ::close(fd);
    for (int k : {1, 3}) {
      auto reply = qz::json::parse(replies[static_cast<std::size_t>(k)]);
      if (!reply.ok() || (*reply)["result"]["sessions"].size() != static_cast<std::size_t>(chats)) fail(__LINE__);
    }
    if (rows(replies[1]) == rows(replies[3])) fail(__LINE__);
    list_bytes = replies[1].size() + 1;
    {
      std::ofstream out(dir / "replies");
      for (const auto& r : replies) out << r.substr(r.find(',')) << "\n";
    }
    floor = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{QZ_SEND_REPLIES, (dir / "floor.sock").string(), (dir / "replies").string()},
        dir / "floor.sock");
    if (!floor->wait_listening()) fail(__LINE__);
    const int ours = qz::testing::connect_unix(daemon->socket());
    const int theirs = qz::testing::connect_unix(floor->socket());
    qz::bench::LineClient a(ours), b(theirs);
    for (std::uint64_t id = 1; id <= 4; ++id) {
      const std::string r = id % 2 ? pin(id, changed, id == 1) : list(id);
      const std::string mine(a.call(r, id));
      // The floor sends the first cycle's replies as they were; the daemon's of a later cycle differ from
      // them only in the list's version and the changed chat's pin time, digits of the same count.
      const std::string_view theirs_now = b.call(r, id);
      const std::string& kept = replies[id - 1];
      if (rows(theirs_now) != rows(kept) || mine.size() != kept.size()) fail(__LINE__);
    }
    ::close(ours);
    ::close(theirs);
  }
  ~Fixture() { qz::bench::end_served({daemon.get(), floor.get()}, dir); }
};

Fixture& fixture(int chats) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[chats];
  if (!f) f = std::make_unique<Fixture>(chats);
  return *f;
}

// Each iteration: pin (untimed), list, unpin (untimed), list.
void list_after_change(benchmark::State& state, bool ours) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const int fd = qz::testing::connect_unix(ours ? f.daemon->socket() : f.floor->socket());
  qz::bench::LineClient client(fd);
  std::uint64_t id = 100;
  for (auto _ : state) {
    for (bool on : {true, false}) {
      state.PauseTiming();
      ++id;
      client.call(pin(id, f.changed, on), id);
      const std::string r = list(++id);
      state.ResumeTiming();
      client.call(r, id);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * f.list_bytes));
  state.counters["chats"] = static_cast<double>(f.chats);
}

void BM_List_ours(benchmark::State& state) { list_after_change(state, true); }
void BM_List_floor(benchmark::State& state) { list_after_change(state, false); }

BENCHMARK(BM_List_ours)
    ->Name("ListAfterChange/ours")
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(7);
BENCHMARK(BM_List_floor)
    ->Name("ListAfterChange/floor")
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(7);

}  // namespace

QZ_BENCH_RATIO_MAIN()
