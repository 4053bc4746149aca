// Opening a long chat: `session.attach` on the socket of the daemon program itself (`qz serve` over a data
// dir made for the bench: one stored chat of about 100,000 events, some 20 MB), as a client that opens the
// chat cold (no `since_seq`: the chat's state, a snapshot of some 2.4 MB) and as one that comes back 1000
// events behind (a replay of those events). Each attach is answered with its notification line, then the
// reply. Against the floor, floors/send_replies.cpp: a program of its own, linked with nothing of ours, that
// holds the daemon's notification and reply in memory and sends them, the same bytes, in one writev(): the
// least a server of that answer must do (it reads no file and folds nothing). Goal: at least half its rate.
//
// The daemon's answers are checked once before the timed runs (a snapshot, or a replay of exactly the 1000
// events, then the reply; a second attach answered the same), then the floor's are checked to be the
// daemon's byte for byte. Each timed run sends the same request on one connection and reads both lines
// with the same minimal client (line_client.hpp: to the line feed, the id checked). Both programs run on
// the cores the benchmark is given; run it pinned, the two sides mixed:
//   taskset -c 2,3 build-bench/bench/bench_session_attach --benchmark_enable_random_interleaving=true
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
#include "protocol/session.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"
#include "support/json/json.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTurns = 9200;  // of eleven events: 101,200 events
constexpr std::uint64_t kBehind = 1000;

using qz::bench::temp_dir;

std::string request(std::uint64_t id, std::optional<std::uint64_t> since) {
  std::string r = "{\"id\":" + std::to_string(id) +
                  ",\"method\":\"session.attach\",\"params\":{\"session_id\":\"s-1\",\"subscription_id\":\"b\"";
  if (since) r += ",\"since_seq\":" + std::to_string(*since);
  return r + "}}\n";
}

// One attach: the notification line and the reply line, read with the same client on both sides.
struct Answer {
  std::string notification, reply;
};

Answer attach(int fd, qz::bench::LineReader& reader, std::uint64_t id, std::optional<std::uint64_t> since) {
  qz::bench::send_all(fd, request(id, since));
  Answer a;
  a.notification = std::string(reader.next());
  const std::string_view reply = reader.next();
  if (reply.data() == nullptr || !qz::bench::has_id(reply, id)) std::abort();
  a.reply = std::string(reply);
  return a;
}

// The data dir, the daemon on it, and a floor for each kind of attach; made once.
struct Fixture {
  fs::path dir = temp_dir("qz-bench-attach");
  std::uint64_t last_seq = 0;
  std::uint64_t cold_bytes = 0, replay_bytes = 0;
  std::unique_ptr<qz::testing::ServeProcess> daemon, cold_floor, replay_floor;

  std::optional<std::uint64_t> since(bool cold) const {
    if (cold) return std::nullopt;
    return last_seq - kBehind;
  }

  // The daemon's answer, checked, written for the floor; the floor then started and checked against it.
  std::unique_ptr<qz::testing::ServeProcess> floor_for(bool cold, std::uint64_t& bytes) {
    const int fd = qz::testing::connect_unix(daemon->socket());
    qz::bench::LineReader reader(fd);
    const Answer first = attach(fd, reader, 1, since(cold));
    if (attach(fd, reader, 2, since(cold)).notification != first.notification) std::abort();
    ::close(fd);
    auto note = qz::json::parse(first.notification);
    if (!note.ok() || (*note)["method"].get<std::string>() != (cold ? "snapshot" : "replay")) std::abort();
    const auto& params = (*note)["params"];
    if (cold) {
      if (params["event_seq"].get<std::uint64_t>() != last_seq || params["session"]["items"].size() == 0) std::abort();
    } else {
      std::uint64_t seq = last_seq - kBehind;
      for (const auto& e : params["events"])
        if (e["seq"].get<std::uint64_t>() != ++seq) std::abort();
      if (seq != last_seq) std::abort();
    }
    bytes = first.notification.size() + first.reply.size() + 2;
    const fs::path file = dir / (cold ? "cold" : "replay");
    const fs::path socket = dir / (cold ? "cold.sock" : "replay.sock");
    {
      std::ofstream out(file);
      out << first.notification << "\n" << first.reply.substr(first.reply.find(',')) << "\n";
    }
    auto floor = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{QZ_SEND_REPLIES, socket.string(), file.string()}, socket);
    if (!floor->wait_listening()) std::abort();
    const int ours = qz::testing::connect_unix(daemon->socket());
    const int theirs = qz::testing::connect_unix(floor->socket());
    qz::bench::LineReader a(ours), b(theirs);
    const Answer mine = attach(ours, a, 7, since(cold));
    const Answer floors = attach(theirs, b, 7, since(cold));
    if (mine.notification != floors.notification || mine.reply != floors.reply) std::abort();
    ::close(ours);
    ::close(theirs);
    return floor;
  }

  Fixture() {
    // A chat whose harness never reported its own session id, so it can never come live: each attach, after
    // its reply, still tries to wake its harness (a look-up of that id on the blocking pool, which finds
    // none and starts nothing), and that try is part of what is measured, as a user of such a chat meets it.
    last_seq = qz::bench::make_long_chat_data_dir(dir / "data", kTurns, qz::protocol::ids::Harness::codex);
    // QZ_BENCH_SERVE names another build of the daemon to measure (an earlier one, say).
    const char* serve = std::getenv("QZ_BENCH_SERVE");
    daemon = std::make_unique<qz::testing::ServeProcess>(
        std::vector<std::string>{serve ? serve : QZ_EXECUTABLE, "serve", "--data-dir", (dir / "data").string()},
        dir / "data" / "qz.sock");
    if (!daemon->wait_listening()) std::abort();
    cold_floor = floor_for(true, cold_bytes);
    replay_floor = floor_for(false, replay_bytes);
  }
  ~Fixture() { qz::bench::end_served({daemon.get(), cold_floor.get(), replay_floor.get()}, dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void attach_all(benchmark::State& state, const fs::path& socket, bool cold) {
  Fixture& f = fixture();
  const int fd = qz::testing::connect_unix(socket);
  qz::bench::LineReader reader(fd);
  std::uint64_t id = 100;
  const auto since = f.since(cold);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string r = request(++id, since);
    state.ResumeTiming();
    qz::bench::send_all(fd, r);
    if (reader.next().data() == nullptr) std::abort();
    const std::string_view reply = reader.next();
    if (reply.data() == nullptr || !qz::bench::has_id(reply, id)) std::abort();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (cold ? f.cold_bytes : f.replay_bytes)));
}

void BM_Cold_ours(benchmark::State& state) { attach_all(state, fixture().daemon->socket(), true); }
void BM_Cold_floor(benchmark::State& state) { attach_all(state, fixture().cold_floor->socket(), true); }
void BM_Replay_ours(benchmark::State& state) { attach_all(state, fixture().daemon->socket(), false); }
void BM_Replay_floor(benchmark::State& state) { attach_all(state, fixture().replay_floor->socket(), false); }

BENCHMARK(BM_Cold_ours)->Name("AttachCold100k/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_Cold_floor)->Name("AttachCold100k/floor")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_Replay_ours)->Name("AttachReplay1000/ours")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_Replay_floor)
    ->Name("AttachReplay1000/floor")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(7);

}  // namespace

QZ_BENCH_RATIO_MAIN()
