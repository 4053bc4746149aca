// The screen model against libvterm: the same output into both, every cell, attribute, cursor and mode
// compared, over recordings of real programs and over random escape sequences.

#include <gtest/gtest.h>

#include <cstdint>

#include "daemon/pty/escape_fuzz.hpp"
#include "daemon/pty/oracle_compare.hpp"
#include "daemon/pty/recordings.hpp"
#include "daemon/pty/screen/screen.hpp"

namespace qz::pty::screen {
namespace {

using qz::testing::EscapeFuzz;
using qz::testing::VTermOracle;

// Feeds one unit to both; the model in pieces of one or two bytes so that its parser state must carry.
void feed_both(Screen& s, VTermOracle& vt, const std::string& unit) {
  const qz::testing::Before before(s);
  for (std::size_t i = 0; i < unit.size(); i += 2) s.feed(std::string_view(unit).substr(i, 2));
  qz::testing::feed_oracle(vt, unit, before, s);
}

TEST(ScreenOracle, RealProgramsShowTheSameCells) {
  const auto& recordings = qz::testing::real_recordings();
  for (const auto& [name, rec] : recordings) {
    SCOPED_TRACE(name);
    ASSERT_EQ(rec.error, "");
    Screen s(static_cast<std::uint16_t>(rec.rows), static_cast<std::uint16_t>(rec.cols), 5000);
    VTermOracle vt(rec.rows, rec.cols);
    std::size_t at = 0, resize = 0, checkpoint = 0;
    for (const std::string& unit : qz::testing::split_units(rec.output)) {
      while (resize < rec.resizes.size() && rec.resizes[resize].at <= at) {
        const auto& rz = rec.resizes[resize];
        s.resize(static_cast<std::uint16_t>(rz.rows), static_cast<std::uint16_t>(rz.cols));
        vt.resize(rz.rows, rz.cols);
        ++resize;
      }
      feed_both(s, vt, unit);
      at += unit.size();
      while (checkpoint < rec.checkpoints.size() && rec.checkpoints[checkpoint] <= at) {
        ASSERT_EQ(qz::testing::diff(s, vt), "") << "at checkpoint " << checkpoint;
        ++checkpoint;
      }
    }
    EXPECT_EQ(qz::testing::diff(s, vt), "") << "at the end";
  }
}

TEST(ScreenOracle, RandomEscapeSequencesShowTheSameCells) {
  struct Size {
    int rows, cols;
  };
  const Size sizes[] = {{24, 80}, {7, 13}, {3, 40}};
#ifdef __SANITIZE_THREAD__
  // One thread, and the thread sanitizer makes each seed some fifty times dearer: a tenth of the seeds.
  constexpr std::uint32_t kSeeds = 50;
#else
  constexpr std::uint32_t kSeeds = 500;
#endif
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    const Size size = sizes[seed % 3];
    EscapeFuzz fuzz(seed, size.rows, size.cols, false);
    Screen s(static_cast<std::uint16_t>(size.rows), static_cast<std::uint16_t>(size.cols), 40);
    VTermOracle vt(size.rows, size.cols);
    std::string stream;
    for (const std::string& token : fuzz.tokens(200)) {
      stream += token;
      for (const std::string& unit : qz::testing::split_units(token)) feed_both(s, vt, unit);
      const std::string d = qz::testing::diff(s, vt);
      if (!d.empty()) {
        ADD_FAILURE() << "seed " << seed << " (" << size.rows << "x" << size.cols << ") after\n"
                      << EscapeFuzz::hex(stream) << "\nlast token: " << EscapeFuzz::hex(token) << "\n"
                      << d;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace qz::pty::screen
