// The history's own rules: units split across chunks, the mode records it keeps, the replay's order and
// windows, and units too long to keep.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/pty/persistent/history/history.hpp"

namespace qz::pty::persistent::history {
namespace {

std::u32string row_text(const screen::Screen& s, std::uint16_t row) {
  std::u32string out;
  for (std::uint16_t c = 0; c < s.cols(); ++c) {
    const auto g = s.glyph(row, c);
    // A cell of width 0 is the second column of a wide character and adds nothing, while an empty
    // cell counts as a space. Since trailing spaces are trimmed, printed ones at the end of a row
    // can't be told from blank cells.
    if (g.width > 0) out += g.chars.empty() ? U" " : g.chars;
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size is compared first because the unsigned subtraction would wrap for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(History, AUnitCutByAChunkReachesTheModelWhole) {
  History h(5, 20);
  // E4 B8 are the first two of the three bytes of U+4E00. The model must not see them yet, but the
  // replay ends with them so that a client taking over here can complete the character from the
  // output that follows.
  h.feed("ab\xe4\xb8");
  EXPECT_EQ(row_text(h.parser(), 0), U"ab");
  EXPECT_EQ(h.pending(), "\xe4\xb8");
  EXPECT_TRUE(ends_with(h.replay(), "\xe4\xb8"));
  // The literal is split because a hex escape takes in every hex digit after it: "\x80c" would be
  // read as one escape.
  h.feed("\x80"
         "c\x1b[38;5;2");
  EXPECT_EQ(row_text(h.parser(), 0), U"ab\u4e00c");
  EXPECT_TRUE(ends_with(h.replay(), "\x1b[38;5;2"));
  // The pen stays as it was until the final `m` arrives, so half a colour sequence has no effect.
  EXPECT_EQ(h.parser().pen().fg().kind, screen::ColorKind::Default);
  h.feed("00mX");
  EXPECT_EQ(h.pending(), "");
  // The digits on both sides of the cut join to 38;5;200. X is in column 5: a and b take 0 and 1,
  // the wide character 2 and 3, and c takes 4.
  EXPECT_EQ(h.parser().glyph(0, 5).pen.fg(), (screen::Color{screen::ColorKind::Indexed, 200}));
}

TEST(History, TheSplitOfTheOutputChangesNothing) {
  std::string out = "\x1b[1;31mred\x1b[0m \xe4\xb8\x80\xc3\xa9\r\n\x1b]0;title\x07\x1b[5;10r\x1b[?6h\x1b"
                    "7x\x1b[?6l";
  for (int i = 0; i < 40; ++i) out += "line " + std::to_string(i) + " \xf0\x9f\x98\x80\r\n";
  // The output ends inside a sequence, so the comparison also covers a unit that is still pending.
  out += "\x1b[?1049h\x1b[2;3r\x1b[?1;2004hfull\x1bP1$r0m\x1b\\\x1b[38;2;1;2;3mz\x1b[3";
  History whole(8, 30);
  whole.feed(out);
  // A fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    History split(8, 30);
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
      split.feed(std::string_view(out).substr(at, n));
      at += n;
    }
    ASSERT_EQ(split.replay(), whole.replay()) << "round " << round;
    ASSERT_EQ(split.primary(), whole.primary());
    ASSERT_EQ(split.alternate(), whole.alternate());
  }
}

TEST(History, ScrollRegionsAreKeptAsReceived) {
  struct Case {
    const char* output;
    std::uint16_t top;
  };
  // `top` is the zero-based first row, so 5 gives 4, and a missing or zero parameter gives 0.
  // 70000 does not fit in 16 bits and gives 0, while 65535 fits and gives 65534, even on a screen
  // of 24 rows. The private form `?5;5r` gives 0 too, though its text is kept like the others.
  const Case cases[] = {
      {"\x1b[r", 0},      {"\x1b[0;10r", 0}, {"\x1b[70000;2r", 0}, {"\x1b[5;20r", 4},
      {"\x1b[+5;20r", 4}, {"\x1b[5r", 4},    {"\x1b[?5;5r", 0},    {"\x1b[65535;2r", 65534},
  };
  for (const Case& c : cases) {
    History h(24, 80);
    h.feed(c.output);
    EXPECT_EQ(h.primary().scroll_region, c.output) << c.output;
    EXPECT_EQ(h.primary().top, c.top) << c.output;
    EXPECT_EQ(h.alternate(), ScreenModes{}) << c.output;
  }
}

TEST(History, OriginModeFollowsTheSavedCursor) {
  struct Case {
    const char* output;
    bool origin, saved_origin;
  };
  // Entering with ?1049h saves the cursor as ESC 7 does, so origin mode is recorded as saved there
  // too. Restoring does not use up the saved value, which is why a second ?1049l switches origin
  // mode on again after it was turned off. ESC c clears both flags.
  const Case cases[] = {
      {"\x1b[?6h", true, false},
      {"\x1b[?1;6;7h", true, false},
      {"\x1b[?6h\x1b[?6l", false, false},
      {"\x1b[?6h\x1b"
       "7\x1b[?6l\x1b"
       "8",
       true, true},  // ESC7 with origin on, off, ESC8: on again
      {"\x1b[?6h\x1b[?1049h", true, true},
      {"\x1b[?6h\x1b[?1049h\x1b[?1049l\x1b[?6l\x1b[?1049l", true, true},  // leaving restores it again
      {"\x1b[?6h\x1b"
       "7\x1b"
       "c",
       false, false},
  };
  for (const Case& c : cases) {
    History h(24, 80);
    h.feed(c.output);
    EXPECT_EQ(h.primary().origin, c.origin) << c.output;
    EXPECT_EQ(h.primary().saved_origin, c.saved_origin) << c.output;
  }
  // On the alternate screen the alternate record changes, and leaving restores the primary's origin.
  History h(24, 80);
  // The ESC 7 sent on the alternate screen, with origin mode off, must not replace what the
  // primary saved on entry; otherwise leaving would bring back false.
  h.feed("\x1b[?6h\x1b[?1049h\x1b[?6l\x1b[3;9r\x1b"
         "7");
  EXPECT_EQ(h.alternate().scroll_region, "\x1b[3;9r");
  EXPECT_FALSE(h.alternate().origin);
  EXPECT_TRUE(h.primary().origin);
  h.feed("\x1b[?6l\x1b[?1049l");
  EXPECT_TRUE(h.primary().origin);
}

TEST(History, TheCursorIsPlacedFromTheRegionInOriginMode) {
  History h(24, 80);
  // In origin mode rows count from the region's top: the region starts at row index 4, so row 7
  // lands on 4 + 6 = 10. The replay has to reverse this, 10 - 4 + 1 = 7, or the client's cursor
  // would end up four rows too low.
  h.feed("\x1b[5;20r\x1b[?6h\x1b[7;3H");
  ASSERT_EQ(h.parser().cursor_row(), 10);
  const std::string replay = h.replay();
  EXPECT_NE(replay.find("\x1b[5;20r"), std::string::npos);
  EXPECT_TRUE(ends_with(replay, "\x1b[?6h\x1b[7;3H")) << replay.substr(replay.size() - 40);
  std::string c;
  cursor(c, h.parser(), true, 4);
  EXPECT_EQ(c, "\x1b[?6h\x1b[7;3H");
  c.clear();
  // With a top of 15 the same cursor row 10 would give a negative offset, so the row is held at 1.
  cursor(c, h.parser(), true, 15);  // above the top: row 1
  EXPECT_EQ(c, "\x1b[?6h\x1b[1;3H");
}

TEST(History, ScrollbackIsDrawnOldestFirstAWindowAtATime) {
  History h(5, 10);
  // Two-digit labels keep one from being the start of another, as L1 would be of L10. The last
  // line has no newline, so of 17 lines five stay on the screen and 12 go to the scrollback.
  for (int i = 1; i <= 17; ++i) h.feed("L" + std::to_string(100 + i).substr(1) + (i < 17 ? "\r\n" : ""));
  ASSERT_EQ(h.parser().scrollback_rows(), 12u);
  const std::string replay = h.replay();
  // Each window ends with a move to the last row and as many newlines as rows it gives the scrollback.
  std::vector<std::size_t> newlines;
  std::vector<std::string> windows;
  // The search starts behind the two bytes of the leading ESC c.
  std::size_t from = 2;
  for (std::size_t at = replay.find("\x1b[5;1H"); at != std::string::npos; at = replay.find("\x1b[5;1H", at + 1)) {
    std::size_t n = 0;
    while (replay[at + 6 + n] == '\n') ++n;
    // Drawing the last row of a window uses the same cursor move, but text follows it instead of
    // newlines, so it doesn't end the window.
    if (n == 0) continue;  // a row of a window
    newlines.push_back(n);
    windows.push_back(replay.substr(from, at - from));
    from = at + 6 + n;
  }
  // Twelve scrollback rows on a five-row screen go out as 5 + 5 + 2, and each newline on the last
  // row pushes one row off the top.
  EXPECT_EQ(newlines, (std::vector<std::size_t>{5, 5, 2}));
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_NE(windows[0].find("L01"), std::string::npos);
  EXPECT_NE(windows[0].find("L05"), std::string::npos);
  EXPECT_EQ(windows[0].find("L06"), std::string::npos);
  EXPECT_NE(windows[1].find("L06"), std::string::npos);
  EXPECT_NE(windows[1].find("L10"), std::string::npos);
  EXPECT_NE(windows[2].find("L11"), std::string::npos);
  // The last window holds only L11 and L12 from the scrollback, and the rows below them are filled
  // with L13 to L15 from the screen. Two newlines push out just the first two.
  EXPECT_NE(windows[2].find("L15"), std::string::npos);  // the top of the screen below the last two
}

TEST(History, WithoutScrollbackTheReplayIsTheScreenAndItsModes) {
  History h(4, 12);
  h.feed("\x1b[1mhi\x1b[?2004h\x1b[2;3r");
  std::string want = "\x1b"
                     "c";
  h.parser().contents_formatted(want);
  h.parser().input_modes_formatted(want);
  restore_modes(want, h.parser(), h.primary());
  EXPECT_EQ(h.replay(), want);
  EXPECT_EQ(h.replay(), h.replay());  // building it changes nothing
}

TEST(History, TheAlternateScreenComesAfterThePrimaryAndItsScrollback) {
  History h(3, 20);
  // Four lines on three rows put "one" in the scrollback and leave "four" on the primary screen,
  // so the order of both parts is checked against the switch.
  h.feed("one\r\ntwo\r\nthree\r\nfour\x1b[?1049hFULL");
  const std::string replay = h.replay();
  const std::size_t alt = replay.find("\x1b[?1049h");
  ASSERT_NE(alt, std::string::npos);
  EXPECT_LT(replay.find("one"), alt);
  EXPECT_LT(replay.find("four"), alt);
  EXPECT_GT(replay.find("FULL"), alt);
  // A second switch would save the cursor again, this time from the alternate screen.
  EXPECT_EQ(replay.find("\x1b[?1049h", alt + 1), std::string::npos);
}

TEST(History, AnOverlongUnitIsDroppedAndTheNextOneCounts) {
  History h(4, 20);
  h.feed("\x1b[?6h\x1b]0;");
  h.feed(std::string(20000, 'x'));
  // Pending bytes stop growing at the limit, but the unit is still followed to its end, so the
  // remaining x's are not taken for text.
  EXPECT_EQ(h.pending().size(), PENDING_LIMIT);
  EXPECT_TRUE(h.overflow());
  EXPECT_FALSE(ends_with(h.replay(), "xxx"));  // no half unit is left for the client
  // BEL ends the dropped title. The ESC c after it is then read as a unit of its own and clears
  // the origin mode set at the start, which shows that the history is back in step.
  h.feed("\x07"
         "\x1b"
         "c");
  EXPECT_FALSE(h.overflow());
  EXPECT_EQ(h.primary(), ScreenModes{});
  // A sequence too long to keep never reaches the model either.
  h.feed("\x1b[" + std::string(20000, '0') + "1mB");
  // Had the padded parameter reached the model, it would have read as 1 and made B bold.
  EXPECT_FALSE(h.parser().glyph(0, 0).pen.bold());
  EXPECT_EQ(row_text(h.parser(), 0), U"B");
}

}  // namespace
}  // namespace qz::pty::persistent::history
