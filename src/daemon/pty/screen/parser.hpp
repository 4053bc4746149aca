#pragma once
// The byte-level state machine of terminal output (after the DEC VT500 model, UTF-8 only: no 8-bit C1
// controls). One table maps (state, byte) to an action and the next state; the screen carries out the
// actions. String sequences (OSC, DCS, SOS, PM, APC) are read to their end and dropped: nothing a replay
// draws depends on them.

#include <array>
#include <cstdint>

namespace qz::pty::screen {

enum class State : std::uint8_t {
  Ground,
  Escape,
  EscInter,
  CsiEntry,
  CsiParam,
  CsiInter,
  CsiIgnore,
  String,     // ends at BEL or ESC backslash
  StringEsc,  // ESC seen inside a string: backslash ends it, anything else starts a new escape
};
inline constexpr int kStates = 9;

enum class Action : std::uint8_t {
  None,
  Print,    // printable ASCII
  Utf8,     // a byte of a multi-byte character
  Execute,  // C0 control
  Clear,    // a new escape or control sequence begins
  Collect,  // intermediate byte or private marker
  Param,    // digit, ';' or ':'
  EscDispatch,
  CsiDispatch,
  Abort,         // CAN, SUB: the sequence is dropped
  StringEscape,  // ESC in a string not followed by backslash: start that escape instead
};

struct Transition {
  Action action;
  State next;
};

// The parameters of one control sequence. Values saturate at 65535; colons join sub-parameters to the
// parameter before them (as in 38:2::R:G:B).
struct Params {
  static constexpr int kMax = 32;
  std::array<std::uint16_t, kMax> value{};
  std::uint32_t given = 0;   // bit i: parameter i had digits
  std::uint32_t joined = 0;  // bit i: parameter i is a sub-parameter of the one before
  std::uint8_t count = 0;
  bool overflow = false;

  void clear() {
    count = 0;
    given = joined = 0;
    overflow = false;
  }
  void digit(int d) {
    if (count == 0) start(false);
    if (overflow) return;
    const unsigned n = value[count - 1] * 10u + static_cast<unsigned>(d);
    value[count - 1] = static_cast<std::uint16_t>(n > 65535 ? 65535 : n);
    given |= 1u << (count - 1);
  }
  void separator(bool colon) {
    if (count == 0) start(false);
    start(colon);
  }
  // Parameter i, or `def` when it is missing or zero (as most sequences count).
  std::uint16_t count_or(int i, std::uint16_t def) const { return i < count && value[i] != 0 ? value[i] : def; }
  std::uint16_t get(int i, std::uint16_t def) const { return i < count && (given >> i & 1) ? value[i] : def; }
  bool sub(int i) const { return i < count && (joined >> i & 1); }

 private:
  void start(bool colon) {
    if (count >= kMax) {
      overflow = true;  // later parameters are dropped
      return;
    }
    value[count] = 0;
    if (colon) joined |= 1u << count;
    ++count;
  }
};

namespace detail {

constexpr std::array<std::array<Transition, 256>, kStates> build_table() {
  std::array<std::array<Transition, 256>, kStates> t{};
  auto set = [&t](State s, int from, int to, Action a, State next) {
    for (int b = from; b <= to; ++b) t[static_cast<int>(s)][b] = Transition{a, next};
  };
  const State all[] = {State::Ground,   State::Escape,    State::EscInter, State::CsiEntry, State::CsiParam,
                       State::CsiInter, State::CsiIgnore, State::String,   State::StringEsc};
  for (State s : all) set(s, 0, 255, Action::None, s);

  // Controls act at once inside escape and control sequences too.
  for (State s : {State::Ground, State::Escape, State::EscInter, State::CsiEntry, State::CsiParam, State::CsiInter,
                  State::CsiIgnore}) {
    set(s, 0x00, 0x1F, Action::Execute, s);
    set(s, 0x18, 0x18, Action::Abort, State::Ground);
    set(s, 0x1A, 0x1A, Action::Abort, State::Ground);
    set(s, 0x1B, 0x1B, Action::Clear, State::Escape);
  }

  set(State::Ground, 0x20, 0x7E, Action::Print, State::Ground);
  set(State::Ground, 0x80, 0xFF, Action::Utf8, State::Ground);

  set(State::Escape, 0x20, 0x2F, Action::Collect, State::EscInter);
  set(State::Escape, 0x30, 0x7E, Action::EscDispatch, State::Ground);
  set(State::Escape, '[', '[', Action::Clear, State::CsiEntry);
  for (int b : {']', 'P', 'X', '^', '_'}) set(State::Escape, b, b, Action::None, State::String);
  set(State::Escape, 0x80, 0xFF, Action::None, State::Ground);

  set(State::EscInter, 0x20, 0x2F, Action::Collect, State::EscInter);
  set(State::EscInter, 0x30, 0x7E, Action::EscDispatch, State::Ground);
  set(State::EscInter, 0x80, 0xFF, Action::None, State::Ground);

  set(State::CsiEntry, 0x20, 0x2F, Action::Collect, State::CsiInter);
  set(State::CsiEntry, 0x30, 0x3B, Action::Param, State::CsiParam);
  set(State::CsiEntry, 0x3C, 0x3F, Action::Collect, State::CsiParam);
  set(State::CsiEntry, 0x40, 0x7E, Action::CsiDispatch, State::Ground);
  set(State::CsiEntry, 0x80, 0xFF, Action::None, State::CsiIgnore);

  set(State::CsiParam, 0x20, 0x2F, Action::Collect, State::CsiInter);
  set(State::CsiParam, 0x30, 0x3B, Action::Param, State::CsiParam);
  set(State::CsiParam, 0x3C, 0x3F, Action::None, State::CsiIgnore);
  set(State::CsiParam, 0x40, 0x7E, Action::CsiDispatch, State::Ground);
  set(State::CsiParam, 0x80, 0xFF, Action::None, State::CsiIgnore);

  set(State::CsiInter, 0x20, 0x2F, Action::Collect, State::CsiInter);
  set(State::CsiInter, 0x30, 0x3F, Action::None, State::CsiIgnore);
  set(State::CsiInter, 0x40, 0x7E, Action::CsiDispatch, State::Ground);
  set(State::CsiInter, 0x80, 0xFF, Action::None, State::CsiIgnore);

  set(State::CsiIgnore, 0x40, 0x7E, Action::None, State::Ground);

  set(State::String, 0x07, 0x07, Action::None, State::Ground);
  set(State::String, 0x18, 0x18, Action::None, State::Ground);
  set(State::String, 0x1A, 0x1A, Action::None, State::Ground);
  set(State::String, 0x1B, 0x1B, Action::None, State::StringEsc);
  set(State::StringEsc, 0x00, 0xFF, Action::StringEscape, State::Escape);
  set(State::StringEsc, '\\', '\\', Action::None, State::Ground);
  return t;
}

inline constexpr auto kTable = build_table();

}  // namespace detail

inline Transition transition(State s, unsigned char byte) { return detail::kTable[static_cast<int>(s)][byte]; }

}  // namespace qz::pty::screen
