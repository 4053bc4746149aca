// The screen model on bad input and on what it does as xterm does where libvterm, its oracle, differs.

#include <gtest/gtest.h>

#include <string>

#include "daemon/pty/screen/screen.hpp"

namespace qz::pty::screen {
namespace {

std::u32string row_text(const Screen& s, std::uint16_t row) {
  std::u32string out;
  for (std::uint16_t c = 0; c < s.cols(); ++c) {
    const Glyph g = s.glyph(row, c);
    if (g.width > 0) out += g.chars.empty() ? U" " : g.chars;
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

TEST(Screen, BytesThatAreNotUtf8ShowAsReplacements) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string row;
  };
  const Case cases[] = {
      {"cut character",
       "\xe4\xb8"
       "A",
       U"\uFFFDA"},
      {"stray continuation",
       "a\x80\x80"
       "b",
       U"a\uFFFD\uFFFDb"},
      {"overlong", "\xc0\x80", U"\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"not a lead byte", "\xff\xfe", U"\uFFFD\uFFFD"},
      {"cut by a control",
       "\xe4\xb8\r"
       "B",
       U"B"},
      {"cut by an escape", "\xe4\xb8\x1b[1mC", U"\uFFFDC"},
      {"valid after invalid", "\xc3\xe4\xb8\x80", U"\uFFFD\u4e00"},
  };
  for (const Case& c : cases) {
    Screen s(3, 20, 10);
    s.feed(c.bytes);
    EXPECT_EQ(row_text(s, 0), c.row) << c.name;
  }
  Screen s(3, 20, 10);
  s.feed("\xe4\xb8\x1b[1mC");
  EXPECT_FALSE(s.glyph(0, 0).pen.bold());  // the cut character keeps the pen it was cut with
  EXPECT_TRUE(s.glyph(0, 1).pen.bold());
}

TEST(Screen, UnterminatedSequencesWaitAndStayBounded) {
  Screen s(3, 20, 10);
  s.feed("\x1b[1");  // the sequence goes on in the next feed
  s.feed(";3");
  s.feed("mX");
  EXPECT_TRUE(s.glyph(0, 0).pen.bold());
  EXPECT_TRUE(s.glyph(0, 0).pen.italic());
  // A string without its end takes what follows, as terminals do, and keeps none of it.
  const std::size_t before = s.memory_bytes();
  s.feed("\x1b]0;");
  for (int i = 0; i < 100; ++i) s.feed(std::string(100000, 't'));
  EXPECT_EQ(row_text(s, 0), U"X");
  EXPECT_EQ(s.memory_bytes(), before);
  s.feed("\x07Y");
  EXPECT_EQ(row_text(s, 0), U"XY");
  // Thousands of parameters are counted up to a limit and the sequence still ends.
  std::string many = "\x1b[";
  for (int i = 0; i < 5000; ++i) many += "1;";
  s.feed(many + "4mZ");
  EXPECT_EQ(row_text(s, 0), U"XYZ");
}

TEST(Screen, ATenMegabyteLineWrapsIntoABoundedScrollback) {
  Screen s(24, 80, 5000);
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 10; ++i) s.feed(chunk);
  EXPECT_EQ(s.scrollback_rows(), 5000u);
  EXPECT_EQ(row_text(s, 23).size(), 10u * (1 << 20) % 80 == 0 ? 80u : 10u * (1 << 20) % 80);
  // ASCII rows in the scrollback take a byte a cell and some bookkeeping per row.
  EXPECT_LT(s.memory_bytes(), 5000u * 80 * 4);
}

TEST(Screen, SizesAreClampedAndNothingBreaks) {
  Screen tiny(0, 0, 100);
  EXPECT_EQ(tiny.rows(), kMinSize);
  EXPECT_EQ(tiny.cols(), kMinSize);
  tiny.feed("\xe4\xb8\x80\xe4\xb8\x80\x1b[5@\x1b[9P\x1b[3L\x1b[2;1r\x1b[?6h\x1b[99;99Hx");
  Screen s(24, 80, 100);
  s.feed("hello\r\n\xe4\xb8\x80");
  s.resize(0, 0);
  EXPECT_EQ(s.rows(), kMinSize);
  EXPECT_EQ(s.cols(), kMinSize);
  EXPECT_LT(s.cursor_row(), s.rows());
  EXPECT_LT(s.cursor_col(), s.cols());
  s.resize(65535, 65535);
  EXPECT_EQ(s.rows(), kMaxSize);
  EXPECT_EQ(s.cols(), kMaxSize);
  s.feed("\x1b[65535;65535Hz\x1b[65535@\x1b[65535X\x1b[65535L\x1b[65535S\x1b[65535T\x1b[65535b");
  EXPECT_LT(s.memory_bytes(), std::size_t{64} << 20);
  s.resize(24, 80);
  std::string out;
  s.contents_formatted(out);
  s.cursor_state_formatted(out);
  EXPECT_FALSE(out.empty());
}

TEST(Screen, FollowsXtermWhereLibvtermDiffers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string row0;
    int row, col;
  };
  const Case cases[] = {
      {"REP repeats the last character", "ab\x1b[3b", U"abbbb", 0, 5},
      {"47 switches screens", "p\x1b[?47hq\x1b[?47l", U"p", 0, 2},
      {"an invalid region is ignored", "\x1b[3;3H\x1b[4;2rx", U"", 2, 3},
      {"CSI s and u save and restore", "ab\x1b[s\x1b[3;3H\x1b[uc", U"abc", 0, 3},
      {"IL moves to the first column", "abc\x1b[L", U"", 0, 0},
      {"ICH ends a pending wrap", "\x1b[1;10Hx\x1b[@y", U"         y", 0, 9},
      {"several private modes at once", "\x1b[?6;7l\x1b[1;9Habcd", U"        ad", 0, 9},
      {"ED 3 keeps the screen", "kept\x1b[3J", U"kept", 0, 4},
  };
  for (const Case& c : cases) {
    Screen s(4, 10, 10);
    s.feed(c.bytes);
    EXPECT_EQ(row_text(s, 0), c.row0) << c.name;
    EXPECT_EQ(s.cursor_row(), c.row) << c.name;
    EXPECT_EQ(s.cursor_col(), c.col) << c.name;
  }
  Screen s(2, 10, 10);
  s.feed("1\r\n2\r\n3\r\n");
  EXPECT_EQ(s.scrollback_rows(), 2u);
  s.feed("\x1b[3J");
  EXPECT_EQ(s.scrollback_rows(), 0u);
  s.feed("\x1b[1;4;7;38:2::10:20:30;48:5:9m\x1b[4:3;21mx\x1b[!pq");
  const Pen p = s.glyph(1, 0).pen;
  EXPECT_EQ(p.fg(), (Color{ColorKind::Rgb, 0x0A141E}));
  EXPECT_EQ(p.bg(), (Color{ColorKind::Indexed, 9}));
  EXPECT_EQ(p.underline(), Underline::Double);
  EXPECT_TRUE(s.glyph(1, 1).pen.is_default());  // DECSTR resets the pen
  // RIS returns to the primary screen, cleared.
  Screen r(3, 10, 10);
  r.feed("base\x1b[?1049hfull\x1b"
         "c");
  EXPECT_FALSE(r.alternate_active());
  EXPECT_EQ(row_text(r, 0), U"");
}

TEST(Screen, ACopyIsIndependent) {
  Screen a(3, 10, 50);
  a.feed("1\r\n2\r\n3\r\n4\x1b[?1049hfull");
  Screen b = a;
  b.feed("\x1b[?1049lmore\r\n5\r\n6");
  EXPECT_TRUE(a.alternate_active());
  EXPECT_EQ(row_text(a, 2), U" full");
  EXPECT_EQ(a.scrollback_rows(), 1u);
  EXPECT_EQ(b.scrollback_rows(), 3u);
  EXPECT_EQ(b.scrollback_glyph(0, 0).chars, U"1");
  a.feed("\x1b[?1049l");
  EXPECT_EQ(row_text(a, 2), U"4");
}

}  // namespace
}  // namespace qz::pty::screen
