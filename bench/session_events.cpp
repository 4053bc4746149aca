// A long chat's event log paged by a client: `session.events` on the socket of the daemon program itself
// (`qz serve` over a data dir made for the bench: one chat of about 100,000 events, some 20 MB), every page
// of the default budget (512 KiB) asked in turn, each from the last one's `next_offset`, as a client reading
// the whole log does. Against the floor, floors/send_replies.cpp: a program of its own, linked with nothing
// of ours, that holds the daemon's replies in memory and sends them, the same bytes, one writev() each: the
// least a server of those pages must do (it reads no file and decodes nothing). Goal: at least half its
// rate.
//
// The pages are found, and the daemon's replies checked in full (every event there once, in order, the
// last page without `more`), once before the timed runs; the floor's replies are then checked to be the
// daemon's byte for byte. That first pass is also where the daemon checks the stored lines' form, so the
// timed runs measure a log read again; a chat's first read after a start checks every line. Each timed run sends the same requests on one connection and reads every reply
// with the same minimal client (line_client.hpp: to the line feed, the id checked). Both programs run on
// the cores the benchmark is given; run it pinned, the two sides mixed:
//   taskset -c 2,3 build-bench/bench/bench_session_events --benchmark_enable_random_interleaving=true
// The report gives each side's median and range (min, max) over the repetitions, then the ratio of the
// medians with the range of the ratios of the repetitions taken in pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/server/serve_process.hpp"
#include "line_client.hpp"
#include "long_chat.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"
#include "support/json/json.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTurns = 9200;  // of eleven events: 101,200 events

using qz::bench::temp_dir;

std::string request(std::uint64_t id, std::uint64_t after, std::optional<std::uint64_t> offset) {
  std::string r = "{\"id\":" + std::to_string(id) +
                  ",\"method\":\"session.events\",\"params\":{\"session_id\":\"s-1\","
                  "\"after_seq\":" +
                  std::to_string(after);
  if (offset) r += ",\"offset\":" + std::to_string(*offset);
  return r + "}}\n";
}

// The data dir, the daemon on it, the pages found and the floor serving them; made once.
struct Fixture {
  fs::path dir = temp_dir("qz-bench-events");
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pages;  // after_seq, offset
  std::uint64_t bytes = 0;                                                    // of all replies
  std::unique_ptr<qz::testing::ServeProcess> daemon, floor;

  Fixture() {
    qz::bench::make_long_chat_data_dir(dir / "data", kTurns, qz::protocol::ids::Harness::claude_code);
    // QZ_BENCH_SERVE names another build of the daemon to measure (an earlier one, say).
    const char* serve = std::getenv("QZ_BENCH_SERVE");
    daemon = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{serve ? serve : QZ_EXECUTABLE, "serve", "--data-dir", (dir / "data").string()},
        dir / "data" / "qz.sock");
    if (!daemon->wait_listening()) std::abort();

    // The pages, each reply read whole: every event once, in order, up to the chat's last.
    const int fd = qz::testing::connect_unix(daemon->socket());
    qz::bench::LineClient client(fd);
    std::ofstream replies(dir / "replies");
    std::uint64_t after = 0, id = 0, events = 0;
    std::optional<std::uint64_t> offset;
    for (bool more = true; more;) {
      pages.emplace_back(after, offset);
      // The id is raised before the call: the order a call's arguments are read in is not fixed.
      ++id;
      const std::string line(client.call(request(id, after, offset), id));
      auto reply = qz::json::parse(line);
      if (!reply.ok() || !reply->contains("result")) std::abort();
      const auto& result = (*reply)["result"];
      for (const auto& e : result["events"]) {
        if (e["seq"].get<std::uint64_t>() != after + 1) std::abort();
        ++after;
        ++events;
      }
      more = result["more"].get<bool>();
      offset = result["next_offset"].get<std::uint64_t>();
      bytes += line.size() + 1;
      replies << line.substr(line.find(',')) << "\n";
    }
    ::close(fd);
    replies.close();
    if (events != kTurns * 11ull) std::abort();

    floor = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{QZ_SEND_REPLIES, (dir / "floor.sock").string(), (dir / "replies").string()},
        dir / "floor.sock");
    if (!floor->wait_listening()) std::abort();
    // The floor's replies are the daemon's, byte for byte.
    const int ours = qz::testing::connect_unix(daemon->socket());
    const int theirs = qz::testing::connect_unix(floor->socket());
    qz::bench::LineClient a(ours), b(theirs);
    id = 0;
    for (const auto& [after_seq, off] : pages) {
      const std::string r = request(++id, after_seq, off);
      const std::string mine(a.call(r, id));
      if (b.call(r, id) != mine) std::abort();
    }
    ::close(ours);
    ::close(theirs);
  }
  ~Fixture() { qz::bench::end_served({daemon.get(), floor.get()}, dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_all(benchmark::State& state, const fs::path& socket) {
  Fixture& f = fixture();
  const int fd = qz::testing::connect_unix(socket);
  qz::bench::LineClient client(fd);
  std::uint64_t id = 0;
  std::vector<std::string> requests;
  for (auto _ : state) {
    state.PauseTiming();
    requests.clear();
    for (const auto& [after, offset] : f.pages) requests.push_back(request(++id, after, offset));
    std::uint64_t first = id - f.pages.size();
    state.ResumeTiming();
    for (const auto& r : requests) client.call(r, ++first);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["pages"] = static_cast<double>(f.pages.size());
}

void BM_Events_ours(benchmark::State& state) { read_all(state, fixture().daemon->socket()); }
void BM_Events_floor(benchmark::State& state) { read_all(state, fixture().floor->socket()); }

BENCHMARK(BM_Events_ours)->Name("SessionEvents100k/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_Events_floor)
    ->Name("SessionEvents100k/floor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);

}  // namespace

QZ_BENCH_RATIO_MAIN()
