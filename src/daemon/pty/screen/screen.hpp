#pragma once
// A model of a VT100-compatible terminal (xterm's dialect, UTF-8): the primary screen with its scrollback,
// the alternate screen, the cursor, the pen, the modes and the scroll region, fed with a program's output.
// It can be copied as a value and written back as escape text that redraws it on a real terminal.
//
//   Screen s(24, 80, 5000);
//   s.feed(output);                    // any split: parser state is kept between calls
//   s.set_scrollback_offset(n);        // the visible window, n rows back
//   s.contents_formatted(out);         // escape text drawing that window
//
// Not thread-safe: one owner at a time. Nothing here blocks or fails; malformed output is absorbed the way
// terminals absorb it (U+FFFD for bytes that are not UTF-8, unknown sequences ignored).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pty/screen/cell.hpp"
#include "daemon/pty/screen/line.hpp"
#include "daemon/pty/screen/parser.hpp"

namespace qz::pty::screen {

// Sizes outside these bounds are clamped: a screen always has room for a two-column character, and a
// size from a client cannot make it grow without bound.
inline constexpr std::uint16_t kMinSize = 2;
inline constexpr std::uint16_t kMaxSize = 1000;

enum class Mouse : std::uint8_t { None, Click /* 1000 */, Drag /* 1002 */, Motion /* 1003 */ };
enum class MouseEncoding : std::uint8_t { Default, Utf8 /* 1005 */, Sgr /* 1006 */, Urxvt /* 1015 */ };

struct Modes {
  bool cursor_keys = false;  // DECCKM
  bool keypad = false;       // DECKPAM
  bool autowrap = true;      // DECAWM
  bool origin = false;       // DECOM
  bool cursor_visible = true;
  bool insert = false;  // IRM
  bool bracketed_paste = false;
  bool focus = false;
  bool reverse_video = false;  // DECSCNM: the whole screen drawn in reverse
  Mouse mouse = Mouse::None;
  MouseEncoding mouse_encoding = MouseEncoding::Default;

  friend bool operator==(const Modes&, const Modes&) = default;
};

// What one cell shows: its characters (base and combining marks; empty when blank), its width and pen.
struct Glyph {
  std::u32string chars;
  int width = 1;  // 2 for the left half of a wide character, 0 for its right half
  Pen pen;
};

class Screen {
 public:
  Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback);

  void feed(std::string_view bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  bool alternate_active() const { return alt_; }
  std::uint16_t cursor_row() const { return row_; }
  std::uint16_t cursor_col() const { return col_; }
  // The cursor sits past the last column: the next character starts a new line.
  bool wrap_pending() const { return wrap_; }
  const Modes& modes() const { return modes_; }
  const Pen& pen() const { return pen_; }
  std::uint16_t scroll_top() const { return top_; }
  std::uint16_t scroll_bottom() const { return bottom_; }

  std::size_t scrollback_rows() const { return scrollback_.size(); }
  std::size_t scrollback_capacity() const { return capacity_; }
  // How many rows the visible window is scrolled back; clamped to the rows held.
  void set_scrollback_offset(std::size_t rows);
  std::size_t scrollback_offset() const { return offset_; }

  // A cell of the active screen (not of the window), and a cell of scrollback row `index` (0: oldest).
  Glyph glyph(std::uint16_t row, std::uint16_t col) const;
  Glyph scrollback_glyph(std::size_t index, std::uint16_t col) const;

  // Escape text for a terminal of the same size, each appended to `out`. Contents: draws the visible
  // window with its attributes, leaving the pen reset; nothing else of the terminal's state changes.
  // Input modes: keys, keypad, mouse, paste and focus reporting, plus autowrap, insert mode, cursor
  // visibility and reverse video. Attributes: the pen and the character sets. Cursor state: visibility and the absolute
  // position (a pending line wrap included), with origin mode off.
  void contents_formatted(std::string& out) const;
  void input_modes_formatted(std::string& out) const;
  void attributes_formatted(std::string& out) const;
  void cursor_state_formatted(std::string& out) const;

  // Bytes held by this model (an estimate from container capacities; shared scrollback rows counted).
  std::size_t memory_bytes() const;

 private:
  struct Charsets {
    bool g0_graphics = false;  // DEC special graphics designated as G0 (ESC ( 0)
    bool g1_graphics = false;
    bool shifted = false;  // SO: G1 is in use
    bool graphics() const { return shifted ? g1_graphics : g0_graphics; }
    friend bool operator==(const Charsets&, const Charsets&) = default;
  };
  struct Saved {
    std::uint16_t row = 0, col = 0;
    Pen pen;
    bool origin = false;
    Charsets charsets;
  };

  std::vector<Line>& grid() { return alt_ ? alternate_ : primary_; }
  const std::vector<Line>& grid() const { return alt_ ? alternate_ : primary_; }
  Line& line() { return grid()[row_]; }

  // Parsing.
  void execute(unsigned char c);
  void esc_dispatch(unsigned char final);
  void csi_dispatch(unsigned char final);
  void sgr();
  void set_mode(bool on);
  void set_private_mode(bool on);
  void utf8_byte(unsigned char b);

  // Drawing.
  void print(char32_t c);
  void print_ascii(const char* begin, const char* end);
  void wrap_if_pending();
  void attach_mark(char32_t mark);

  // Cursor and scrolling.
  void move_to(int row, int col);         // absolute, clamped, clears a pending wrap
  void move_to_origin(int row, int col);  // counts rows from the scroll region's top in origin mode
  void linefeed();
  void reverse_index();
  // Rows leaving the top of the primary screen go to the scrollback when `keep`.
  void scroll_up(std::uint16_t top, std::uint16_t bottom, int n, bool keep = true);
  void scroll_down(std::uint16_t top, std::uint16_t bottom, int n);
  void push_scrollback(const Line& l);
  Line blank_line() const;

  // Editing.
  void erase_display(int mode);
  void erase_line(int mode);
  void insert_chars(int n);
  void delete_chars(int n);
  void erase_chars(int n);
  void tab(int n);
  void back_tab(int n);
  void repeat(int n);

  void save_cursor();
  void restore_cursor();
  void enter_alternate(bool save);
  void leave_alternate(bool restore);
  void soft_reset();
  void reset();

  void write_row(std::string& out, const Line& l, Pen& current) const;

  std::uint16_t rows_;
  std::uint16_t cols_;
  std::size_t capacity_;
  std::vector<Line> primary_;
  std::vector<Line> alternate_;
  bool alt_ = false;
  // Rows that left the top of the primary screen, oldest first; shared between copies, never changed.
  std::deque<std::shared_ptr<const PackedLine>> scrollback_;
  std::size_t offset_ = 0;

  std::uint16_t row_ = 0, col_ = 0;
  bool wrap_ = false;
  Pen pen_;
  Modes modes_;
  Charsets charsets_;
  Saved saved_;
  std::uint16_t top_ = 0, bottom_ = 0;  // scroll region, inclusive
  std::vector<bool> tabs_;

  // The last character drawn and where the cursor stood after it: a combining mark joins it only while
  // the cursor has not moved.
  std::uint16_t glyph_row_ = 0, glyph_col_ = 0, after_row_ = 0, after_col_ = 0;
  bool after_wrap_ = false, glyph_valid_ = false;
  char32_t last_printed_ = 0;  // for REP

  // Parser state.
  State state_ = State::Ground;
  Params params_;
  unsigned char prefix_ = 0;  // private marker: '?', '>', '=', '<'
  unsigned char inter_[2] = {0, 0};
  std::uint8_t inter_count_ = 0;
  char32_t utf8_cp_ = 0;
  std::uint8_t utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // range of the next continuation byte
};

}  // namespace qz::pty::screen
