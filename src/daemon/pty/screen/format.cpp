// The escape text that writes a screen back onto a terminal of the same size.

#include <charconv>

#include "daemon/pty/screen/screen.hpp"

namespace qz::pty::screen {
namespace {

void number(std::string& out, unsigned v) {
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void color(std::string& out, Color c, unsigned base) {
  switch (c.kind) {
    case ColorKind::Default: return;
    case ColorKind::Indexed:
      out += ';';
      if (c.value < 8) {
        number(out, base + c.value);
      } else if (c.value < 16) {
        number(out, base + 60 + c.value - 8);
      } else {
        number(out, base + 8);
        out += ";5;";
        number(out, c.value);
      }
      return;
    case ColorKind::Rgb:
      out += ';';
      number(out, base + 8);
      out += ";2;";
      number(out, c.value >> 16);
      out += ';';
      number(out, c.value >> 8 & 0xFF);
      out += ';';
      number(out, c.value & 0xFF);
      return;
  }
}

// The whole pen from a reset, so the text does not depend on the terminal's pen before it.
void write_pen(std::string& out, const Pen& p) {
  out += "\x1b[0";
  if (p.bold()) out += ";1";
  if (p.faint()) out += ";2";
  if (p.italic()) out += ";3";
  switch (p.underline()) {
    case Underline::None: break;
    case Underline::Single: out += ";4"; break;
    case Underline::Double: out += ";21"; break;
    case Underline::Curly: out += ";4:3"; break;
  }
  if (p.blink()) out += ";5";
  if (p.reverse()) out += ";7";
  if (p.conceal()) out += ";8";
  if (p.strike()) out += ";9";
  color(out, p.fg(), 30);
  color(out, p.bg(), 40);
  out += 'm';
}

void move_cursor(std::string& out, unsigned row, unsigned col) {
  out += "\x1b[";
  number(out, row + 1);
  out += ';';
  number(out, col + 1);
  out += 'H';
}

void mode(std::string& out, const char* prefix, unsigned n, bool on) {
  out += prefix;
  number(out, n);
  out += on ? 'h' : 'l';
}

void glyph_text(std::string& out, const Cell& c, const Marks* marks) {
  utf8(out, c.code() == 0 ? U' ' : c.code());
  if (marks != nullptr)
    for (int i = 0; i < marks->count; ++i) utf8(out, marks->cp[i]);
}

}  // namespace

// One row, from column 0 of the row the cursor is on: erased first, then every cell that shows something.
void Screen::write_row(std::string& out, const Line& l, Pen& current) const {
  if (!current.is_default()) {
    out += "\x1b[m";
    current = Pen{};
  }
  out += "\x1b[K";
  const std::uint16_t used = l.used();
  std::uint16_t gap = 0;
  for (std::uint16_t c = 0; c < used; ++c) {
    const Cell& cell = l.cells[c];
    const bool covered = cell.spacer() && c > 0 && l.cells[c - 1].wide();
    if (covered) continue;
    if ((cell.blank() || cell.spacer()) && cell.pen.bg().kind == ColorKind::Default) {
      ++gap;
      continue;
    }
    if (gap > 0) {
      if (gap <= 4 && current.is_default()) {
        out.append(gap, ' ');
      } else {
        out += "\x1b[";
        number(out, gap);
        out += 'C';
      }
      gap = 0;
    }
    const Pen pen = cell.blank() || cell.spacer() ? cell.pen.colors_only() : cell.pen;
    if (!(pen == current)) {
      write_pen(out, pen);
      current = pen;
    }
    if (cell.spacer()) {
      out += ' ';
    } else {
      glyph_text(out, cell, cell.has_marks() ? l.marks_at(c) : nullptr);
    }
  }
}

void Screen::contents_formatted(std::string& out) const {
  Pen current;
  out += "\x1b[m";
  const std::size_t n = scrollback_.size();
  const std::size_t offset = alt_ ? 0 : offset_;
  Line unpacked;
  for (std::uint16_t r = 0; r < rows_; ++r) {
    move_cursor(out, r, 0);
    const std::size_t i = n - offset + r;
    if (i < n) {
      unpacked = scrollback_[i]->unpack(cols_);
      write_row(out, unpacked, current);
    } else {
      write_row(out, grid()[i - n], current);
    }
  }
  if (!current.is_default()) out += "\x1b[m";
}

void Screen::input_modes_formatted(std::string& out) const {
  mode(out, "\x1b[?", 1, modes_.cursor_keys);
  out += modes_.keypad ? "\x1b=" : "\x1b>";
  out += "\x1b[?1000;1002;1003l";
  if (modes_.mouse != Mouse::None) {
    const unsigned m[] = {0, 1000, 1002, 1003};
    mode(out, "\x1b[?", m[static_cast<int>(modes_.mouse)], true);
  }
  out += "\x1b[?1005;1006;1015l";
  if (modes_.mouse_encoding != MouseEncoding::Default) {
    const unsigned e[] = {0, 1005, 1006, 1015};
    mode(out, "\x1b[?", e[static_cast<int>(modes_.mouse_encoding)], true);
  }
  mode(out, "\x1b[?", 1004, modes_.focus);
  mode(out, "\x1b[?", 2004, modes_.bracketed_paste);
  mode(out, "\x1b[?", 7, modes_.autowrap);
  mode(out, "\x1b[", 4, modes_.insert);
  mode(out, "\x1b[?", 25, modes_.cursor_visible);
  mode(out, "\x1b[?", 5, modes_.reverse_video);
}

void Screen::attributes_formatted(std::string& out) const {
  write_pen(out, pen_);
  out += charsets_.g0_graphics ? "\x1b(0" : "\x1b(B";
  out += charsets_.g1_graphics ? "\x1b)0" : "\x1b)B";
  out += charsets_.shifted ? '\x0e' : '\x0f';
}

void Screen::cursor_state_formatted(std::string& out) const {
  if (wrap_) {
    // The cursor waits past the last column: drawing the last character again leaves the terminal
    // waiting there too, which no cursor movement can do.
    const Line& l = grid()[row_];
    const Cell& cell = l.cells[col_];
    move_cursor(out, row_, col_);
    const bool graphics = charsets_.g0_graphics || charsets_.g1_graphics;
    if (graphics) out += "\x1b(B\x0f";
    write_pen(out, cell.blank() ? cell.pen.colors_only() : cell.pen);
    glyph_text(out, cell, cell.has_marks() ? l.marks_at(col_) : nullptr);
    attributes_formatted(out);
  } else {
    move_cursor(out, row_, col_);
  }
  mode(out, "\x1b[?", 25, modes_.cursor_visible);
  mode(out, "\x1b[?", 5, modes_.reverse_video);
}

}  // namespace qz::pty::screen
