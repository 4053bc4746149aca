#pragma once
// The history of a persistent terminal: every byte of its output goes through it into a screen model, and
// on each attach it writes a replay, the bytes that bring a freshly reset terminal of the same size to the
// same state (screen, scrollback, alternate screen, cursor, pen, modes, scroll region, origin mode).
//
// Output is split into whole units (splitter.hpp) before the model sees it; the unit being assembled is
// kept in `pending` and written at the end of a replay, so the client can take the live output on from
// the middle of a sequence. The few things the model cannot write back by itself (the scroll region as
// received, origin mode with the saved cursor) are tracked per screen in `ScreenModes`.
//
// Owned by one terminal's task; no locks. Nothing here fails or blocks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/pty/persistent/history/splitter.hpp"
#include "daemon/pty/screen/screen.hpp"

namespace qz::pty::persistent::history {

inline constexpr std::size_t SCROLLBACK = 5000;
inline constexpr std::size_t PENDING_LIMIT = 16384;

struct ScreenModes {
  std::string scroll_region = "\x1b[r";  // the last scroll-region sequence seen on that screen, as received
  std::uint16_t top = 0;                 // 0-based first row of that region
  bool origin = false;
  bool saved_origin = false;  // origin mode as saved with the cursor

  friend bool operator==(const ScreenModes&, const ScreenModes&) = default;
};

class History {
 public:
  History(std::uint16_t rows, std::uint16_t cols);

  void feed(std::string_view chunk);
  std::string replay() const;
  void resize(std::uint16_t rows, std::uint16_t cols);

  const screen::Screen& parser() const { return parser_; }
  const std::string& pending() const { return pending_; }
  const ScreenModes& primary() const { return primary_; }
  const ScreenModes& alternate() const { return alternate_; }
  bool overflow() const { return overflow_; }

 private:
  void inspect(std::string_view unit);

  screen::Screen parser_;
  std::string pending_;
  ScreenModes primary_;
  ScreenModes alternate_;
  SplitterState splitter_state_ = SplitterState::Ground;
  std::uint8_t utf8_left_ = 0;
  bool overflow_ = false;
};

// Appends the text that restores one screen's scroll region, saved cursor, pen, origin mode and cursor.
void restore_modes(std::string& out, const screen::Screen& model, const ScreenModes& modes);
// Appends the text that sets origin mode and places the cursor (rows counted from `top` in origin mode).
void cursor(std::string& out, const screen::Screen& model, bool origin, std::uint16_t top);

}  // namespace qz::pty::persistent::history
