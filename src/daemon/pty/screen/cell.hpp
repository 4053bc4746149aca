#pragma once
// One character cell and the drawing attributes ("pen") it was written with, packed into 12 bytes: a
// persistent terminal keeps a million of them.
//
// A colour takes 26 bits of a 32-bit word (kind in bits 24-25, value below); the 6 bits above hold flags,
// so the pen is the two words fg and bg.

#include <cstdint>

namespace qz::pty::screen {

enum class ColorKind : std::uint8_t { Default = 0, Indexed = 1, Rgb = 2 };

struct Color {
  ColorKind kind = ColorKind::Default;
  std::uint32_t value = 0;  // palette index, or 0xRRGGBB

  friend bool operator==(const Color&, const Color&) = default;
};

enum class Underline : std::uint8_t { None = 0, Single = 1, Double = 2, Curly = 3 };

class Pen {
 public:
  static constexpr std::uint32_t kColorMask = (1u << 26) - 1;

  Color fg() const { return unpack(fg_); }
  Color bg() const { return unpack(bg_); }
  void set_fg(Color c) { fg_ = (fg_ & ~kColorMask) | pack(c); }
  void set_bg(Color c) { bg_ = (bg_ & ~kColorMask) | pack(c); }

  bool bold() const { return fg_ >> 26 & 1; }
  bool faint() const { return fg_ >> 27 & 1; }
  bool italic() const { return fg_ >> 28 & 1; }
  bool blink() const { return fg_ >> 29 & 1; }
  bool reverse() const { return fg_ >> 30 & 1; }
  bool conceal() const { return fg_ >> 31 & 1; }
  bool strike() const { return bg_ >> 26 & 1; }
  Underline underline() const { return static_cast<Underline>(bg_ >> 27 & 3); }

  void set_bold(bool on) { flag(fg_, 26, on); }
  void set_faint(bool on) { flag(fg_, 27, on); }
  void set_italic(bool on) { flag(fg_, 28, on); }
  void set_blink(bool on) { flag(fg_, 29, on); }
  void set_reverse(bool on) { flag(fg_, 30, on); }
  void set_conceal(bool on) { flag(fg_, 31, on); }
  void set_strike(bool on) { flag(bg_, 26, on); }
  void set_underline(Underline u) { bg_ = (bg_ & ~(3u << 27)) | (static_cast<std::uint32_t>(u) << 27); }

  // The pen of a cell cleared by an erase: the colours only, as terminals fill erased cells with the
  // background and draw no underline or reverse over them.
  Pen colors_only() const {
    Pen p;
    p.fg_ = fg_ & kColorMask;
    p.bg_ = bg_ & kColorMask;
    return p;
  }
  bool is_default() const { return fg_ == 0 && bg_ == 0; }

  friend bool operator==(const Pen&, const Pen&) = default;

 private:
  static std::uint32_t pack(Color c) { return static_cast<std::uint32_t>(c.kind) << 24 | (c.value & 0xFFFFFF); }
  static Color unpack(std::uint32_t w) { return Color{static_cast<ColorKind>(w >> 24 & 3), w & 0xFFFFFF}; }
  static void flag(std::uint32_t& w, int bit, bool on) { w = on ? w | 1u << bit : w & ~(1u << bit); }

  std::uint32_t fg_ = 0;
  std::uint32_t bg_ = 0;
};

// `ch` holds the code point in its low 21 bits (0: never written or erased, shown as a space) and flags.
struct Cell {
  static constexpr std::uint32_t kCodeMask = 0x1FFFFF;
  static constexpr std::uint32_t kWide = 1u << 21;    // the left half of a two-column character
  static constexpr std::uint32_t kSpacer = 1u << 22;  // the right half: drawn by the cell before it
  static constexpr std::uint32_t kMarks = 1u << 23;   // combining marks follow, kept in the row

  std::uint32_t ch = 0;
  Pen pen;

  char32_t code() const { return ch & kCodeMask; }
  bool wide() const { return ch & kWide; }
  bool spacer() const { return ch & kSpacer; }
  bool has_marks() const { return ch & kMarks; }
  // Shows nothing but its background.
  bool blank() const { return code() == 0 && !spacer(); }

  friend bool operator==(const Cell&, const Cell&) = default;
};

static_assert(sizeof(Cell) == 12);

}  // namespace qz::pty::screen
