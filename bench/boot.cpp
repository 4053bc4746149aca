// Start-up: loading 1000 chats of 1000 events each on the loader threads, with their boot summaries and
// without them (a whole parse of every log, which then writes the summaries), against reading the same
// bytes raw with plain reads on as many threads.
//
// Ratios: Startup/ours/summary against reading the bytes a start-up with summaries reads (each boot.json
// whole, each log from its summary's ring offset on); Startup/ours/full against reading every file whole.
// The goal is a loader with summaries at most twice its raw read.
// A component measure: the loader in this process, not a start of the daemon a user runs (bench_serve_boot
// times that, `qz serve` to its first `hello`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/engine/boot/load.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "protocol/events.hpp"
#include "ratio_main.hpp"

namespace be {

namespace fs = std::filesystem;
namespace pe = qz::protocol::events;
namespace pi = qz::protocol::items;
namespace boot = qz::engine::boot;

constexpr int kChats = 1000;
constexpr int kEvents = 1000;

std::size_t threads() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Events of the kinds a chat logs most: user and agent messages, file changes, approvals, turn ends.
pe::EventPayload payload(int i) {
  switch (i % 6) {
    case 0:
      return pe::ItemCompleted{"u" + std::to_string(i),
                               pi::UserMessage{{pi::TextBlock{"please look at the failing test"}}}};
    case 1: return pe::TurnStarted{"t" + std::to_string(i)};
    case 2: {
      pi::FileChange c;
      c.path = "src/module_" + std::to_string(i % 40) + ".cpp";
      c.applied = true;
      return pe::ItemCompleted{"f" + std::to_string(i), c};
    }
    case 3:
      return pe::ItemCompleted{
          "m" + std::to_string(i),
          pi::AgentMessage{{pi::TextBlock{"I changed the parser so that a torn line is cut off."}}}};
    case 4: return pe::ApprovalResolved{"ap" + std::to_string(i), "approved"};
    default: return pe::TurnCompleted{"t" + std::to_string(i - 4), std::nullopt};
  }
}

struct Chats {
  fs::path root;
  std::vector<boot::WorkItem> items;
  std::uint64_t bytes = 0;

  Chats() {
    std::string tmpl = (fs::temp_directory_path() / "qz-bench-boot-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    std::string text;
    for (int i = 1; i <= kEvents; ++i) {
      pe::Event e{static_cast<std::uint64_t>(i), 1'700'000'000'000ull + static_cast<std::uint64_t>(i) * 1000,
                  payload(i)};
      e.append_json(text);
      text.push_back('\n');
    }
    for (int c = 0; c < kChats; ++c) {
      fs::path dir = root / ("s-" + std::to_string(c));
      fs::create_directories(dir);
      std::ofstream(dir / "events.jsonl", std::ios::binary) << text;
      std::ofstream(dir / "raw.jsonl", std::ios::binary);
      items.push_back({dir, root / "proj"});
      bytes += text.size();
    }
  }
  ~Chats() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void drop_summaries() const {
    for (const auto& it : items) fs::remove(it.dir / boot::kSummaryFile);
  }

  // The loader as start-up runs it; answers how many chats took their summary. The loaded chats go to
  // `kept`: start-up keeps them (the engine's tables hold them), so freeing them is no part of it.
  using Kept = std::vector<std::optional<qz::Result<boot::Loaded>>>;
  std::size_t load(Kept& kept) const {
    Kept slots(items.size());
    boot::Feed feed;
    boot::load_fed(
        feed, threads(),
        [&](const boot::StartLoaders& start) {
          start(items.size());
          feed.publish(items.size());
        },
        [&](std::size_t i) { return items[i]; },
        [&](std::size_t i, qz::Result<boot::Loaded> r) { slots[i].emplace(std::move(r)); });
    std::size_t from_summary = 0;
    for (auto& s : slots) {
      if (!s || !s->ok()) std::abort();
      from_summary += (*s)->full_parse ? 0 : 1;
    }
    kept = std::move(slots);
    return from_summary;
  }
  std::size_t load() const {
    Kept kept;
    return load(kept);
  }

  // Every file a start-up reads, read whole with plain reads.
  std::uint64_t read_raw() const {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> total{0};
    {
      std::vector<std::jthread> readers;
      for (std::size_t t = 0; t < std::min(threads(), items.size()); ++t)
        readers.emplace_back([&] {
          std::vector<char> buf(1 << 16);
          std::uint64_t n = 0;
          for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
            for (const char* name : {"events.jsonl", "boot.json"}) {
              int fd = ::open((items[i].dir / name).c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) continue;
              for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) n += static_cast<std::uint64_t>(r);
              ::close(fd);
            }
          }
          total += n;
        });
    }
    return total;
  }
};

const Chats& chats() {
  static Chats c;
  return c;
}

// The bytes a start-up with summaries reads, read with plain reads on as many threads: each chat's boot.json
// whole, its events.jsonl from the summary's ring offset (taken from the summaries before the measure) to
// the end, and raw.jsonl opened.
struct SummaryReads {
  std::vector<std::uint64_t> ring_offsets;

  explicit SummaryReads(const Chats& c) {
    for (const auto& item : c.items) {
      auto summary = boot::read_summary(item.dir, item.workspace);
      if (!summary) std::abort();
      ring_offsets.push_back(summary->log.ring_offset);
    }
  }

  std::uint64_t read(const Chats& c) const {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> total{0};
    {
      std::vector<std::jthread> readers;
      for (std::size_t t = 0; t < std::min(threads(), c.items.size()); ++t)
        readers.emplace_back([&] {
          std::vector<char> buf(1 << 16);
          std::uint64_t n = 0;
          for (std::size_t i; (i = next.fetch_add(1)) < c.items.size();) {
            const fs::path& dir = c.items[i].dir;
            if (int fd = ::open((dir / "boot.json").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
              for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) n += static_cast<std::uint64_t>(r);
              ::close(fd);
            }
            if (int fd = ::open((dir / "events.jsonl").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
              off_t at = static_cast<off_t>(ring_offsets[i]);
              for (ssize_t r; (r = ::pread(fd, buf.data(), buf.size(), at)) > 0; at += r)
                n += static_cast<std::uint64_t>(r);
              ::close(fd);
            }
            if (int fd = ::open((dir / "raw.jsonl").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
          }
          total += n;
        });
    }
    return total;
  }
};

void ours_summary(benchmark::State& state) {
  const auto& c = chats();
  c.load();  // every chat has its summary from here on
  for (auto _ : state) {
    Chats::Kept kept;
    auto n = c.load(kept);
    if (n != c.items.size()) state.SkipWithError("a chat did not take its summary");
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void ours_full(benchmark::State& state) {
  const auto& c = chats();
  for (auto _ : state) {
    state.PauseTiming();
    c.drop_summaries();
    state.ResumeTiming();
    Chats::Kept kept;
    auto n = c.load(kept);
    if (n != 0) state.SkipWithError("a chat took a summary");
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void peer_summary(benchmark::State& state) {
  const auto& c = chats();
  c.load();  // the same files in the page cache, summaries included
  const SummaryReads reads(c);
  for (auto _ : state) benchmark::DoNotOptimize(reads.read(c));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void peer_raw(benchmark::State& state) {
  const auto& c = chats();
  c.load();  // the same files in the page cache, summaries included
  for (auto _ : state) benchmark::DoNotOptimize(c.read_raw());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

// A start-up with summaries takes ~15 ms: enough of them that one disturbed run does not decide the figure.
BENCHMARK(ours_summary)->Name("Startup/ours/summary")->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(peer_summary)->Name("Startup/peer/summary")->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(ours_full)->Name("Startup/ours/full")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(peer_raw)->Name("Startup/peer/full")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace be

QZ_BENCH_RATIO_MAIN()
