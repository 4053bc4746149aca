/*
 * Interprets terminal output and keeps the resulting screen: two grids of rows, a cursor, a pen,
 * modes and a scrollback of packed rows. feed() decodes bytes through the state table, sends text
 * to print_ascii() or print(), and hands controls and finished sequences to execute(),
 * esc_dispatch() and csi_dispatch(). Those share the cursor, the scroll region and wrap_, the flag
 * for a line break that waits for the next character. Code that overwrites or shifts part of a row
 * first calls split_at() at the edges, so that no half of a wide character is left behind.
 * Resizing changes both grids together with the cursor, region and tab stops.
 */
#include "daemon/pty/screen/screen.hpp"

#include <algorithm>
#include <optional>

#include "daemon/pty/screen/width.hpp"

namespace qz::pty::screen {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// DEC special graphics for 0x5F..0x7E (line drawing), as xterm maps them to Unicode.
constexpr char32_t kDecGraphics[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

std::uint16_t clamp_size(std::uint16_t v) { return std::clamp(v, kMinSize, kMaxSize); }

// Stops fall on columns 8, 16 and so on; with 80 columns the last is 72. Column 0 is not marked,
// but back_tab() halts there anyway.
std::vector<bool> default_tabs(std::uint16_t cols) {
  std::vector<bool> t(cols, false);
  for (std::uint16_t c = 8; c < cols; c += 8) t[c] = true;
  return t;
}

}  // namespace

// The grids, region and tab stops are built from the clamped rows_ and cols_, so those two must be
// declared before them in the class.
Screen::Screen(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback)
    : rows_(clamp_size(rows)),
      cols_(clamp_size(cols)),
      capacity_(scrollback),
      primary_(rows_, Line(cols_, Pen{})),
      alternate_(rows_, Line(cols_, Pen{})),
      bottom_(static_cast<std::uint16_t>(rows_ - 1)),
      tabs_(default_tabs(cols_)) {}

// ---- Parsing ----

void Screen::feed(std::string_view bytes) {
  // Decoder and parser state live in members, so a character or sequence may be split between two
  // calls.
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (utf8_need_ != 0) {
      // Example: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC. The tighter limits set by
      // some lead bytes apply to the second byte, so they are widened to 80..BF after it.
      if (b >= utf8_lo_ && b <= utf8_hi_) {
        utf8_cp_ = utf8_cp_ << 6 | (b & 0x3F);
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xBF;
        if (--utf8_need_ == 0) print(utf8_cp_);
        ++p;
        continue;
      }
      // The character was cut short: it shows as one replacement, and this byte is read afresh.
      utf8_need_ = 0;
      print(kReplacement);
    }
    // A run of printable ASCII in the ground state skips the table and is drawn as one piece. The
    // range equals the table's Print range, which is why that action has nothing to do below.
    if (state_ == State::Ground && b >= 0x20 && b < 0x7F) {
      const char* q = p + 1;
      while (q < end && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x7F) ++q;
      print_ascii(p, q);
      p = q;
      continue;
    }
    // The action runs before state_ moves to t.next, because Collect needs the state in which the
    // byte arrived.
    const Transition t = transition(state_, b);
    switch (t.action) {
      case Action::None:
      case Action::Abort:
      case Action::Print:  // handled above
        break;
      case Action::Utf8: utf8_byte(b); break;
      case Action::Execute: execute(b); break;
      case Action::Clear:
        params_.clear();
        prefix_ = 0;
        inter_count_ = 0;
        break;
      case Action::Collect:
        // Bytes 3C..3F, such as '?', are private markers and are kept apart from intermediates,
        // which lie in 20..2F.
        if (b >= 0x3C && state_ == State::CsiEntry) {
          prefix_ = b;
        } else if (inter_count_ < 2) {
          inter_[inter_count_++] = b;
        } else {
          inter_count_ = 3;  // too many: the sequence means nothing we know
        }
        break;
      case Action::Param:
        if (b <= '9') params_.digit(b - '0');
        else params_.separator(b == ':');
        break;
      case Action::EscDispatch: esc_dispatch(b); break;
      case Action::CsiDispatch: csi_dispatch(b); break;
      // The ESC was consumed while still in the string, so the clearing normally done on ESC
      // happens here. In ESC ] text ESC [ 31 m, the second '[' is read again in the Escape state
      // and opens a control sequence.
      case Action::StringEscape:
        params_.clear();
        prefix_ = 0;
        inter_count_ = 0;
        state_ = State::Escape;
        continue;  // this byte begins the new escape sequence
    }
    state_ = t.next;
    ++p;
  }
}

// Takes a byte of 80..FF that no character is waiting for and sets up how many bytes must follow,
// and the range for the next one. Stray continuation bytes, C0, C1 and F5..FF cannot start a
// character and show as a replacement at once.
void Screen::utf8_byte(unsigned char b) {
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_need_ = 1;
    utf8_cp_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_need_ = 2;
    utf8_cp_ = b & 0x0F;
    if (b == 0xE0) utf8_lo_ = 0xA0;  // no overlong forms
    if (b == 0xED) utf8_hi_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_need_ = 3;
    utf8_cp_ = b & 0x07;
    if (b == 0xF0) utf8_lo_ = 0x90;
    if (b == 0xF4) utf8_hi_ = 0x8F;  // nothing above U+10FFFF
  } else {
    print(kReplacement);
  }
}

// Backspace stops at column 0 and does not climb to the row above. VT and FF act as line feeds,
// which keep the column; returning to column 0 takes a CR.
void Screen::execute(unsigned char c) {
  switch (c) {
    case '\b':
      if (col_ > 0) --col_;
      wrap_ = false;
      break;
    case '\t': tab(1); break;
    case '\n':
    case '\v':
    case '\f': linefeed(); break;
    case '\r':
      col_ = 0;
      wrap_ = false;
      break;
    case 0x0E: charsets_.shifted = true; break;
    case 0x0F: charsets_.shifted = false; break;
    default: break;  // BEL and the rest change nothing on screen
  }
}

void Screen::esc_dispatch(unsigned char final) {
  // ESC ( and ESC ) choose the character set of G0 and G1. Final '0' selects line drawing and
  // other finals switch it off.
  if (inter_count_ == 1 && (inter_[0] == '(' || inter_[0] == ')')) {
    (inter_[0] == '(' ? charsets_.g0_graphics : charsets_.g1_graphics) = final == '0';
    return;
  }
  if (inter_count_ != 0) return;
  switch (final) {
    case '7': save_cursor(); break;
    case '8': restore_cursor(); break;
    case 'D': linefeed(); break;
    case 'E':
      col_ = 0;
      linefeed();
      break;
    case 'M': reverse_index(); break;
    case 'H': tabs_[col_] = true; break;
    case 'c': reset(); break;
    case '=': modes_.keypad = true; break;
    case '>': modes_.keypad = false; break;
    default: break;
  }
}

// Runs when the final byte arrives, with params_, prefix_ and the intermediates complete.
// Sequences with a marker or intermediate are filtered out first, so the main switch sees plain
// ones.
void Screen::csi_dispatch(unsigned char final) {
  const Params& p = params_;
  if (inter_count_ > 2) return;
  if (inter_count_ == 1) {
    if (inter_[0] == '!' && final == 'p' && prefix_ == 0) soft_reset();
    return;  // cursor style, protection, ...: nothing a screen keeps
  }
  if (inter_count_ != 0) return;
  if (prefix_ == '?') {
    if (final == 'h' || final == 'l') set_private_mode(final == 'h');
    if (final == 'J') erase_display(p.get(0, 0));  // selective erase: no cell is protected here
    if (final == 'K') erase_line(p.get(0, 0));
    return;
  }
  if (prefix_ != 0) return;  // '>' and '=' ask about or tune the keyboard, not the screen
  // A missing or zero count means 1, so CSI A and CSI 0 A both move one row.
  const int n = p.count_or(0, 1);
  switch (final) {
    case '@': insert_chars(n); break;
    // The region's top stops the cursor unless it is already above the region, where row 0 does.
    // With a region of rows 5 to 20, moving up 10 from row 8 ends at 5, and from row 3 at 0.
    case 'A': move_to(row_ >= top_ ? std::max<int>(top_, row_ - n) : std::max(0, row_ - n), col_); break;
    case 'B':
    case 'e': move_to(row_ <= bottom_ ? std::min<int>(bottom_, row_ + n) : std::min(rows_ - 1, row_ + n), col_); break;
    case 'C':
    case 'a': move_to(row_, col_ + n); break;
    case 'D': move_to(row_, col_ - n); break;
    case 'E': move_to(row_ <= bottom_ ? std::min<int>(bottom_, row_ + n) : std::min(rows_ - 1, row_ + n), 0); break;
    case 'F': move_to(row_ >= top_ ? std::max<int>(top_, row_ - n) : std::max(0, row_ - n), 0); break;
    case 'G':
    case '`': move_to(row_, n - 1); break;
    case 'H':
    // Positions arrive counted from 1 and are stored from 0.
    case 'f': move_to_origin(p.count_or(0, 1) - 1, p.count_or(1, 1) - 1); break;
    case 'I': tab(n); break;
    case 'J': erase_display(p.get(0, 0)); break;
    case 'K': erase_line(p.get(0, 0)); break;
    case 'L':
      // Inserting lines is a scroll of the part from the cursor's row to the region's bottom;
      // outside the region it does nothing.
      if (row_ >= top_ && row_ <= bottom_) {
        scroll_down(row_, bottom_, n);
        col_ = 0;
        wrap_ = false;
      }
      break;
    case 'M':
      if (row_ >= top_ && row_ <= bottom_) {
        scroll_up(row_, bottom_, n, false);  // deleted lines are gone: only scrolling keeps rows
        col_ = 0;
        wrap_ = false;
      }
      break;
    case 'P': delete_chars(n); break;
    case 'S': scroll_up(top_, bottom_, n); break;
    case 'T': scroll_down(top_, bottom_, n); break;
    case 'X': erase_chars(n); break;
    case 'Z': back_tab(n); break;
    case 'b': repeat(n); break;
    case 'd': move_to_origin(n - 1, col_); break;
    case 'g':
      // 0 clears the stop at the cursor, 3 clears them all.
      if (p.get(0, 0) == 0) tabs_[col_] = false;
      if (p.get(0, 0) == 3) std::fill(tabs_.begin(), tabs_.end(), false);
      break;
    case 'h':
    case 'l': set_mode(final == 'h'); break;
    case 'm': sgr(); break;
    case 'r': {
      // A missing or zero bottom means the last row, and a larger one is cut to it: on 24 rows,
      // 5;30 gives rows 4 to 23. A region needs at least two rows, otherwise the request is
      // ignored and the cursor stays.
      const int top = p.count_or(0, 1) - 1;
      const int bottom = std::min<int>(p.count_or(1, rows_), rows_) - 1;
      if (top < bottom) {
        top_ = static_cast<std::uint16_t>(top);
        bottom_ = static_cast<std::uint16_t>(bottom);
        // Homing comes after the margins are stored, since in origin mode home is the new top.
        move_to_origin(0, 0);
      }
      break;
    }
    case 's': save_cursor(); break;
    case 'u': restore_cursor(); break;
    default: break;
  }
}

void Screen::set_mode(bool on) {
  for (int i = 0; i < params_.count; ++i)
    if (params_.value[i] == 4) modes_.insert = on;
}

// One sequence may list several modes; they are applied from left to right, and unknown numbers
// are passed over.
void Screen::set_private_mode(bool on) {
  for (int i = 0; i < params_.count; ++i) {
    switch (params_.value[i]) {
      case 1: modes_.cursor_keys = on; break;
      case 5: modes_.reverse_video = on; break;
      case 6:
        // The mode changes before homing, so the cursor goes to the region's top when it is set
        // and to row 0 when it is cleared.
        modes_.origin = on;
        move_to_origin(0, 0);
        break;
      case 7: modes_.autowrap = on; break;
      case 25: modes_.cursor_visible = on; break;
      case 47:
      // 47 and 1047 switch screens without touching the saved cursor; 1049 also saves it on entry
      // and restores it on exit.
      case 1047: on ? enter_alternate(false) : leave_alternate(false); break;
      case 1048: on ? save_cursor() : restore_cursor(); break;
      case 1049: on ? enter_alternate(true) : leave_alternate(true); break;
      // Tracking is one value, not three flags: the last mode set wins, and clearing one of them
      // turns tracking off.
      case 1000: modes_.mouse = on ? Mouse::Click : Mouse::None; break;
      case 1002: modes_.mouse = on ? Mouse::Drag : Mouse::None; break;
      case 1003: modes_.mouse = on ? Mouse::Motion : Mouse::None; break;
      case 1004: modes_.focus = on; break;
      case 1005: modes_.mouse_encoding = on ? MouseEncoding::Utf8 : MouseEncoding::Default; break;
      case 1006: modes_.mouse_encoding = on ? MouseEncoding::Sgr : MouseEncoding::Default; break;
      case 1015: modes_.mouse_encoding = on ? MouseEncoding::Urxvt : MouseEncoding::Default; break;
      case 2004: modes_.bracketed_paste = on; break;
      default: break;
    }
  }
}

void Screen::sgr() {
  const Params& p = params_;
  // A bare CSI m has no parameters but must reset the pen, so it is read as a single 0.
  const int count = std::max<int>(p.count, 1);
  // An extended colour, 38/48 then ;5;N or ;2;R;G;B, or the same joined with colons (38:2::R:G:B with an
  // optional colour space); `i` is left on its last parameter. None when malformed or out of range.
  auto extended = [&p, count](int& i) -> std::optional<Color> {
    std::optional<Color> c;
    if (p.sub(i + 1)) {
      // sub() is false past the last parameter, so this count ends there.
      int subs = 0;
      while (p.sub(i + 1 + subs)) ++subs;
      const int mode = p.get(i + 1, 0);
      if (mode == 5 && subs >= 2 && p.get(i + 2, 0) <= 255) c = Color{ColorKind::Indexed, p.get(i + 2, 0)};
      if (mode == 2 && subs >= 4) {
        // Five or more sub-parameters include a colour space: in 38:2::R:G:B red is three places
        // after the 38, in 38:2:R:G:B it is two.
        const int at = subs >= 5 ? i + 3 : i + 2;
        const int r = p.get(at, 0), g = p.get(at + 1, 0), b = p.get(at + 2, 0);
        if (r <= 255 && g <= 255 && b <= 255)
          c = Color{ColorKind::Rgb, static_cast<std::uint32_t>(r << 16 | g << 8 | b)};
      }
      // The whole group is consumed even when the colour was rejected, so its parts are not read
      // as attributes.
      i += subs;
      return c;
    }
    const int mode = p.get(i + 1, 0);
    if (mode == 5 && i + 2 < count) {
      if (p.get(i + 2, 0) <= 255) c = Color{ColorKind::Indexed, p.get(i + 2, 0)};
      // An index above 255 gives no colour but is still stepped over; otherwise 38;5;300;1 would
      // resume at the wrong parameter.
      i += 2;
    } else if (mode == 2 && i + 4 < count) {
      const int r = p.get(i + 2, 0), g = p.get(i + 3, 0), b = p.get(i + 4, 0);
      if (r <= 255 && g <= 255 && b <= 255) c = Color{ColorKind::Rgb, static_cast<std::uint32_t>(r << 16 | g << 8 | b)};
      i += 4;
    } else {
      i = count;  // nothing after it can be read reliably
    }
    return c;
  };
  for (int i = 0; i < count; ++i) {
    const int v = p.get(i, 0);
    switch (v) {
      case 0: pen_ = Pen{}; break;
      case 1: pen_.set_bold(true); break;
      case 2: pen_.set_faint(true); break;
      case 3: pen_.set_italic(true); break;
      case 4:
        if (p.sub(i + 1)) {
          // 4:0 removes the underline, 4:2 is double and 4:3 curly; an empty or different style
          // gives a single line.
          const int style = p.get(i + 1, 1);
          pen_.set_underline(style == 0   ? Underline::None
                             : style == 2 ? Underline::Double
                             : style == 3 ? Underline::Curly
                                          : Underline::Single);
        } else {
          pen_.set_underline(Underline::Single);
        }
        break;
      case 5:
      case 6: pen_.set_blink(true); break;
      case 7: pen_.set_reverse(true); break;
      case 8: pen_.set_conceal(true); break;
      case 9: pen_.set_strike(true); break;
      case 21: pen_.set_underline(Underline::Double); break;
      // Bold and faint share one off code, so both are cleared.
      case 22:
        pen_.set_bold(false);
        pen_.set_faint(false);
        break;
      case 23: pen_.set_italic(false); break;
      case 24: pen_.set_underline(Underline::None); break;
      case 25: pen_.set_blink(false); break;
      case 27: pen_.set_reverse(false); break;
      case 28: pen_.set_conceal(false); break;
      case 29: pen_.set_strike(false); break;
      case 38:
        // Without a valid colour the current one stays.
        if (auto c = extended(i)) pen_.set_fg(*c);
        break;
      case 39: pen_.set_fg(Color{}); break;
      case 48:
        if (auto c = extended(i)) pen_.set_bg(*c);
        break;
      case 49: pen_.set_bg(Color{}); break;
      case 58:
        (void)extended(i);  // underline colour: not kept
        break;
      default:
        // Codes map onto palette indexes: 31 gives 1, and the bright range starts at 8, so 95
        // gives 13.
        if (v >= 30 && v <= 37) pen_.set_fg(Color{ColorKind::Indexed, static_cast<std::uint32_t>(v - 30)});
        if (v >= 40 && v <= 47) pen_.set_bg(Color{ColorKind::Indexed, static_cast<std::uint32_t>(v - 40)});
        if (v >= 90 && v <= 97) pen_.set_fg(Color{ColorKind::Indexed, static_cast<std::uint32_t>(v - 90 + 8)});
        if (v >= 100 && v <= 107) pen_.set_bg(Color{ColorKind::Indexed, static_cast<std::uint32_t>(v - 100 + 8)});
        break;
    }
    while (p.sub(i + 1)) ++i;  // sub-parameters of anything else are skipped
  }
}

// ---- Drawing ----

void Screen::wrap_if_pending() {
  // Filling a line to its edge does not move to the next one until another character arrives. A
  // line of exactly full width followed by CR LF therefore leaves no empty row.
  if (!wrap_) return;
  wrap_ = false;
  col_ = 0;
  linefeed();
}

// Writes a non-empty run of printable ASCII a row's worth at a time. Insert mode, line drawing and
// disabled autowrap need per-character work and go through print() instead.
void Screen::print_ascii(const char* begin, const char* end) {
  if (modes_.insert || charsets_.graphics() || !modes_.autowrap) {
    for (; begin < end; ++begin) print(static_cast<unsigned char>(*begin));
    return;
  }
  last_printed_ = static_cast<unsigned char>(end[-1]);
  while (begin < end) {
    wrap_if_pending();
    Line& l = line();
    // With 80 columns and the cursor at 78, five characters go in as two, then a wrap, then three,
    // leaving the cursor at column 3.
    const auto n = static_cast<std::uint16_t>(std::min<std::ptrdiff_t>(end - begin, cols_ - col_));
    l.split_at(col_);
    Cell* cell = l.cells.data() + col_;
    bool marks = false;
    for (std::uint16_t i = 0; i < n; ++i) {
      // Overwriting a cell loses its mark flag, so it is noted first; the list is then searched
      // once for the whole span, and not at all when no cell had marks.
      marks |= cell[i].has_marks();
      cell[i] = Cell{static_cast<unsigned char>(begin[i]), pen_};
    }
    if (marks) std::erase_if(l.marks, [this, n](const Marks& m) { return m.col >= col_ && m.col < col_ + n; });
    // The span may have covered the left half of a wide character, so the right half just after it
    // is blanked.
    if (col_ + n < cols_) l.split_at(static_cast<std::uint16_t>(col_ + n));
    glyph_row_ = row_;
    glyph_col_ = static_cast<std::uint16_t>(col_ + n - 1);
    if (col_ + n >= cols_) {
      col_ = static_cast<std::uint16_t>(cols_ - 1);
      wrap_ = true;
    } else {
      col_ = static_cast<std::uint16_t>(col_ + n);
    }
    begin += n;
  }
  // Records where the cursor was left, so attach_mark() can tell whether it has moved since.
  after_row_ = row_;
  after_col_ = col_;
  after_wrap_ = wrap_;
  glyph_valid_ = true;
}

// Draws one character at the cursor, replacing what it covers. A zero-width character joins the
// previous one instead and leaves last_printed_ alone.
void Screen::print(char32_t c) {
  // Example: 'q' is 0x71, entry 18 of the table, which is the horizontal line U+2500. The mapped
  // value is stored in last_printed_, and being above 0x7E it is not mapped again by repeat().
  if (c >= 0x5F && c <= 0x7E && charsets_.graphics()) c = kDecGraphics[c - 0x5F];
  // Nothing below U+0300 is looked up; those characters take one column.
  const int w = c < 0x300 ? 1 : width(c);
  if (w == 0) {
    attach_mark(c);
    return;
  }
  wrap_if_pending();
  if (w == 2 && col_ == cols_ - 1) {
    // No room for both halves: the character goes to the start of the next line, even without autowrap
    // (there is no other place it could be shown).
    col_ = 0;
    linefeed();
  }
  if (modes_.insert) insert_chars(w);
  // The row is taken after wrapping, because a line feed may change row_ or scroll the grid.
  Line& l = line();
  l.split_at(col_);
  for (int i = 0; i < w; ++i)
    if (l.cells[col_ + i].has_marks()) l.drop_marks(static_cast<std::uint16_t>(col_ + i));
  l.cells[col_] = Cell{c | (w == 2 ? Cell::kWide : 0), pen_};
  // The right half holds a spacer with the same pen; split_at() and glyph_of() use it to recognise
  // an intact pair.
  if (w == 2) l.cells[col_ + 1] = Cell{Cell::kSpacer, pen_};
  if (col_ + w < cols_) l.split_at(static_cast<std::uint16_t>(col_ + w));
  glyph_row_ = row_;
  glyph_col_ = col_;
  if (col_ + w >= cols_) {
    wrap_ = modes_.autowrap;
  } else {
    col_ = static_cast<std::uint16_t>(col_ + w);
  }
  after_row_ = row_;
  after_col_ = col_;
  after_wrap_ = wrap_;
  glyph_valid_ = true;
  last_printed_ = c;
}

// Adds a combining mark to the last printed character, provided the cursor and pending wrap are as
// that print left them. An 'e' in column 4 leaves the cursor at 5, and U+0301 then goes to column
// 4; after a CR in between, the mark is dropped.
void Screen::attach_mark(char32_t mark) {
  if (!glyph_valid_ || row_ != after_row_ || col_ != after_col_ || wrap_ != after_wrap_) return;
  if (glyph_row_ >= rows_ || glyph_col_ >= cols_) return;
  Line& l = grid()[glyph_row_];
  // The character may have been erased without the cursor moving; a mark needs something to sit
  // on.
  if (l.cells[glyph_col_].blank() || l.cells[glyph_col_].spacer()) return;
  l.add_mark(glyph_col_, mark);
}

void Screen::repeat(int n) {
  if (last_printed_ == 0) return;
  // The count can be as high as 65535; it is capped at one screenful, 1920 on 24 by 80.
  n = std::min(n, rows_ * cols_);
  const char32_t c = last_printed_;
  for (int i = 0; i < n; ++i) print(c);
}

// ---- Cursor and scrolling ----

void Screen::move_to(int row, int col) {
  // Takes signed values so that callers can pass a position off the screen, such as col_ - n, and
  // have it clamped here. A cursor move also cancels a pending wrap.
  row_ = static_cast<std::uint16_t>(std::clamp(row, 0, rows_ - 1));
  col_ = static_cast<std::uint16_t>(std::clamp(col, 0, cols_ - 1));
  wrap_ = false;
}

void Screen::move_to_origin(int row, int col) {
  // In origin mode rows count from the region's top and cannot leave it: with rows 5 to 20, row 0
  // becomes 5 and row 30 becomes 20.
  if (modes_.origin) row = std::clamp<int>(row + top_, top_, bottom_);
  move_to(row, col);
}

Line Screen::blank_line() const { return Line(cols_, pen_.colors_only()); }

// Scrolls when the cursor is on the region's bottom row, otherwise moves down. Below the region
// the cursor stops at the last row without scrolling. The column is unchanged.
void Screen::linefeed() {
  wrap_ = false;
  if (row_ == bottom_) scroll_up(top_, bottom_, 1);
  else if (row_ < rows_ - 1) ++row_;
}

void Screen::reverse_index() {
  wrap_ = false;
  if (row_ == top_) scroll_down(top_, bottom_, 1);
  else if (row_ > 0) --row_;
}

// Moves the region's rows up by n and blanks the rows freed at its bottom; n is limited to the
// region's height.
void Screen::scroll_up(std::uint16_t top, std::uint16_t bottom, int n, bool keep) {
  auto& g = grid();
  const int height = bottom - top + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  // Rows are saved before the rotation, since they are reused below as blanks. The alternate
  // screen and regions that start below row 0 add nothing to the scrollback.
  if (keep && !alt_ && top == 0)
    for (int i = 0; i < n; ++i) push_scrollback(g[i]);
  // Rotating reuses the rows' storage. For n = 1 the old top row ends up at the bottom, where it
  // is erased with the current colours.
  std::rotate(g.begin() + top, g.begin() + top + n, g.begin() + bottom + 1);
  const Pen erase = pen_.colors_only();
  for (int r = bottom + 1 - n; r <= bottom; ++r) g[r].erase(0, cols_, erase);
}

// The mirror of scroll_up(): the region's last n rows are rotated to its top and blanked. Their
// content is lost.
void Screen::scroll_down(std::uint16_t top, std::uint16_t bottom, int n) {
  auto& g = grid();
  const int height = bottom - top + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  std::rotate(g.begin() + top, g.begin() + bottom + 1 - n, g.begin() + bottom + 1);
  const Pen erase = pen_.colors_only();
  for (int r = top; r < top + n; ++r) g[r].erase(0, cols_, erase);
}

// Packs a copy of the row, then removes the oldest rows from the front until the limit holds. A
// capacity of 0 keeps no scrollback.
void Screen::push_scrollback(const Line& l) {
  if (capacity_ == 0) return;
  scrollback_.push_back(std::make_shared<const PackedLine>(l));
  while (scrollback_.size() > capacity_) scrollback_.pop_front();
}

void Screen::set_scrollback_offset(std::size_t rows) { offset_ = std::min(rows, scrollback_.size()); }

// ---- Editing ----

void Screen::erase_display(int mode) {
  // Modes 0 and 1 include the cursor's own cell and leave its row to erase_line(), which handles a
  // wide character at the edge. Mode 3 empties the scrollback and leaves the grid as it is. The
  // cursor does not move.
  auto& g = grid();
  const Pen erase = pen_.colors_only();
  switch (mode) {
    case 0:
      erase_line(0);
      for (int r = row_ + 1; r < rows_; ++r) g[r].erase(0, cols_, erase);
      break;
    case 1:
      erase_line(1);
      for (int r = 0; r < row_; ++r) g[r].erase(0, cols_, erase);
      break;
    case 2:
      for (auto& l : g) l.erase(0, cols_, erase);
      break;
    case 3:
      scrollback_.clear();
      offset_ = 0;
      break;
    default: break;
  }
}

void Screen::erase_line(int mode) {
  Line& l = line();
  const Pen erase = pen_.colors_only();
  switch (mode) {
    case 0:
      l.split_at(col_);
      l.erase(col_, cols_, erase);
      break;
    case 1:
      // The cursor's cell is erased too, so the edge is one column further on. In the last column
      // that equals cols_, which split_at() accepts.
      l.split_at(static_cast<std::uint16_t>(col_ + 1));
      l.erase(0, static_cast<std::uint16_t>(col_ + 1), erase);
      break;
    case 2: l.erase(0, cols_, erase); break;
    default: break;
  }
}

// ECH, ICH and DCH end a pending wrap (as in xterm); EL and ED keep it.
void Screen::erase_chars(int n) {
  wrap_ = false;
  Line& l = line();
  // The sum is made as an int and cut to the width before narrowing, so a huge count cannot wrap
  // around.
  const auto end = static_cast<std::uint16_t>(std::min(col_ + n, static_cast<int>(cols_)));
  l.split_at(col_);
  l.split_at(end);
  l.erase(col_, end, pen_.colors_only());
}

// Shifts the rest of the row right by n. With 80 columns, the cursor at 10 and n = 3, columns 77
// to 79 are lost, 10 to 76 move to 13 to 79, and 10 to 12 become blank.
void Screen::insert_chars(int n) {
  wrap_ = false;
  Line& l = line();
  n = std::min(n, cols_ - col_);
  l.split_at(col_);
  // Cells pushed past the edge are lost, a wide character cut there included.
  l.split_at(static_cast<std::uint16_t>(cols_ - n));
  // Erasing the lost cells also drops their marks, which the shift below would otherwise push past
  // the edge.
  l.erase(static_cast<std::uint16_t>(cols_ - n), cols_, Pen{});
  // Source and target overlap to the right, so the copy runs from the end.
  std::move_backward(l.cells.begin() + col_, l.cells.end() - n, l.cells.end());
  for (Marks& m : l.marks)
    if (m.col >= col_) m.col = static_cast<std::uint16_t>(m.col + n);
  const Cell blank{0, pen_.colors_only()};
  std::fill(l.cells.begin() + col_, l.cells.begin() + col_ + n, blank);
}

// Shifts the rest of the row left over n deleted cells. With 80 columns, the cursor at 10 and n =
// 3, columns 13 to 79 move to 10 to 76, and 77 to 79 become blank.
void Screen::delete_chars(int n) {
  wrap_ = false;
  Line& l = line();
  n = std::min(n, cols_ - col_);
  l.split_at(col_);
  l.split_at(static_cast<std::uint16_t>(col_ + n));
  // Removes the marks of the deleted cells before the others move into their columns, so no column
  // ends up with two entries.
  l.erase(col_, static_cast<std::uint16_t>(col_ + n), Pen{});
  std::move(l.cells.begin() + col_ + n, l.cells.end(), l.cells.begin() + col_);
  for (Marks& m : l.marks)
    if (m.col >= col_ + n) m.col = static_cast<std::uint16_t>(m.col - n);
  const Cell blank{0, pen_.colors_only()};
  std::fill(l.cells.end() - n, l.cells.end(), blank);
}

void Screen::tab(int n) {
  wrap_ = false;
  // Each round leaves the current column before looking for a stop, so a cursor already on one
  // goes to the next: from 8 to 16. Without further stops it ends in the last column.
  while (n-- > 0 && col_ < cols_ - 1) {
    do ++col_;
    while (col_ < cols_ - 1 && !tabs_[col_]);
  }
}

// Goes left in the same way: from column 12 to 8, and from 8 to 0 with the default stops.
void Screen::back_tab(int n) {
  wrap_ = false;
  while (n-- > 0 && col_ > 0) {
    do --col_;
    while (col_ > 0 && !tabs_[col_]);
  }
}

// ---- Saved cursor, screens, resets ----

void Screen::save_cursor() { saved_ = Saved{row_, col_, pen_, modes_.origin, charsets_}; }

void Screen::restore_cursor() {
  pen_ = saved_.pen;
  // Origin mode is restored before the row is worked out, because it decides whether the region
  // limits it. The saved row is absolute, so move_to() is used and not move_to_origin().
  modes_.origin = saved_.origin;
  charsets_ = saved_.charsets;
  // In origin mode the cursor cannot leave the scroll region, which may have changed since.
  const int row = modes_.origin ? std::clamp<int>(saved_.row, top_, bottom_) : saved_.row;
  move_to(row, saved_.col);
}

// The cursor is saved before the switch and keeps its place on the alternate screen, which is
// blanked on entry. The primary grid is left untouched.
void Screen::enter_alternate(bool save) {
  if (save) save_cursor();
  alt_ = true;
  glyph_valid_ = false;
  const Pen erase = pen_.colors_only();
  for (auto& l : alternate_) l.erase(0, cols_, erase);
}

void Screen::leave_alternate(bool restore) {
  // The remembered character belongs to the grid being left, so a later mark must not reach the
  // other one.
  if (alt_) glyph_valid_ = false;
  alt_ = false;
  if (restore) restore_cursor();
}

// Restores modes, region, pen, character sets and saved cursor, but leaves the cells, the cursor's
// position, the tab stops and the mouse modes.
void Screen::soft_reset() {
  modes_.insert = false;
  modes_.origin = false;
  modes_.autowrap = true;
  modes_.cursor_visible = true;
  modes_.cursor_keys = false;
  modes_.keypad = false;
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  pen_ = Pen{};
  charsets_ = Charsets{};
  saved_ = Saved{};
}

// Blanks both grids and returns the cursor, modes, region and tab stops to their starting values.
// The scrollback stays.
void Screen::reset() {
  for (auto* g : {&primary_, &alternate_})
    for (auto& l : *g) l.erase(0, cols_, Pen{});
  alt_ = false;
  row_ = col_ = 0;
  wrap_ = false;
  pen_ = Pen{};
  modes_ = Modes{};
  charsets_ = Charsets{};
  saved_ = Saved{};
  top_ = 0;
  bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  tabs_ = default_tabs(cols_);
  glyph_valid_ = false;
  last_printed_ = 0;
}

// ---- Size ----

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  rows = clamp_size(rows);
  cols = clamp_size(cols);
  if (rows == rows_ && cols == cols_) return;
  glyph_valid_ = false;
  // Fewer rows on the primary screen: rows above the cursor go to the scrollback, as far as needed to keep
  // the cursor's row and everything above the blank rows at the bottom.
  if (!alt_ && rows < rows_) {
    // Blank rows below the cursor are given up first. Going from 24 rows to 20 with the cursor in
    // row 23 lifts four rows; with the cursor in row 10 and rows 15 to 23 blank, none are lifted.
    int last = rows_ - 1;
    while (last >= rows && last != row_ && primary_[last].used() == 0) --last;
    const int lift = last + 1 - rows;
    if (lift > 0) {
      for (int i = 0; i < lift; ++i) push_scrollback(primary_[i]);
      primary_.erase(primary_.begin(), primary_.begin() + lift);
      // Padding back to the old height lets the loop below cut both grids the same way; it then
      // removes the rows after `last`.
      primary_.resize(rows_, Line(cols_, Pen{}));
      row_ = static_cast<std::uint16_t>(std::max(0, row_ - lift));
    }
  }
  for (auto* g : {&primary_, &alternate_}) {
    g->resize(rows, Line(cols_, Pen{}));
    for (Line& l : *g) {
      if (cols < cols_) {
        // Wide characters across the new edge are cleared while both halves still exist, and marks
        // beyond it are removed because shrinking the cells does not touch that list.
        l.split_at(cols);
        std::erase_if(l.marks, [cols](const Marks& m) { return m.col >= cols; });
      }
      l.cells.resize(cols, Cell{});
    }
  }
  // More rows on the primary screen: rows come back from the scrollback above the old ones.
  if (!alt_ && rows > rows_) {
    // Going from 20 to 24 rows with two rows saved brings back two and leaves two blank at the
    // bottom.
    int back = std::min<int>(rows - rows_, static_cast<int>(scrollback_.size()));
    for (int i = 0; i < back; ++i) {
      // The loop above just added at least `back` blank rows at the bottom, so those are what is
      // removed. Inserting the newest saved row first keeps the order right.
      primary_.pop_back();
      primary_.insert(primary_.begin(), scrollback_.back()->unpack(cols));
      scrollback_.pop_back();
    }
    row_ = static_cast<std::uint16_t>(row_ + back);
  }
  const std::uint16_t old_cols = cols_;
  // Worked out before rows_ changes: a region covering the full screen grows with it, while a
  // partial one is only cut to fit.
  const bool full_region = top_ == 0 && bottom_ == rows_ - 1;
  rows_ = rows;
  cols_ = cols;
  offset_ = std::min(offset_, scrollback_.size());
  std::vector<bool> tabs = default_tabs(cols);
  // Stops in the columns that remain are kept, and new columns get the defaults: from 80 to 100
  // these are 80, 88 and 96.
  std::copy_n(tabs_.begin(), std::min(old_cols, cols), tabs.begin());
  tabs_ = std::move(tabs);
  if (wrap_ && cols > old_cols) {
    // The line has room again: the cursor moves on to the next column instead of wrapping.
    wrap_ = false;
    ++col_;
  }
  row_ = std::min<std::uint16_t>(row_, static_cast<std::uint16_t>(rows - 1));
  col_ = std::min<std::uint16_t>(col_, static_cast<std::uint16_t>(cols - 1));
  const auto last = static_cast<std::uint16_t>(rows - 1);
  bottom_ = full_region ? last : std::min(bottom_, last);
  // Cutting the bottom can leave a region of less than two rows, so the full screen is used
  // instead.
  if (top_ >= bottom_) {
    top_ = 0;
    bottom_ = static_cast<std::uint16_t>(rows - 1);
  }
}

// ---- Reading ----

namespace {

// Builds what a reader draws for one cell. A right half gives width 0 and no text, and a blank
// gives width 1 and no text; marks follow their base character.
Glyph glyph_of(const Cell& c, const Marks* marks, bool next_is_spacer) {
  Glyph g;
  g.pen = c.pen;
  if (c.spacer()) {
    g.width = 0;
    return g;
  }
  if (c.code() != 0) g.chars.push_back(c.code());
  if (marks != nullptr) g.chars.append(marks->cp.data(), marks->count);
  // A left half counts as two columns only while its right half is next to it.
  g.width = c.wide() && next_is_spacer ? 2 : 1;
  return g;
}

}  // namespace

// `row` and `col` must lie on the screen, as they are not checked. The list of marks is searched
// only when the cell's flag is set.
Glyph Screen::glyph(std::uint16_t row, std::uint16_t col) const {
  const Line& l = grid()[row];
  const Cell& c = l.cells[col];
  return glyph_of(c, c.has_marks() ? l.marks_at(col) : nullptr, col + 1 < cols_ && l.cells[col + 1].spacer());
}

// Index 0 is the oldest row and must exist. `col` may lie past the kept columns, where cell()
// returns a blank, so looking at the next column needs no check either.
Glyph Screen::scrollback_glyph(std::size_t index, std::uint16_t col) const {
  const PackedLine& l = *scrollback_[index];
  const Cell c = l.cell(col);
  const Marks* marks = nullptr;
  if (c.has_marks())
    for (const Marks& m : l.marks())
      if (m.col == col) marks = &m;
  return glyph_of(c, marks, l.cell(static_cast<std::uint16_t>(col + 1)).spacer());
}

// An estimate based on reserved capacity, not on use; the tab stops count as one bit each.
std::size_t Screen::memory_bytes() const {
  std::size_t n = sizeof(*this) + tabs_.capacity() / 8;
  for (const auto* g : {&primary_, &alternate_}) {
    n += g->capacity() * sizeof(Line);
    for (const Line& l : *g) n += l.cells.capacity() * sizeof(Cell) + l.marks.capacity() * sizeof(Marks);
  }
  // Each row's control block and deque slot besides the row itself.
  for (const auto& l : scrollback_) n += l->bytes() + 32 + sizeof(l);
  return n;
}

}  // namespace qz::pty::screen
