// The replay property: libvterm fed a history's replay on a fresh terminal of the same size shows what
// libvterm fed the original output shows (screen, cursor, modes, alternate screen, scrollback rows in
// order), and goes on to react the same to what comes next (saved cursor, scroll region, origin mode,
// line wrap, insert mode, character sets, leaving the alternate screen).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "daemon/pty/escape_fuzz.hpp"
#include "daemon/pty/oracle_compare.hpp"
#include "daemon/pty/persistent/history/history.hpp"
#include "daemon/pty/recordings.hpp"

namespace qz::pty::persistent::history {
namespace {

using qz::testing::EscapeFuzz;
using qz::testing::VTermOracle;

struct Resize {
  std::size_t unit;  // before this unit
  int rows, cols;
};

// What comes after the replay, each compared on both terminals.
const char* const kProbes[] = {
    "",  // as replayed
    "\x1b"
    "8X",              // the saved cursor: position, pen, character set
    "\x1b[HY",         // home, counted from the scroll region's top in origin mode
    "\x1b[999BZ",      // the region's bottom
    "\x1b[999AW",      // its top
    "\x1b[1;999HABq",  // the last column and line wrap (or not), and q drawn in the character set
    "\x1b[1;1HI",      // insert mode moves the row
    "\x1b[?1049lQ",    // the primary screen and its saved cursor after a full-screen program
};

// Runs `units` through a history and libvterm side by side, then checks the replay; "" when it holds.
std::string check(int rows, int cols, const std::vector<std::string>& units, const std::vector<Resize>& resizes,
                  std::mt19937& rng) {
  History h(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
  VTermOracle original(rows, cols);
  std::size_t next = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    while (next < resizes.size() && resizes[next].unit <= i) {
      h.resize(static_cast<std::uint16_t>(resizes[next].rows), static_cast<std::uint16_t>(resizes[next].cols));
      original.resize(resizes[next].rows, resizes[next].cols);
      ++next;
    }
    const qz::testing::Before before(h.parser());
    // The history in pieces of any size: units begun in one chunk end in another.
    const std::string& u = units[i];
    for (std::size_t at = 0; at < u.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
      h.feed(std::string_view(u).substr(at, n));
      at += n;
    }
    qz::testing::feed_oracle(original, u, before, h.parser());
  }
  const int r = h.parser().rows(), c = h.parser().cols();
  VTermOracle replayed(r, c);
  replayed.feed(h.replay());
  // The probes go to a copy of the model too, so that both terminals are brought to xterm's behaviour
  // by the same rules as the output was. libvterm restores the cursor's visibility with the saved
  // cursor, which xterm does not save.
  screen::Screen model = h.parser();
  bool restored = false;
  for (const char* probe : kProbes) {
    for (const std::string& u : qz::testing::split_units(probe)) {
      const qz::testing::Before before(model);
      model.feed(u);
      qz::testing::feed_oracle(original, u, before, model);
      qz::testing::feed_oracle(replayed, u, before, model);
    }
    restored = restored ||
               std::string_view(probe).find("\x1b"
                                            "8") != std::string_view::npos ||
               std::string_view(probe).find("1049l") != std::string_view::npos;
    std::string d = qz::testing::diff(original, replayed, SCROLLBACK, !restored);
    if (!d.empty()) return std::string("after probe '") + EscapeFuzz::hex(probe) + "':\n" + d;
  }
  return "";
}

TEST(HistoryReplay, RealProgramsAreRedrawnAtEveryPause) {
  std::mt19937 rng(7);
  for (const auto& [name, rec] : qz::testing::real_recordings()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(rec.error, "");
    const std::vector<std::string> units = qz::testing::split_units(rec.output);
    // Each pause of the program (a checkpoint) and the end.
    std::vector<std::size_t> stops = rec.checkpoints;
    stops.push_back(rec.output.size());
    for (std::size_t stop : stops) {
      std::vector<std::string> prefix;
      std::vector<Resize> resizes;
      std::size_t at = 0, next = 0;
      for (const std::string& u : units) {
        if (at >= stop) break;
        for (; next < rec.resizes.size() && rec.resizes[next].at <= at; ++next)
          resizes.push_back(Resize{prefix.size(), rec.resizes[next].rows, rec.resizes[next].cols});
        prefix.push_back(u);
        at += u.size();
      }
      EXPECT_EQ(check(rec.rows, rec.cols, prefix, resizes, rng), "") << "after " << at << " bytes";
    }
  }
}

TEST(HistoryReplay, RandomEscapeSequencesAreRedrawn) {
  struct Size {
    int rows, cols;
  };
  const Size sizes[] = {{24, 80}, {6, 11}, {3, 30}};
  std::mt19937 rng(11);
  for (std::uint32_t seed = 1; seed <= 1000; ++seed) {
    const Size size = sizes[seed % 3];
    EscapeFuzz fuzz(seed, size.rows, size.cols, true);
    std::string stream;
    std::vector<std::string> units;
    for (const std::string& token : fuzz.tokens(150)) {
      stream += token;
      for (std::string& u : qz::testing::split_units(token)) units.push_back(std::move(u));
    }
    const std::string d = check(size.rows, size.cols, units, {}, rng);
    if (!d.empty()) {
      ADD_FAILURE() << "seed " << seed << " (" << size.rows << "x" << size.cols << "):\n"
                    << EscapeFuzz::hex(stream) << "\n"
                    << d;
      return;
    }
  }
}

}  // namespace
}  // namespace qz::pty::persistent::history
