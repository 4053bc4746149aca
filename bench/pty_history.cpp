// A persistent terminal's history against libvterm doing the same work.
//
// feed: the output of real programs (ls, less, bash, vim on a real pseudo-terminal, repeated to 2 MiB) fed
// in 4 KiB chunks into a history (splitter, mode records, screen model with 5000 rows of scrollback), and
// into libvterm's screen keeping its scrollback rows the same way.
//
// replay: the replay of a 50x200 terminal whose 5000-row scrollback is full of coloured text, built by
// the history, against libvterm parsing that replay's bytes; the bound is 10 times libvterm's time (a
// ratio above 0.1). The memory such a terminal holds is measured in a child (peak resident size it adds,
// allocator included) and stated per cell of scrollback and screens.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/pty/persistent/history/history.hpp"
#include "daemon/pty/recordings.hpp"
#include "ratio_main.hpp"

namespace bpty {

namespace history = qz::pty::persistent::history;

// libvterm's screen with its scrollback kept as the history keeps it: the newest 5000 rows.
class Peer {
 public:
  Peer(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    VTermScreen* screen = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = &Peer::push;
    vterm_screen_set_callbacks(screen, &callbacks_, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Peer() { vterm_free(vt_); }
  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  std::size_t scrollback() const { return rows_.size(); }

 private:
  static int push(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Peer*>(user);
    self->rows_.emplace_back(cells, cells + cols);
    if (self->rows_.size() > history::SCROLLBACK) self->rows_.pop_front();
    return 1;
  }
  VTerm* vt_;
  VTermScreenCallbacks callbacks_{};
  std::deque<std::vector<VTermScreenCell>> rows_;
};

const std::string& recording() {
  static const std::string bytes = [] {
    std::string one;
    for (const auto& r : qz::testing::real_recordings()) one += r.rec.output;
    std::string all;
    while (all.size() < (std::size_t{2} << 20)) all += one;
    return all;
  }();
  return bytes;
}

template <class Target>
void feed_chunks(Target& t, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 4096) t.feed(std::string_view(bytes).substr(at, 4096));
}

void feed_ours(benchmark::State& state) {
  const std::string& bytes = recording();
  for (auto _ : state) {
    history::History h(24, 80);
    feed_chunks(h, bytes);
    benchmark::DoNotOptimize(h.parser().scrollback_rows());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(feed_ours)->Name("feed_real_programs/ours")->Unit(benchmark::kMillisecond);

void feed_peer(benchmark::State& state) {
  const std::string& bytes = recording();
  for (auto _ : state) {
    Peer p(24, 80);
    feed_chunks(p, bytes);
    benchmark::DoNotOptimize(p.scrollback());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(feed_peer)->Name("feed_real_programs/peer")->Unit(benchmark::kMillisecond);

constexpr int kRows = 50, kCols = 200;

// Rows [from, to) of 200 columns in a few colours each; 5050 of them fill the scrollback and the screen.
std::string output_rows(int from, int to) {
  std::string out;
  const char* const words[] = {"build", "main.cpp", "ok", "warning:", "src/daemon/pty", "0x7f3a", "done"};
  for (int row = from; row < to; ++row) {
    int col = 0;
    for (int k = 0; col < kCols; ++k) {
      std::string word = words[(row + k) % 7];
      word += ' ';
      if (col + static_cast<int>(word.size()) > kCols) word.resize(static_cast<std::size_t>(kCols - col));
      out += "\x1b[" + std::to_string(31 + (row + k) % 7) + (k % 3 == 0 ? ";1m" : "m") + word;
      col += static_cast<int>(word.size());
    }
    out += "\x1b[m\r\n";
  }
  return out;
}

constexpr int kFullRows = static_cast<int>(history::SCROLLBACK) + kRows;

std::string full_output() { return output_rows(0, kFullRows); }

const history::History& full_history() {
  static const history::History h = [] {
    history::History built(kRows, kCols);
    built.feed(full_output());
    return built;
  }();
  return h;
}

void replay_ours(benchmark::State& state) {
  const history::History& h = full_history();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string replay = h.replay();
    bytes = replay.size();
    benchmark::DoNotOptimize(replay.data());
  }
  const double cells = static_cast<double>(history::SCROLLBACK + 2 * kRows) * kCols;
  state.counters["replay_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["model_bytes_per_cell"] = static_cast<double>(h.parser().memory_bytes()) / cells;
  // Measured in a fresh process of this program: in this one the allocator keeps pages freed by the
  // runs before, and would hand them to the terminal without the resident size growing. Huge pages
  // make it coarse (2 MiB).
  long kib = -1;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string command =
      n > 0 ? "'" + std::string(self, static_cast<std::size_t>(n)) + "' --terminal-rss" : "false";
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
    ::pclose(p);
  }
  state.counters["rss_bytes_per_cell"] = static_cast<double>(kib) * 1024 / cells;
}
BENCHMARK(replay_ours)->Name("replay_5000x200/ours")->Unit(benchmark::kMillisecond);

void replay_peer(benchmark::State& state) {
  const std::string replay = full_history().replay();
  for (auto _ : state) {
    Peer p(kRows, kCols);
    feed_chunks(p, replay);  // in one piece, libvterm 0.1 would put 8 bytes per input byte on its stack
    benchmark::DoNotOptimize(p.scrollback());
  }
}
BENCHMARK(replay_peer)->Name("replay_5000x200/peer")->Unit(benchmark::kMillisecond);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Prints the KiB that one full terminal adds to this process's resident size. The output is made a few
// rows at a time, so that no large buffer freed on the way is there for the terminal to reuse.
int terminal_rss() {
  const long before = resident_kib();
  history::History built(kRows, kCols);
  for (int row = 0; row < kFullRows; row += 10) built.feed(output_rows(row, std::min(row + 10, kFullRows)));
  const long after = resident_kib();
  std::printf("%ld\n", built.parser().scrollback_rows() == history::SCROLLBACK ? after - before : -1);
  return 0;
}

}  // namespace bpty

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--terminal-rss") == 0) return bpty::terminal_rss();
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
