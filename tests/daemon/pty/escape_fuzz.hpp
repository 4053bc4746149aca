#pragma once
// Random terminal output from a seed: text (ASCII, accented, wide, combining, some invalid UTF-8), controls,
// cursor movement, erasing and editing, SGR with all colour forms, scroll regions, modes, saved cursors,
// tabs, character sets, strings and the alternate screen. Each token is one whole piece of output; a
// stream is the tokens joined.
//
// `replay_safe` leaves out what the history's mode records do not follow by design (the 1048 cursor
// save, the 1047 screen, a saved cursor on the alternate screen) and keeps scroll regions apart from
// screen switches: a stream either switches to the alternate screen and sets regions only there,
// resetting them before it leaves, or stays on the primary screen.

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qz::testing {

class EscapeFuzz {
 public:
  EscapeFuzz(std::uint32_t seed, int rows, int cols, bool replay_safe)
      : rng_(seed), rows_(rows), cols_(cols), safe_(replay_safe), alt_stream_(seed % 2 == 0) {}

  std::vector<std::string> tokens(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(token());
    if (alt_ && safe_) out.push_back(leave_alt());
    return out;
  }

  static std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  std::string csi(const std::string& body) { return "\x1b[" + body; }
  std::string n(int v) { return std::to_string(v); }

  // Combining marks follow a non-ASCII character: once G0 has been designated ASCII (ESC ( B), libvterm
  // reads ASCII apart from what follows it and loses a mark after a character in the last column.
  std::string text() {
    static const char* const kPieces[] = {"\xc3\xa9",         "\xe4\xb8\x80", "\xf0\x9f\x98\x80", "\xe2\x94\x80",
                                          "\xc3\xa0\xcc\x81", "\xe2\x9c\x85", "\xd7\x90"};
    std::string s;
    const int len = pick(1, chance(10) ? cols_ * 2 : 12);
    for (int i = 0; i < len; ++i) {
      const int k = pick(0, 9);
      if (k < 7) s += static_cast<char>(pick(0x21, 0x7E));
      else if (k < 8) s += ' ';
      else if (insert_) s += kPieces[0];  // libvterm inserts one column for a wide character in insert mode
      else s += kPieces[pick(0, 6)];
    }
    return s;
  }

  std::string rgb(char sep) { return n(pick(0, 255)) + sep + n(pick(0, 255)) + sep + n(pick(0, 255)); }

  std::string sgr() {
    std::string body;
    const int parts = pick(1, 3);  // at most 16 parameters: libvterm 0.1 writes past its array beyond that
    for (int i = 0; i < parts; ++i) {
      if (i > 0) body += ';';
      switch (pick(0, 11)) {
        case 0: body += "0"; break;
        case 1: body += n(std::vector<int>{1, 3, 4, 5, 7, 9}[pick(0, 5)]); break;
        case 2: body += n(std::vector<int>{21, 22, 23, 24, 25, 27, 29}[pick(0, 6)]); break;
        case 3: body += n(30 + pick(0, 7)); break;
        case 4: body += n(40 + pick(0, 7)); break;
        case 5: body += n(90 + pick(0, 7)); break;
        case 6: body += n(100 + pick(0, 7)); break;
        case 7: body += std::string(chance(50) ? "38" : "48") + ";5;" + n(pick(0, 255)); break;
        case 8: body += std::string(chance(50) ? "38" : "48") + ";2;" + rgb(';'); break;
        // The colon form without a colour space: libvterm 0.1 reads 38:2::R:G:B as 38:2:R:G:B.
        case 9: body += std::string(chance(50) ? "38" : "48") + ":2:" + rgb(':'); break;
        case 10: body += chance(50) ? "39" : "49"; break;
        default: body += std::string(chance(50) ? "38" : "48") + ":5:" + n(pick(0, 255)); break;
      }
    }
    return csi(body + "m");
  }

  // A restore comes only after a save: libvterm's saved pen starts out as black on black, xterm's as the
  // default pen.
  std::string save(const std::string& seq) {
    saved_ = true;
    return seq;
  }
  std::string restore(const std::string& seq, const std::string& instead) { return saved_ ? seq : save(instead); }

  std::string leave_alt() {
    alt_ = false;
    return csi("r") + csi("?1049l");
  }

  std::string token() {
    const int k = pick(0, 99);
    if (k < 30) return text();
    if (k < 38) {
      static const char* const kControls[] = {"\r",
                                              "\n",
                                              "\r\n",
                                              "\b",
                                              "\t",
                                              "\r\n\n",
                                              "\x1b"
                                              "D",
                                              "\x1b"
                                              "E"};
      return kControls[pick(0, 7)];
    }
    if (k < 48) return sgr();
    if (k < 56) {
      switch (pick(0, 9)) {
        case 0: return csi(n(pick(0, rows_ + 2)) + ";" + n(pick(0, cols_ + 2)) + "H");
        case 1: return csi(n(pick(1, rows_)) + "A");
        case 2: return csi(n(pick(1, rows_)) + "B");
        case 3: return csi(n(pick(1, cols_)) + "C");
        case 4: return csi(n(pick(1, cols_)) + "D");
        case 5: return csi(n(pick(1, cols_ + 2)) + "G");
        case 6: return csi(n(pick(1, rows_ + 2)) + "d");
        case 7: return csi(n(pick(1, 3)) + (chance(50) ? "E" : "F"));
        case 8: return csi("H");
        default: return csi(n(pick(1, rows_)) + ";" + n(cols_) + "H");
      }
    }
    if (k < 66) {
      switch (pick(0, 10)) {
        case 0: return csi(n(pick(0, 2)) + "J");
        case 1: return csi(n(pick(0, 2)) + "K");
        case 2: return csi(n(pick(1, 6)) + "X");
        case 3: return csi(n(pick(1, 6)) + "@");
        case 4: return csi(n(pick(1, 6)) + "P");
        case 5: return csi(n(pick(1, 3)) + "L");
        case 6: return csi(n(pick(1, 3)) + "M");
        case 7: return csi("S");
        case 8: return csi(n(pick(1, 2)) + "T");
        case 9: return "\x1bM";
        default: return csi("K");
      }
    }
    if (k < 70) {
      if (safe_ && alt_stream_ != alt_) return text();
      // Only valid regions: libvterm resets the region on an invalid one, xterm ignores it.
      const int top = pick(1, rows_ - 1), bottom = pick(top + 1, rows_ + 2);
      return chance(20) ? csi("r") : csi(n(top) + ";" + n(bottom) + "r");
    }
    if (k < 78) {
      static const char* const kModes[] = {"?6",    "?7",    "4",     "?25",   "?1",    "?2004", "?1004", "?1000",
                                           "?1002", "?1003", "?1006", "?1015", "?1005", "?6;7",  "?5"};
      const int m = pick(0, static_cast<int>(std::size(kModes)) - 1);
      const bool on = chance(50);
      if (m == 2) insert_ = on;
      return csi(std::string(kModes[m]) + (on ? "h" : "l"));
    }
    if (k < 82) {
      if (safe_ && alt_) return chance(50) ? "\x1b=" : "\x1b>";
      // Not CSI s / CSI u: libvterm takes CSI s for DECSLRM.
      return chance(50) ? save("\x1b"
                               "7")
                        : restore("\x1b"
                                  "8",
                                  "\x1b"
                                  "7");
    }
    if (k < 86) {
      if (safe_) {
        if (!alt_stream_) return text();
        if (alt_) return leave_alt();
        alt_ = true;
        return save(csi("?1049h"));
      }
      // Not 47, which libvterm 0.1 lacks.
      static const char* const kAlt[] = {"?1049h", "?1049l", "?1047h", "?1047l", "?1048h", "?1048l"};
      const std::string seq = csi(kAlt[pick(0, 5)]);
      if (seq == csi("?1049h") || seq == csi("?1048h")) return save(seq);
      if (seq == csi("?1049l")) return restore(seq, csi("?1049h"));
      if (seq == csi("?1048l")) return restore(seq, csi("?1048h"));
      return seq;
    }
    if (k < 90) {
      switch (pick(0, 4)) {
        case 0: return "\x1bH";
        case 1: return csi(chance(50) ? "g" : "3g");
        case 2: return csi(n(pick(1, 3)) + "I");
        case 3: return csi(n(pick(1, 3)) + "Z");
        default: return "\t";
      }
    }
    if (k < 93) {
      switch (pick(0, 3)) {
        case 0: return "\x1b(0lqqk\x1b(B";
        case 1: return "\x1b)0\x0exqx\x0f";
        case 2: return "\x1b]0;title\x07";
        default: return "\x1bP1$r0m\x1b\\";
      }
    }
    if (k < 96) {
      // Invalid UTF-8 that terminals agree on: a cut character, a stray continuation byte, 0xFF.
      static const char* const kBad[] = {"\xe4\xb8"
                                         "a",
                                         "\x80", "\xff",
                                         "\xf0\x9f"
                                         "b",
                                         "\xc3"
                                         "\xe4\xb8\x80"};
      return kBad[pick(0, insert_ ? 3 : 4)];
    }
    if (k < 98) return sgr();
    // Not REP (CSI b), which libvterm 0.1 lacks.
    alt_ = false;
    saved_ = false;
    insert_ = false;
    return "\x1b"
           "c";
  }

  std::mt19937 rng_;
  int rows_, cols_;
  bool safe_;
  bool alt_stream_;
  bool alt_ = false;
  bool saved_ = false;
  bool insert_ = false;
};

}  // namespace qz::testing
