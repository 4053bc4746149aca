// One 32 MiB line of `qz mcp`'s input (a `send` with a long text), read in 8 KiB reads as the server reads
// its standard input: ours looks at each byte once for the line feed, however many reads the line takes;
// the floor is the same reads into a buffer made large enough at once, with no search at all. Read from a
// file, so neither side waits for a writer.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/temp_dir.hpp"
#include "daemon/mcp/line_reader.hpp"
#include "daemon/wire/frames.hpp"
#include "ratio_main.hpp"

namespace {

constexpr std::size_t kLine = std::size_t{32} << 20;

struct Input {
  qz::testing::TempDir dir;
  int fd = -1;
  Input() {
    const auto path = dir / "line";
    std::string line = R"({"id":1,"method":"tools/call","params":{"name":"send","arguments":{"to":"parent","text":")";
    line.append(kLine - line.size() - 5, 'x');
    line += "\"}}}\n";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
};

Input& input() {
  static Input in;
  return in;
}

void BM_Line_ours(benchmark::State& state) {
  auto& in = input();
  for (auto _ : state) {
    ::lseek(in.fd, 0, SEEK_SET);
    qz::mcp::LineReader reader(in.fd, qz::wire::kFrameCap);
    auto got = reader.next();
    if (!got.ok() || *got != qz::mcp::LineReader::Kind::line || reader.text().size() != kLine - 1)
      state.SkipWithError("the line was not read whole");
    benchmark::DoNotOptimize(reader.text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine));
}

void BM_Line_floor(benchmark::State& state) {
  auto& in = input();
  for (auto _ : state) {
    ::lseek(in.fd, 0, SEEK_SET);
    std::string buf;
    buf.reserve(kLine + 8192);
    for (;;) {
      const std::size_t old = buf.size();
      buf.resize(old + 8192);
      ssize_t n = ::read(in.fd, buf.data() + old, 8192);
      buf.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n <= 0) break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine));
}

}  // namespace

BENCHMARK(BM_Line_ours)->Name("McpLine32MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Line_floor)->Name("McpLine32MiB/floor")->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN();
