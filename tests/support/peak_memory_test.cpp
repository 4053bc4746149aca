// The measure of the memory a piece of work adds, on which the memory bounds of other tests rest: it counts
// what the work allocates, and not the pages of files mapped before it (the program's own code above all,
// whose size follows the optimisation level and not the work).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/peak_memory.hpp"
#include "common/temp_dir.hpp"

namespace qz::testing {
namespace {

TEST(AddedPeak, CountsWhatTheWorkAllocatesAndNotThePagesOfFilesMappedBeforeIt) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer's shadow memory, several times what the work touches, counts in the peak";
#endif
  constexpr std::size_t kSize = std::size_t{8} << 20;
  constexpr long kSizeKib = static_cast<long>(kSize / 1024);
  TempDir dir;
  const auto path = dir / "mapped";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(std::size_t{1} << 20, 'x');
    for (std::size_t n = 0; n < kSize; n += chunk.size()) out << chunk;
  }
  // Mapped and left untouched here, as the program's code is until some work first runs it.
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* text = static_cast<const volatile char*>(mapped);

  struct Case {
    const char* what;
    std::function<bool()> work;
    long at_least, below;  // KiB added; the kernel's counts of resident pages may lag by a little
  };
  const std::vector<Case> cases = {
      {"reads every page of the mapped file",
       [&] {
         std::size_t xs = 0;
         for (std::size_t i = 0; i < kSize; i += 4096) xs += text[i] == 'x';
         return xs == kSize / 4096;
       },
       0, kSizeKib / 8},
      {"fills a buffer of the same size",
       [&] {
         std::vector<char> buffer(kSize, 1);
         return std::accumulate(buffer.begin(), buffer.end(), std::size_t{0}) == kSize;
       },
       kSizeKib - kSizeKib / 8, 2 * kSizeKib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long added = added_peak_kib(c.work);
    EXPECT_GE(added, c.at_least);
    EXPECT_LT(added, c.below);
  }
  // Work that did not do what was measured reports nothing.
  EXPECT_EQ(added_peak_kib([] { return false; }), -1);
  ::munmap(mapped, kSize);
}

}  // namespace
}  // namespace qz::testing
