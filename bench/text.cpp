// Text helpers on 64 KiB inputs against a plain copy of the same bytes.
#include "support/text.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

namespace text = qz::text;

// Appends whole units until 64 KiB is reached, so no character is cut at the end and the size can
// pass 65536 by less than one unit. Kind 0 has 40 bytes a unit: 1639 units, 65560 bytes.
std::string make_input(int kind) {
  std::string unit;
  switch (kind) {
    case 0: unit = "plain ascii log output, line after line\n"; break;
    case 1: unit = "mixed \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 text\n"; break;
    // The byte ff occurs in no valid UTF-8, so every kind other than 0 and 1 gives invalid input.
    default: unit = "bad \xff\xc0\xaf \xed\xa0\x80 bytes\xe2\x82\n"; break;
  }
  std::string s;
  while (s.size() < 65536) s += unit;
  return s;
}

// One allocation and one copy of the input, the base against which the rates below are read.
// DoNotOptimize keeps the compiler from dropping the unused copy.
void BM_CopyFloor(benchmark::State& state) {
  std::string in = make_input(int(state.range(0)));
  for (auto _ : state) {
    std::string out(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_CopyFloor)->Arg(0)->Arg(1)->Arg(2);

void BM_LossyUtf8(benchmark::State& state) {
  std::string in = make_input(int(state.range(0)));
  for (auto _ : state) {
    std::string out = text::lossy_utf8(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_LossyUtf8)->Arg(0)->Arg(1)->Arg(2);

void BM_IsValidUtf8(benchmark::State& state) {
  std::string in = make_input(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(text::is_valid_utf8(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_IsValidUtf8)->Arg(0)->Arg(1);

void BM_Base64Encode(benchmark::State& state) {
  std::string in = make_input(1);
  for (auto _ : state) {
    std::string out = text::base64_encode(std::string_view(in));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  // Encoded once outside the loop. The rate below therefore counts base64 bytes, about 4/3 of the
  // decoded ones.
  std::string in = text::base64_encode(std::string_view(make_input(1)));
  for (auto _ : state) {
    auto out = text::base64_decode(in);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_Trim(benchmark::State& state) {
  // 210 bytes in all, with ASCII white space next to multi-byte characters at both ends. No byte
  // rate is reported for so short an input.
  std::string in = "\xe3\x80\x80  \t" + make_input(1).substr(0, 200) + " \xc2\xa0\n";
  for (auto _ : state) benchmark::DoNotOptimize(text::trim(in).data());
}
BENCHMARK(BM_Trim);

}  // namespace

BENCHMARK_MAIN();
