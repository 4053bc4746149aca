#pragma once
// Feeding the screen model and libvterm the same output unit by unit, and comparing what they show.
//
// Where libvterm departs from xterm in a way the model does not follow, the oracle is brought to what
// xterm does before comparing:
// - libvterm keeps its pending wrap when a move lands on the cell it is on (a line feed on the last row,
//   a CUP to the same cell) and through ICH, DCH and ECH; xterm drops it. Whenever the model has none
//   near the end of the line, the oracle takes one step left and back, which drops it there too.
// - libvterm keeps lines deleted from the top row (DL on row 0) in its scrollback; xterm drops them.
// - libvterm 0.1 ignores ED 3, which clears the scrollback in xterm.
// - IL and DL leave libvterm's cursor in its column; xterm moves it to the first.
// - RIS on the alternate screen leaves libvterm there, and RIS keeps its mouse encoding (and does not
//   report the mouse mode and cursor it resets), its saved cursor and its reverse video; xterm returns
//   to a cleared primary screen in normal video and the default encoding.
// - libvterm sets only the first of several DEC private modes in one sequence; xterm sets them all.
// - libvterm saves and restores the cursor's visibility with the cursor, and not origin mode; xterm
//   saves origin mode and not the visibility.
// - libvterm ignores ICH and DCH on a row outside the scroll region; xterm edits the row.
// - libvterm moves the cursor up and down across the scroll region's margins; xterm stops at them.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pty/persistent/history/splitter.hpp"
#include "daemon/pty/screen/screen.hpp"
#include "daemon/pty/vterm_oracle.hpp"

namespace qz::testing {

// The code point of a unit that is one UTF-8 character; 0 otherwise.
inline char32_t code_of(const std::string& unit) {
  const auto b = [&unit](std::size_t i) { return static_cast<unsigned char>(unit[i]); };
  if (unit.size() == 2 && b(0) >= 0xC2 && b(0) <= 0xDF) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (unit.size() == 3 && b(0) >= 0xE0 && b(0) <= 0xEF) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return 0;
}

// Splits output into the units the history hands the model. A combining mark stays with the unit before
// it: libvterm drops or misplaces a mark written apart from its character at the last column.
inline std::vector<std::string> split_units(std::string_view bytes) {
  namespace h = qz::pty::persistent::history;
  std::vector<std::string> units;
  std::string unit;
  h::SplitterState s = h::SplitterState::Ground;
  std::uint8_t left = 0;
  for (char c : bytes) {
    unit += c;
    if (h::advance(s, left, static_cast<unsigned char>(c))) {
      s = h::SplitterState::Ground;
      const char32_t code = code_of(unit);
      if (code >= 0x300 && qz::pty::screen::width(code) == 0 && !units.empty()) units.back() += unit;
      else units.push_back(std::move(unit));
      unit.clear();
    }
  }
  if (!unit.empty()) units.push_back(std::move(unit));
  return units;
}

// The model's state before a unit, for the rules above.
struct Before {
  int row, col, top, bottom;
  bool alt;
  explicit Before(const qz::pty::screen::Screen& s)
      : row(s.cursor_row()),
        col(s.cursor_col()),
        top(s.scroll_top()),
        bottom(s.scroll_bottom()),
        alt(s.alternate_active()) {}
};

inline bool is_csi(std::string_view unit, std::string_view finals) {
  return unit.size() >= 3 && unit.substr(0, 2) == "\x1b[" && unit[2] != '?' && unit[2] != '>' &&
         finals.find(unit.back()) != std::string_view::npos;
}

// One unit into libvterm; `before` the model before it took the same unit, `after` the model once it has.
inline void feed_oracle(VTermOracle& vt, std::string_view unit, const Before& before,
                        const qz::pty::screen::Screen& after) {
  const bool top_lines = is_csi(unit, "M") && before.row == 0 && before.top == 0 && !before.alt;
  // ICH and DCH outside the region: libvterm does nothing there, xterm edits the line all the same.
  const bool outside = is_csi(unit, "@P") && (before.row < before.top || before.row > before.bottom);
  if (outside) vt.feed("\x1b[r\x1b[" + std::to_string(before.row + 1) + ";" + std::to_string(before.col + 1) + "H");
  vt.drop_pushes = top_lines;
  const bool modes = unit.size() > 4 && unit.substr(0, 3) == "\x1b[?" && (unit.back() == 'h' || unit.back() == 'l') &&
                     unit.find(';') != std::string_view::npos;
  if (modes) {
    std::string_view list = unit.substr(3, unit.size() - 4);
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t semi = std::min(list.find(';', at), list.size());
      vt.feed("\x1b[?" + std::string(list.substr(at, semi - at)) + unit.back());
      at = semi + 1;
    }
  } else {
    vt.feed(unit);
  }
  vt.drop_pushes = false;
  if (outside) {
    const int row = after.cursor_row() - (after.modes().origin ? after.scroll_top() : 0);
    vt.feed("\x1b[" + std::to_string(before.top + 1) + ";" + std::to_string(before.bottom + 1) + "r\x1b[" +
            std::to_string(row + 1) + ";" + std::to_string(after.cursor_col() + 1) + "H");
  }
  if (unit == "\x1b[3J") vt.scrollback.clear();
  if (unit == "\x1b"
              "c" &&
      vt.alternate())
    vt.feed("\x1b[?1049l\x1b[m\x1b[2J\x1b[H");
  if (unit == "\x1b"
              "c")
    vt.feed("\x1b[?1006l\x1b[?1000l\x1b[?25h\x1b[?5l\x1b"
            "7");
  if (is_csi(unit, "LM") && after.cursor_col() == 0 && vt.cursor().second != 0) vt.feed("\r");
  const bool restore = unit == "\x1b"
                               "8" ||
                       unit == "\x1b[?1049l" || unit == "\x1b[?1048l";
  if (restore && vt.cursor_visible() != after.modes().cursor_visible)
    vt.feed(after.modes().cursor_visible ? "\x1b[?25h" : "\x1b[?25l");
  if (restore) {
    const int row = after.cursor_row() - (after.modes().origin ? after.scroll_top() : 0);
    vt.feed(std::string(after.modes().origin ? "\x1b[?6h" : "\x1b[?6l") + "\x1b[" + std::to_string(row + 1) + ";" +
            std::to_string(after.cursor_col() + 1) + "H");
  }
  if (is_csi(unit, "ABEFe") && vt.cursor() != std::pair<int, int>(after.cursor_row(), after.cursor_col())) {
    const int row = after.cursor_row() - (after.modes().origin ? after.scroll_top() : 0);
    vt.feed("\x1b[" + std::to_string(row + 1) + ";" + std::to_string(after.cursor_col() + 1) + "H");
  }
  // (A pending wrap after a wide character leaves the cursor on its first column.)
  const int col = vt.cursor().second;
  if (!after.wrap_pending() && col >= vt.cols() - 2 && col > 0 && col == after.cursor_col()) vt.feed("\b\x1b[C");
}

inline std::string cell_diff(const char* where, int row, int col, const OracleCell& ours, const OracleCell& theirs) {
  return std::string(where) + " row " + std::to_string(row) + " col " + std::to_string(col) + ": model " +
         describe(ours) + " oracle " + describe(theirs) + "\n";
}

// Differences between the model and libvterm (empty when they show the same), at most a few lines.
inline std::string diff(const qz::pty::screen::Screen& s, VTermOracle& vt) {
  std::string out;
  auto note = [&out](const std::string& line) {
    if (std::count(out.begin(), out.end(), '\n') < 6) out += line;
  };
  if (s.rows() != vt.rows() || s.cols() != vt.cols())
    return "size: model " + std::to_string(s.rows()) + "x" + std::to_string(s.cols()) + " oracle " +
           std::to_string(vt.rows()) + "x" + std::to_string(vt.cols()) + "\n";
  const auto [crow, ccol] = vt.cursor();
  if (crow != s.cursor_row() || ccol != s.cursor_col())
    note("cursor: model " + std::to_string(s.cursor_row()) + "," + std::to_string(s.cursor_col()) + " oracle " +
         std::to_string(crow) + "," + std::to_string(ccol) + "\n");
  if (s.alternate_active() != vt.alternate()) note("alternate screen differs\n");
  if (s.modes().cursor_visible != vt.cursor_visible()) note("cursor visibility differs\n");
  if (s.modes().reverse_video != vt.reverse_video()) note("reverse video differs\n");
  InputProbe theirs = vt.probe_input();
  InputProbe ours = expected_probe(s.modes());
  ours.click = theirs.click;  // the encoding is compared below
  if (!(ours == theirs))
    note("input modes differ: oracle keys '" + theirs.up.substr(1) + "' keypad '" +
         theirs.keypad.substr(theirs.keypad.size() > 1) + "' paste " + std::to_string(!theirs.paste.empty()) +
         " focus " + std::to_string(!theirs.focus.empty()) + " mouse " + std::to_string(theirs.mouse) +
         "; model mouse " + std::to_string(ours.mouse) + "\n");
  using qz::pty::screen::MouseEncoding;
  const auto enc = s.modes().mouse_encoding;
  const char want = enc == MouseEncoding::Sgr ? '<' : enc == MouseEncoding::Urxvt ? '0' : 'M';
  const char got = theirs.click.size() > 2 && theirs.click[2] >= '0' && theirs.click[2] <= '9' ? '0' : theirs.click[2];
  if (got != want) note("mouse encoding differs\n");
  for (int r = 0; r < s.rows(); ++r)
    for (int c = 0; c < s.cols(); ++c) {
      const OracleCell a = from_glyph(s.glyph(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(c)));
      const OracleCell b = vt.cell(r, c);
      if (!(a == b)) note(cell_diff("screen", r, c, a, b));
    }
  // The model keeps the newest rows up to its capacity.
  const std::size_t keep = std::min(vt.scrollback.size(), s.scrollback_capacity());
  if (s.scrollback_rows() != keep) {
    note("scrollback rows: model " + std::to_string(s.scrollback_rows()) + " oracle " + std::to_string(keep) + "\n");
    return out;
  }
  const std::size_t skip = vt.scrollback.size() - keep;
  for (std::size_t i = 0; i < keep; ++i) {
    const auto& row = vt.scrollback[skip + i];
    for (int c = 0; c < static_cast<int>(row.size()); ++c) {
      const OracleCell a = from_glyph(s.scrollback_glyph(i, static_cast<std::uint16_t>(c)));
      if (!(a == row[c])) note(cell_diff("scrollback", static_cast<int>(i), c, a, row[c]));
    }
  }
  return out;
}

// Differences between two libvterm terminals; `a` holds the original stream, `b` the replay, whose
// scrollback holds at most `capacity` rows.
inline std::string diff(VTermOracle& a, VTermOracle& b, std::size_t capacity, bool visibility = true) {
  std::string out;
  auto note = [&out](const std::string& line) {
    if (std::count(out.begin(), out.end(), '\n') < 6) out += line;
  };
  if (a.rows() != b.rows() || a.cols() != b.cols()) return "size differs\n";
  if (a.cursor() != b.cursor())
    note("cursor: original " + std::to_string(a.cursor().first) + "," + std::to_string(a.cursor().second) + " replay " +
         std::to_string(b.cursor().first) + "," + std::to_string(b.cursor().second) + "\n");
  if (a.alternate() != b.alternate()) note("alternate screen differs\n");
  if (visibility && a.cursor_visible() != b.cursor_visible()) note("cursor visibility differs\n");
  if (a.reverse_video() != b.reverse_video()) note("reverse video differs\n");
  const InputProbe pa = a.probe_input(), pb = b.probe_input();
  if (!(pa == pb)) note("input modes differ\n");
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) {
      const OracleCell x = a.cell(r, c), y = b.cell(r, c);
      if (!(x == y)) note(cell_diff("screen", r, c, y, x));
    }
  const std::size_t keep = std::min(a.scrollback.size(), capacity);
  if (b.scrollback.size() != keep) {
    note("scrollback rows: original " + std::to_string(keep) + " replay " + std::to_string(b.scrollback.size()) + "\n");
    return out;
  }
  for (std::size_t i = 0; i < keep; ++i) {
    const auto& x = a.scrollback[a.scrollback.size() - keep + i];
    const auto& y = b.scrollback[i];
    for (std::size_t c = 0; c < std::max(x.size(), y.size()); ++c) {
      const OracleCell cx = c < x.size() ? x[c] : OracleCell{};
      const OracleCell cy = c < y.size() ? y[c] : OracleCell{};
      if (!(cx == cy)) note(cell_diff("scrollback", static_cast<int>(i), static_cast<int>(c), cy, cx));
    }
  }
  return out;
}

}  // namespace qz::testing
