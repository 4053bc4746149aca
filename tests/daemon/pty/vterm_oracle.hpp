#pragma once
// libvterm as the oracle of the screen model: a terminal that keeps its scrollback rows in order, and
// both terminals read into one comparable form.
//
// What libvterm and the terminals the model follows (xterm, xterm.js) show differently is left out of the
// comparison here, each rule with its reason:
// - an erased cell shows only its background (libvterm keeps the whole pen in it, xterm fills the
//   background alone); a written space shows its background, reverse, underline and strike;
// - half of a two-column character that was overwritten is gone (xterm clears the other half, libvterm
//   keeps the character and its width of one);
// - the right half of a wide character has no attributes of its own;
// - faint and conceal are not compared (libvterm 0.1 keeps neither);
// - a cell's reverse attribute is its own: libvterm shows it turned over while the whole screen is in
//   reverse video (and pushes scrollback rows so), which is compared as the screen's mode instead.

#include <vterm.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pty/screen/screen.hpp"
#include "daemon/pty/screen/width.hpp"

namespace qz::testing {

namespace scr = qz::pty::screen;

struct OracleCell {
  std::u32string chars;  // empty when blank
  int width = 1;         // 0 for the right half of a wide character
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0;
  scr::Color fg, bg;
  bool any_bg = false;  // a right half left behind in libvterm: its background is whatever the cell held before

  friend bool operator==(const OracleCell& a, const OracleCell& b) {
    return a.chars == b.chars && a.width == b.width && a.bold == b.bold && a.italic == b.italic && a.blink == b.blink &&
           a.reverse == b.reverse && a.strike == b.strike && a.underline == b.underline && a.fg == b.fg &&
           (a.any_bg || b.any_bg || a.bg == b.bg);
  }

  // Applies the rules above to a cell as read.
  OracleCell& normalize() {
    if (width == 0) return *this = OracleCell{{}, 0};  // a right half is drawn by its left half
    const bool erased = chars.empty();
    if (erased || chars == U" ") {
      chars.clear();
      width = 1;
      bold = italic = blink = false;
      if (erased) {
        reverse = strike = false;
        underline = 0;
      }
      if (!reverse && !strike && underline == 0) fg = scr::Color{};
    }
    return *this;
  }
};

inline std::string describe(const OracleCell& c) {
  std::string s = "[";
  for (char32_t ch : c.chars) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%sU+%04X", s.size() > 1 ? "+" : "", static_cast<unsigned>(ch));
    s += buf;
  }
  s += " w" + std::to_string(c.width);
  if (c.bold) s += " bold";
  if (c.italic) s += " italic";
  if (c.blink) s += " blink";
  if (c.reverse) s += " reverse";
  if (c.strike) s += " strike";
  if (c.underline) s += " ul" + std::to_string(c.underline);
  auto color = [&s](const char* name, scr::Color col) {
    if (col.kind == scr::ColorKind::Indexed) s += std::string(" ") + name + std::to_string(col.value);
    if (col.kind == scr::ColorKind::Rgb) {
      char buf[16];
      std::snprintf(buf, sizeof buf, " %s#%06X", name, col.value);
      s += buf;
    }
  };
  color("fg", c.fg);
  color("bg", c.bg);
  return s + "]";
}

inline OracleCell from_glyph(const scr::Glyph& g) {
  OracleCell c;
  c.chars = g.chars;
  c.width = g.width;
  c.bold = g.pen.bold();
  c.italic = g.pen.italic();
  c.blink = g.pen.blink();
  c.reverse = g.pen.reverse();
  c.strike = g.pen.strike();
  c.underline = static_cast<int>(g.pen.underline());
  c.fg = g.pen.fg();
  c.bg = g.pen.bg();
  return c.normalize();
}

// Probes of the input modes that libvterm answers through its output: what the terminal sends for a key,
// a keypad key, a paste, focus and a mouse click.
struct InputProbe {
  std::string up, keypad, paste, focus, click;
  int mouse = 0;  // VTERM_PROP_MOUSE
  friend bool operator==(const InputProbe&, const InputProbe&) = default;
};

class VTermOracle {
 public:
  VTermOracle(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &VTermOracle::on_output, this);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = &VTermOracle::on_push;
    callbacks_.sb_popline = &VTermOracle::on_pop;
    callbacks_.settermprop = &VTermOracle::on_prop;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    // The saved cursor starts out black on black in libvterm 0.1, at home with the default pen in xterm.
    feed("\x1b"
         "7");
  }
  ~VTermOracle() { vterm_free(vt_); }
  VTermOracle(const VTermOracle&) = delete;
  VTermOracle& operator=(const VTermOracle&) = delete;

  void feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
  }
  void resize(int rows, int cols) {
    vterm_set_size(vt_, rows, cols);
    vterm_screen_flush_damage(screen_);
  }
  int rows() const {
    int r, c;
    vterm_get_size(vt_, &r, &c);
    return r;
  }
  int cols() const {
    int r, c;
    vterm_get_size(vt_, &r, &c);
    return c;
  }
  std::pair<int, int> cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return {p.row, p.col};
  }
  bool alternate() const { return alt_; }
  bool cursor_visible() const { return visible_; }
  bool reverse_video() const { return reverse_; }
  // Rows pushed off the top, oldest first; dropped while `drop_pushes` is set.
  std::vector<std::vector<OracleCell>> scrollback;
  bool drop_pushes = false;

  OracleCell cell(int row, int col) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    OracleCell out = convert(c);
    out.reverse = out.reverse != reverse_;  // the cell's own attribute, without the screen's reverse video
    VTermScreenCell prev{};
    if (col > 0) vterm_screen_get_cell(screen_, VTermPos{row, col - 1}, &prev);
    return fix_halves(out, c, col > 0 ? &prev : nullptr).normalize();
  }

  InputProbe probe_input() {
    InputProbe p;
    out_.clear();
    vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE);
    p.up.swap(out_);
    vterm_keyboard_key(vt_, VTERM_KEY_KP_0, VTERM_MOD_NONE);
    p.keypad.swap(out_);
    vterm_keyboard_start_paste(vt_);
    vterm_keyboard_end_paste(vt_);
    p.paste.swap(out_);
    vterm_state_focus_in(vterm_obtain_state(vt_));
    p.focus.swap(out_);
    vterm_mouse_move(vt_, 1, 2, VTERM_MOD_NONE);
    vterm_mouse_button(vt_, 1, true, VTERM_MOD_NONE);
    vterm_mouse_button(vt_, 1, false, VTERM_MOD_NONE);
    p.click.swap(out_);
    p.mouse = mouse_;
    return p;
  }

 private:
  // Two-column characters as xterm keeps them: a half whose other half was overwritten is blank.
  static OracleCell& fix_halves(OracleCell& out, const VTermScreenCell& c, const VTermScreenCell* prev) {
    if (c.chars[0] == 0xFFFFFFFF) {
      const bool joined =
          prev != nullptr && prev->chars[0] != 0xFFFFFFFF && prev->chars[0] != 0 && scr::width(prev->chars[0]) == 2;
      out = OracleCell{};
      out.width = joined ? 0 : 1;
      out.any_bg = !joined;
    } else if (!out.chars.empty() && scr::width(out.chars[0]) == 2 && out.width == 1) {
      out.chars.clear();
    } else if (!out.chars.empty() && scr::width(out.chars[0]) == 1) {
      out.width = 1;
    }
    return out;
  }

  static OracleCell convert(const VTermScreenCell& c) {
    OracleCell o;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) o.chars.push_back(c.chars[i]);
    o.width = c.width;
    o.bold = c.attrs.bold;
    o.italic = c.attrs.italic;
    o.blink = c.attrs.blink;
    o.reverse = c.attrs.reverse;
    o.strike = c.attrs.strike;
    o.underline = c.attrs.underline;
    o.fg = color(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
    o.bg = color(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
    return o;
  }
  static scr::Color color(const VTermColor& c, bool is_default) {
    if (is_default) return scr::Color{};
    if (VTERM_COLOR_IS_INDEXED(&c)) return scr::Color{scr::ColorKind::Indexed, c.indexed.idx};
    return scr::Color{scr::ColorKind::Rgb, static_cast<std::uint32_t>(c.rgb.red << 16 | c.rgb.green << 8 | c.rgb.blue)};
  }
  static int on_push(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VTermOracle*>(user);
    if (self->drop_pushes) return 1;
    std::vector<OracleCell> row;
    for (int i = 0; i < cols; ++i) {
      OracleCell c = convert(cells[i]);
      c.reverse = c.reverse != self->reverse_;  // pushed as shown: the screen's reverse video taken out
      fix_halves(c, cells[i], i > 0 ? &cells[i - 1] : nullptr);
      row.push_back(c.normalize());
    }
    self->scrollback.push_back(std::move(row));
    return 1;
  }
  static int on_pop(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VTermOracle*>(user);
    if (self->scrollback.empty()) return 0;
    const std::vector<OracleCell>& row = self->scrollback.back();
    for (int i = 0; i < cols; ++i) {
      VTermScreenCell& c = cells[i];
      std::memset(&c, 0, sizeof c);
      c.width = 1;
      c.fg.type = VTERM_COLOR_DEFAULT_FG;
      c.bg.type = VTERM_COLOR_DEFAULT_BG;
      if (i >= static_cast<int>(row.size())) continue;
      const OracleCell& o = row[i];
      for (std::size_t k = 0; k < o.chars.size() && k < VTERM_MAX_CHARS_PER_CELL; ++k) c.chars[k] = o.chars[k];
      if (o.width == 0) c.chars[0] = 0xFFFFFFFF;
      c.width = static_cast<char>(o.width == 2 ? 2 : 1);
      c.attrs.bold = o.bold;
      c.attrs.italic = o.italic;
      c.attrs.blink = o.blink;
      c.attrs.reverse = o.reverse != self->reverse_;  // taken back as shown
      c.attrs.strike = o.strike;
      c.attrs.underline = static_cast<unsigned>(o.underline);
      set_color(c.fg, o.fg, VTERM_COLOR_DEFAULT_FG);
      set_color(c.bg, o.bg, VTERM_COLOR_DEFAULT_BG);
    }
    self->scrollback.pop_back();
    return 1;
  }
  static void set_color(VTermColor& out, scr::Color c, int default_flag) {
    if (c.kind == scr::ColorKind::Default) {
      out.type = static_cast<std::uint8_t>(default_flag);
    } else if (c.kind == scr::ColorKind::Indexed) {
      vterm_color_indexed(&out, static_cast<std::uint8_t>(c.value));
    } else {
      vterm_color_rgb(&out, c.value >> 16 & 0xFF, c.value >> 8 & 0xFF, c.value & 0xFF);
    }
  }
  static int on_prop(VTermProp prop, VTermValue* v, void* user) {
    auto* self = static_cast<VTermOracle*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_ = v->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->visible_ = v->boolean;
    if (prop == VTERM_PROP_REVERSE) self->reverse_ = v->boolean;
    if (prop == VTERM_PROP_MOUSE) self->mouse_ = v->number;
    return 1;
  }
  static void on_output(const char* s, std::size_t len, void* user) {
    static_cast<VTermOracle*>(user)->out_.append(s, len);
  }

  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  bool alt_ = false;
  bool visible_ = true;
  bool reverse_ = false;
  int mouse_ = 0;
  std::string out_;
};

// The input modes of the model, as libvterm would answer the same probes.
inline InputProbe expected_probe(const scr::Modes& m) {
  InputProbe p;
  p.up = m.cursor_keys ? "\x1bOA" : "\x1b[A";
  p.keypad = m.keypad ? "\x1bOp" : "0";
  p.paste = m.bracketed_paste ? "\x1b[200~\x1b[201~" : "";
  p.focus = m.focus ? "\x1b[I" : "";
  p.mouse = static_cast<int>(m.mouse);
  return p;
}

}  // namespace qz::testing
