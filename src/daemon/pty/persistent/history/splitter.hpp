#pragma once
// Splits terminal output into units that a screen model takes whole: one character, one escape or control
// sequence, one string sequence, or one other byte. A byte that cannot continue a unit still belongs to
// it and completes it.

#include <cstdint>

namespace qz::pty::persistent::history {

enum class SplitterState : std::uint8_t { Ground, Escape, ControlSequence, String, StringEscape, Character };

// Advances over the byte just appended to the unit; true when it completes the unit (the caller then sets
// the state back to Ground). `utf8_left` counts the continuation bytes a character still expects.
inline bool advance(SplitterState& s, std::uint8_t& utf8_left, unsigned char b) {
  switch (s) {
    case SplitterState::Ground:
      if (b == 0x1B) {
        s = SplitterState::Escape;
      } else if (b >= 0xC2 && b <= 0xDF) {
        s = SplitterState::Character;
        utf8_left = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        s = SplitterState::Character;
        utf8_left = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        s = SplitterState::Character;
        utf8_left = 3;
      } else {
        return true;
      }
      return false;
    case SplitterState::Escape:
      if (b == 0x50 || b == 0x58 || b == 0x5D || b == 0x5E || b == 0x5F) {
        s = SplitterState::String;
      } else if (b == 0x5B) {
        s = SplitterState::ControlSequence;
      } else if (b < 0x20 || b > 0x2F) {
        return true;
      }
      return false;
    case SplitterState::ControlSequence:
      if (b >= 0x40 && b <= 0x7E) return true;
      if (b == 0x1B) s = SplitterState::Escape;
      return false;
    case SplitterState::String:
      if (b == 0x07) return true;
      if (b == 0x1B) s = SplitterState::StringEscape;
      return false;
    case SplitterState::StringEscape:
      if (b == 0x5C) return true;
      s = SplitterState::String;
      return false;
    case SplitterState::Character:
      if (b >= 0x80 && b <= 0xBF && utf8_left >= 2) {
        --utf8_left;
        return false;
      }
      return true;
  }
  return true;
}

}  // namespace qz::pty::persistent::history
