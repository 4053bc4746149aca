#include "daemon/pty/persistent/history/history.hpp"

#include <algorithm>
#include <charconv>

namespace qz::pty::persistent::history {
namespace {

void number(std::string& out, unsigned v) {
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether inspecting this unit can change a mode record: a scroll region, a private mode, ESC7, ESC8, ESCc.
bool inspected(std::string_view unit) {
  if (unit.size() < 2 || unit[0] != '\x1b') return false;
  if (unit.size() == 2) return unit[1] == '7' || unit[1] == '8' || unit[1] == 'c';
  if (unit[1] != '[') return false;
  const char last = unit.back();
  return last == 'r' || (unit[2] == '?' && (last == 'h' || last == 'l'));
}

// The first parameter of a scroll-region sequence less one; 0 when it is missing, empty, zero, not a number
// or beyond 16 bits.
std::uint16_t region_top(std::string_view unit) {
  std::string_view text = unit.substr(2, unit.size() - 3);
  text = text.substr(0, text.find(';'));
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return 0;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v == 0 || v > 65535 ? 0 : static_cast<std::uint16_t>(v - 1);
}

}  // namespace

History::History(std::uint16_t rows, std::uint16_t cols) : parser_(rows, cols, SCROLLBACK) {}

void History::feed(std::string_view chunk) {
  // Whole units that lie inside this chunk and need no inspection are handed to the model together: it
  // sees the same bytes in the same order, in fewer calls.
  std::size_t batch = 0, batch_end = 0;
  auto flush = [&] {
    if (batch_end > batch) parser_.feed(chunk.substr(batch, batch_end - batch));
    batch = batch_end;
  };
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const auto b = static_cast<unsigned char>(chunk[i]);
    if (pending_.size() < PENDING_LIMIT) pending_.push_back(static_cast<char>(b));
    else overflow_ = true;
    if (!advance(splitter_state_, utf8_left_, b)) continue;
    splitter_state_ = SplitterState::Ground;
    const bool here = pending_.size() == i + 1 - batch_end && !overflow_;
    if (overflow_) {
      flush();
      batch = batch_end = i + 1;  // the unit is dropped
    } else if (inspected(pending_)) {
      flush();
      inspect(pending_);
      parser_.feed(pending_);
      batch = batch_end = i + 1;
    } else if (here) {
      batch_end = i + 1;
    } else {
      // Begun in an earlier chunk.
      flush();
      parser_.feed(pending_);
      batch = batch_end = i + 1;
    }
    pending_.clear();
    overflow_ = false;
  }
  flush();
}

void History::inspect(std::string_view unit) {
  ScreenModes& m = parser_.alternate_active() ? alternate_ : primary_;
  if (starts_with(unit, "\x1b[") && unit.back() == 'r') {
    m.scroll_region.assign(unit);
    m.top = region_top(unit);
  }
  if (unit.size() >= 3 && starts_with(unit, "\x1b[?") && (unit.back() == 'h' || unit.back() == 'l')) {
    const bool on = unit.back() == 'h';
    std::string_view list = unit.substr(3, unit.size() - 4);
    while (true) {
      const std::size_t semi = list.find(';');
      const std::string_view part = list.substr(0, semi);
      if (part == "6") m.origin = on;
      if (part == "1049" && on) m.saved_origin = m.origin;
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  if (unit == "\x1b"
              "7")
    m.saved_origin = m.origin;
  if (unit == "\x1b"
              "8")
    m.origin = m.saved_origin;
  if (unit == "\x1b"
              "c")
    primary_ = alternate_ = ScreenModes{};
  if (unit == "\x1b[?1049l") primary_.origin = primary_.saved_origin;
}

std::string History::replay() const {
  std::string out = "\x1b"
                    "c";
  screen::Screen copy = parser_;
  if (parser_.alternate_active()) copy.feed("\x1b[?1049l");
  // Older rows first, a window at a time: each is drawn and then scrolled up into the client's own
  // scrollback, so it ends up holding the same rows in the same order.
  std::size_t n = copy.scrollback_rows();
  const std::size_t rows = copy.rows();
  while (n > 0) {
    copy.set_scrollback_offset(n);
    copy.contents_formatted(out);
    out += "\x1b[";
    number(out, static_cast<unsigned>(rows));
    out += ";1H";
    const std::size_t k = std::min(rows, n);
    out.append(k, '\n');
    n -= k;
  }
  copy.set_scrollback_offset(0);
  copy.contents_formatted(out);
  copy.input_modes_formatted(out);
  restore_modes(out, copy, primary_);
  if (parser_.alternate_active()) {
    out += "\x1b[?1049h";
    parser_.contents_formatted(out);
    parser_.input_modes_formatted(out);
    restore_modes(out, parser_, alternate_);
  }
  if (!overflow_) out += pending_;
  return out;
}

void History::resize(std::uint16_t rows, std::uint16_t cols) { parser_.resize(rows, cols); }

void restore_modes(std::string& out, const screen::Screen& model, const ScreenModes& modes) {
  out += modes.scroll_region;
  screen::Screen saved = model;
  saved.feed("\x1b"
             "8");
  saved.attributes_formatted(out);
  cursor(out, saved, modes.saved_origin, modes.top);
  out += "\x1b"
         "7";
  model.attributes_formatted(out);
  cursor(out, model, modes.origin, modes.top);
}

void cursor(std::string& out, const screen::Screen& model, bool origin, std::uint16_t top) {
  if (origin) {
    out += "\x1b[?6h\x1b[";
    number(out, static_cast<unsigned>(std::max(0, model.cursor_row() - top) + 1));
    out += ';';
    number(out, model.cursor_col() + 1u);
    out += 'H';
  } else {
    out += "\x1b[?6l";
    model.cursor_state_formatted(out);
  }
}

}  // namespace qz::pty::persistent::history
