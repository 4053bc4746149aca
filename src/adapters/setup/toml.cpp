/*
 * Turns TOML text into a tree of items plus the byte spans of its headers and key-value lines, and
 * writes keys and values back out as TOML. `parse` checks the encoding and hands the text to a
 * `Parser`, which walks it once with the cursor `p_`: a header selects the table `current_`, and
 * the key-value lines after it fill that table through `insert`. Errors are thrown with the
 * cursor's position, which `parse` turns into a line and column, so code that finds a conflict
 * late moves `p_` back before failing. The writers at the end need no parser state.
 */
#include "adapters/setup/toml.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "support/text.hpp"

namespace qz::adapters::setup::toml {

// The index is used only when its size matches `members`. If entries were pushed into `members`
// directly, or `add` was given a key twice, the sizes differ and the scan returns the first match.
// The pointer is good until the next `add` to this same item.
Item* Item::find(std::string_view key) {
  if (!index.empty() && index.size() == members.size()) {
    auto it = index.find(std::string(key));
    return it == index.end() ? nullptr : &members[it->second].second;
  }
  // Built member by member elsewhere (small entries): no index.
  for (auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// The index entry is made before the push, while `members.size()` is still the new member's
// position and `key` has not been moved from. Positions, unlike pointers, survive growth of the
// vector and moves of the item; the returned reference does not survive another `add` here.
// Duplicates are not refused, so the parser looks a key up first.
Item& Item::add(std::string key, Item value) {
  index.emplace(key, members.size());
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

// The lookup writes nothing to the item, which is what lets the const overload borrow it through
// the cast.
const Item* Item::find(std::string_view key) const { return const_cast<Item*>(this)->find(key); }

namespace {

using Kind = Item::Kind;

Item make(Kind k, bool implicit = false, bool dotted = false, bool header = false) {
  Item i;
  i.kind = k;
  i.implicit = implicit;
  i.dotted = dotted;
  i.header = header;
  return i;
}

// Reading and freeing the tree recurse once per level: deeper text is refused instead of overflowing the stack.
constexpr std::size_t kMaxDepth = 128;

// Thrown by `Parser::fail` and caught in `parse`. `pos` is a byte offset into the whole text, a
// byte-order mark included.
struct Failure {
  std::size_t pos;
  std::string message;
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Good for one text and one `run`, which moves the document out. `t_` is only a view, so the text
// must outlive the parser; the document itself holds copied strings and offsets.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {
    if (t_.substr(0, bom.size()) == bom) p_ = bom.size();
  }

  // Until the first header, `current_` is the root and `table_path_` is empty, so top-level keys
  // land in the root.
  Document run() {
    current_ = &doc_.root;
    doc_.root.kind = Kind::table;
    while (true) {
      skip_blank_lines();
      if (eof()) break;
      // Headers may be indented like any other line.
      std::size_t at = p_;
      skip_ws();
      if (peek() == '[') {
        header();
      } else {
        p_ = at;
        key_value_line();
      }
    }
    if (!doc_.headers.empty()) doc_.headers.back().end = t_.size();
    return std::move(doc_);
  }

 private:
  [[noreturn]] void fail(std::string msg) { throw Failure{p_, std::move(msg)}; }
  // While it lives, what is read sits `depth` levels below the root; the level before comes back after.
  struct Level {
    std::size_t& depth;
    const std::size_t outer;
    ~Level() { depth = outer; }
  };
  // The limit is checked before `depth_` changes. The result must be kept in a named variable: a
  // dropped temporary would restore the old level at once. Under `[a.b]`, the value of `c.d = [1]`
  // is read at level 2 + 2 = 4 and the array's elements at level 5.
  [[nodiscard]] Level nest(std::size_t depth) {
    if (depth > kMaxDepth) fail("nested more than 128 levels deep");
    return Level{depth_, std::exchange(depth_, depth)};
  }
  bool eof() const { return p_ >= t_.size(); }
  // Gives NUL past the end, so single-character tests need no bounds check. A NUL can also occur
  // in the text itself, so loops that consume input test `eof` as well.
  char peek(std::size_t ahead = 0) const { return p_ + ahead < t_.size() ? t_[p_ + ahead] : '\0'; }
  bool starts(std::string_view s) const { return t_.substr(p_, s.size()) == s; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++p_;
  }
  // Stops on the line feed without taking it. With a CRLF ending the carriage return is passed
  // over here, and `newline` then takes the lone line feed.
  void skip_comment() {
    if (peek() != '#') return;
    while (!eof() && peek() != '\n') {
      auto c = static_cast<unsigned char>(peek());
      // A carriage return only as part of the line end.
      if ((c < 0x20 && c != '\t' && !(c == '\r' && peek(1) == '\n')) || c == 0x7f)
        fail("control character in a comment");
      ++p_;
    }
  }
  // Consumes a line end; false at the end of the text.
  bool newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }
  // The end of the text also counts, so a last line without a line feed is accepted.
  void end_of_line() {
    skip_ws();
    skip_comment();
    if (eof()) return;
    if (!newline()) fail("expected the end of the line");
  }
  void skip_blank_lines() {
    while (!eof()) {
      std::size_t save = p_;
      skip_ws();
      skip_comment();
      if (eof()) return;
      if (!newline()) {
        // The line holds something: go back to its start, so that its indent is still ahead of the
        // caller.
        p_ = save;
        return;
      }
    }
  }
  // Blank space, line ends and comments inside arrays.
  void skip_array_space() {
    while (!eof()) {
      skip_ws();
      skip_comment();
      if (!newline()) return;
    }
  }

  // Reads a possibly dotted key and the blanks after it, so callers can test the next character
  // for `=` or `]` directly. Dots inside quotes do not split: `"a.b".c` has two parts, `a.b` and
  // `c`. The cap on parts bounds the chain of tables one key can create.
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    while (true) {
      skip_ws();
      parts.push_back(simple_key());
      if (parts.size() > kMaxDepth) fail("a key of more than 128 parts");
      skip_ws();
      if (peek() != '.') return parts;
      ++p_;
    }
  }
  std::string simple_key() {
    if (peek() == '"') {
      // Checked first, because `basic_string` would read the first two quotes as an empty key and
      // stop at the third.
      if (starts("\"\"\"")) fail("a key cannot be a multi-line string");
      return basic_string();
    }
    if (peek() == '\'') {
      if (starts("'''")) fail("a key cannot be a multi-line string");
      return literal_string();
    }
    std::size_t b = p_;
    while (!eof() && is_bare(peek())) ++p_;
    if (b == p_) fail("expected a key");
    return std::string(t_.substr(b, p_ - b));
  }

  // Reads the whole line first, then walks the path from the root, creating missing parents as
  // implicit tables, and leaves `current_` on the table that the following lines fill. That
  // pointer holds because until the next header only the table's own contents grow.
  void header() {
    std::size_t line_begin = p_;
    while (line_begin > 0 && (t_[line_begin - 1] == ' ' || t_[line_begin - 1] == '\t')) --line_begin;
    bool array = starts("[[");
    p_ += array ? 2 : 1;
    const std::size_t path_at = p_;
    auto path = key();
    skip_ws();
    if (array ? !starts("]]") : peek() != ']') fail("expected the end of the table header");
    p_ += array ? 2 : 1;
    end_of_line();
    // Conflicts found below belong to the header's line, not to where reading stopped.
    const std::size_t after = p_;
    p_ = path_at;
    // The previous body stops where this line starts, indent included. The new header
    // provisionally runs to the end of the text.
    if (!doc_.headers.empty()) doc_.headers.back().end = line_begin;
    doc_.headers.push_back(Header{path, array, line_begin, t_.size()});
    table_path_ = path;
    // A path of 128 parts passes here, but a key line below it would need level 129 and is refused
    // by `nest`.
    depth_ = path.size();

    Item* t = &doc_.root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Item* next = t->find(path[i]);
      if (next == nullptr) {
        next = &t->add(path[i], make(Kind::table, true, false, false));
      } else if (next->kind == Kind::array_of_tables) {
        // A path through an array of tables means its latest element: after two `[[a]]` headers,
        // `[a.b]` goes into the second. `elems` is not empty here, since the array gets its first
        // table in the same call that creates it.
        next = &next->elems.back();
      } else if (next->kind != Kind::table) {
        fail("key `" + path[i] + "` is not a table");
      }
      t = next;
    }
    const std::string& last = path.back();
    Item* found = t->find(last);
    if (array) {
      if (found == nullptr) {
        found = &t->add(last, make(Kind::array_of_tables));
      } else if (found->kind != Kind::array_of_tables) {
        fail("key `" + last + "` is already defined and is not an array of tables");
      }
      found->elems.push_back(make(Kind::table, false, false, true));
      current_ = &found->elems.back();
      p_ = after;
      return;
    }
    if (found == nullptr) {
      found = &t->add(last, make(Kind::table, false, false, true));
    } else if (found->kind != Kind::table || found->header || found->dotted) {
      fail("table `" + last + "` is defined twice");
    } else {
      // Clearing this also closes the table to dotted keys from outside: after `[a.b.c]` and
      // `[a.b]`, the line `b.x = 1` under `[a]` is refused by `insert`.
      found->implicit = false;
      found->header = true;
    }
    current_ = found;
    p_ = after;
  }

  // Records the spans while reading, then stores the value in the tree. `line_begin` is moved back
  // over the indent, so the line's span covers it, while `key_begin` stays on the key. The
  // backward scan stops at a byte-order mark, which keeps the mark out of the span.
  void key_value_line() {
    KeyValue kv;
    kv.table = table_path_;
    skip_ws();
    kv.line_begin = p_;
    while (kv.line_begin > 0 && (t_[kv.line_begin - 1] == ' ' || t_[kv.line_begin - 1] == '\t')) --kv.line_begin;
    kv.key_begin = p_;
    kv.key = key();
    if (peek() != '=') fail("expected `=` after a key");
    ++p_;
    skip_ws();
    kv.value_begin = p_;
    Item v;
    {
      auto level = nest(depth_ + kv.key.size());
      if (peek() == '{') {
        kv.inline_table = true;
        kv.open_brace = p_;
        v = inline_table(&kv.members);
        // The cursor is already one past the closing brace.
        kv.close_brace = p_ - 1;
      } else {
        v = value();
      }
    }
    kv.value_end = p_;
    end_of_line();
    kv.line_end = p_;
    // Must come before `kv` is moved into the document, as it still reads `kv.key`.
    insert(*current_, kv.key, std::move(v), kv.key_begin);
    doc_.key_values.push_back(std::move(kv));
  }

  // Walks or creates the tables for all parts but the last, then adds the value under the last
  // one. `a.b.c = 1` makes `a` and `b` dotted tables and puts `c` in `b`. `at` is where the key
  // starts, so a conflict is reported there and not after the value.
  void insert(Item& table, const std::vector<std::string>& key, Item v, std::size_t at) {
    Item* t = &table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      Item* next = t->find(key[i]);
      if (next == nullptr) {
        next = &t->add(key[i], make(Kind::table, false, true, false));
      } else if (next->kind != Kind::table || !(next->dotted || next->implicit)) {
        p_ = at;
        fail("key `" + key[i] + "` cannot be extended with dotted keys");
      } else {
        // A table so far only named as a parent now has keys of its own: no header may define it later.
        next->dotted = true;
      }
      t = next;
    }
    if (t->find(key.back()) != nullptr) {
      p_ = at;
      fail("duplicate key `" + key.back() + "`");
    }
    t->add(key.back(), std::move(v));
  }

  // Starts on the opening brace and ends just past the closing one. `spans` is given only for the
  // value of a key-value line; nested tables pass null and record no positions. Only blanks are
  // skipped between members, so a line end there is an error, and so is a trailing comma, because
  // a key must follow it.
  Item inline_table(std::vector<InlineMember>* spans) {
    ++p_;  // {
    Item t = make(Kind::inline_table);
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return t;
    }
    while (true) {
      skip_ws();
      InlineMember m;
      m.begin = p_;
      m.key = key();
      if (peek() != '=') fail("expected `=` after a key");
      ++p_;
      skip_ws();
      Item v = [&] {
        auto level = nest(depth_ + m.key.size());
        return value();
      }();
      m.end = p_;
      // Members of an inline table build sub-tables the same way dotted keys do.
      insert(t, m.key, std::move(v), m.begin);
      if (spans) spans->push_back(std::move(m));
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        seal(t);
        return t;
      }
      fail("expected `,` or `}` in an inline table");
    }
  }
  // While an inline table is being read, `{ a.b = 1, a.c = 2 }` needs `a` to stay an open table so
  // that the second member can join it. Once the brace closes, such tables become inline too.
  // Nested inline tables were sealed when their own brace closed, so the recursion need not enter
  // them.
  static void seal(Item& t) {
    for (auto& [k, v] : t.members)
      if (v.kind == Kind::table) {
        v.kind = Kind::inline_table;
        v.dotted = false;
        seal(v);
      }
  }

  // Chooses the reader by the first character. The words count only when no bare-key character
  // follows: `true1` falls through to `number_or_date` and is refused there.
  Item value() {
    char c = peek();
    if (c == '"') {
      Item s = make(Kind::string);
      s.str = starts("\"\"\"") ? ml_basic_string() : basic_string();
      return s;
    }
    if (c == '\'') {
      Item s = make(Kind::string);
      s.str = starts("'''") ? ml_literal_string() : literal_string();
      return s;
    }
    if (c == '[') return array();
    if (c == '{') return inline_table(nullptr);
    if (starts("true") && !is_bare(peek(4))) {
      p_ += 4;
      Item b = make(Kind::boolean);
      b.boolean = true;
      return b;
    }
    if (starts("false") && !is_bare(peek(5))) {
      p_ += 5;
      return make(Kind::boolean);
    }
    return number_or_date();
  }

  // Line ends and comments may stand between elements, and a trailing comma is accepted because
  // the closing bracket is tested again after it. `[,]` fails, as a value must come before a
  // comma.
  Item array() {
    ++p_;  // [
    Item a = make(Kind::array);
    auto level = nest(depth_ + 1);
    while (true) {
      skip_array_space();
      if (peek() == ']') {
        ++p_;
        return a;
      }
      a.elems.push_back(value());
      skip_array_space();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return a;
      }
      fail("expected `,` or `]` in an array");
    }
  }

  // Takes the longest run of characters that could belong to a number or date, then checks it as a
  // whole. Only the kind is returned; the number or date itself is not stored in the item.
  Item number_or_date() {
    std::size_t b = p_;
    auto token_char = [](char ch) { return is_bare(ch) || ch == ':' || ch == '.' || ch == '+'; };
    while (!eof() && token_char(peek())) ++p_;
    std::string_view tok = t_.substr(b, p_ - b);
    // A date followed by a blank and a time is one value.
    if (tok.size() == 10 && tok[4] == '-' && peek() == ' ' && peek(1) >= '0' && peek(1) <= '9') {
      ++p_;
      while (!eof() && token_char(peek())) ++p_;
      tok = t_.substr(b, p_ - b);
    }
    if (tok.empty()) fail("expected a value");
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    // The digit test at index 3 keeps floats out: `1.5e-3` also has `-` at index 4, but an `e`
    // before it.
    bool is_date = (tok.size() >= 5 && digit(tok[0]) && digit(tok[3]) && tok[4] == '-') ||
                   (tok.size() >= 3 && digit(tok[0]) && digit(tok[1]) && tok[2] == ':');
    if (is_date) {
      if (!valid_datetime(tok)) {
        p_ = b;
        fail("invalid date or time");
      }
      return make(Kind::datetime);
    }
    std::string_view s = tok;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s == "inf" || s == "nan") return make(Kind::floating);
    // A prefix without digits, such as `0x`, is too short for this branch and fails below, where
    // `x` is left over after the zero. Prefixed numbers take no sign.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
      if (tok[0] == '+' || tok[0] == '-') fail("invalid number");
      auto ok = [&](char ch) {
        if (s[1] == 'x') return digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
        if (s[1] == 'o') return ch >= '0' && ch <= '7';
        return ch == '0' || ch == '1';
      };
      if (!digits_with_underscores(s.substr(2), ok)) fail("invalid number");
      return make(Kind::integer);
    }
    // Decimal integer or float: int [. digits] [e [+-] digits].
    std::size_t i = 0;
    // Reads one group of digits from `i` on. The whole part may not have a leading zero (`0`
    // passes, `01` does not), while fractions and exponents may, as in `1.05` or `1e06`. An empty
    // group fails, which rules out `1.` and a lone sign.
    auto run = [&](bool allow_leading_zero) {
      std::size_t st = i;
      while (i < s.size() && (digit(s[i]) || s[i] == '_')) ++i;
      std::string_view d = s.substr(st, i - st);
      if (!digits_with_underscores(d, digit)) return false;
      if (!allow_leading_zero && d.size() > 1 && d[0] == '0') return false;
      return true;
    };
    if (!run(false)) fail("invalid number");
    bool is_float = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      is_float = true;
      if (!run(true)) fail("invalid number");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      is_float = true;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!run(true)) fail("invalid number");
    }
    if (i != s.size()) fail("invalid value");
    return make(is_float ? Kind::floating : Kind::integer);
  }
  // An offset or local date-time, a local date or a local time, with every field in its range.
  static bool valid_datetime(std::string_view t) {
    std::size_t i = 0;
    // Reads exactly `n` digits and gives -1 when they are missing or out of range. `i` never
    // passes the end, so the subtraction cannot wrap.
    auto num = [&](std::size_t n, int lo, int hi) {
      if (t.size() - i < n) return -1;
      int v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        char ch = t[i + k];
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
      }
      i += n;
      return v >= lo && v <= hi ? v : -1;
    };
    auto sep = [&](char ch) {
      if (i >= t.size() || t[i] != ch) return false;
      ++i;
      return true;
    };
    auto time = [&] {
      // Seconds are required and go up to 60 to admit a leap second.
      if (num(2, 0, 23) < 0 || !sep(':') || num(2, 0, 59) < 0 || !sep(':') || num(2, 0, 60) < 0) return false;
      if (sep('.')) {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == from) return false;
      }
      return true;
    };
    if (t.size() >= 3 && t[2] == ':') return time() && i == t.size();
    int year = num(4, 0, 9999);
    if (year < 0 || !sep('-')) return false;
    int month = num(2, 1, 12);
    if (month < 0 || !sep('-')) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month was checked above, so the table index is in range. February gets 28 + 1 = 29 days
    // in 2024 and in 2000, but 28 in 1900.
    if (num(2, 1, days[month - 1] + (month == 2 && leap ? 1 : 0)) < 0) return false;
    if (i == t.size()) return true;
    if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return false;
    ++i;
    if (!time()) return false;
    if (i == t.size()) return true;
    if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
    if (t[i] != '+' && t[i] != '-') return false;
    ++i;
    return num(2, 0, 23) >= 0 && sep(':') && num(2, 0, 59) >= 0 && i == t.size();
  }
  // Underscores must sit between two digits: `1_000` passes, `_1`, `1_` and `1__0` do not. As the
  // last character is known not to be an underscore, reading `d[i + 1]` stays within the view.
  template <class F>
  static bool digits_with_underscores(std::string_view d, F ok) {
    if (d.empty() || d.front() == '_' || d.back() == '_') return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i] == '_') {
        if (d[i + 1] == '_') return false;
      } else if (!ok(d[i])) {
        return false;
      }
    }
    return true;
  }

  // Tests the byte at the cursor without consuming it. Tabs are allowed everywhere, line ends only
  // in multi-line strings, and a carriage return only as part of a CRLF. Bytes of multi-byte
  // characters pass, as `parse` has already checked the encoding.
  void check_char(bool multiline) {
    auto c = static_cast<unsigned char>(peek());
    bool line_end = c == '\n' || (c == '\r' && peek(1) == '\n');
    if ((c < 0x20 && c != '\t' && !(multiline && line_end)) || c == 0x7f) fail("control character in a string");
  }
  // Starts on the backslash, appends the decoded character to `out` and leaves the cursor after
  // the sequence.
  void escape(std::string& out) {
    ++p_;  // backslash
    char e = peek();
    ++p_;
    switch (e) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < n; ++i) {
          char h = peek();
          int d = (h >= '0' && h <= '9')   ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (d < 0) fail("invalid unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(d);
          ++p_;
        }
        // Surrogates are refused even as a pair, since each escape must name a complete code
        // point.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("invalid unicode escape");
        text::append_utf8(out, cp);
        return;
      }
      // Steps back so that the error points at the character after the backslash.
      default: --p_; fail("invalid escape in a string");
    }
  }
  std::string basic_string() {
    ++p_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n') fail("unterminated string");
      if (peek() == '"') {
        ++p_;
        return out;
      }
      if (peek() == '\\') {
        escape(out);
        continue;
      }
      check_char(false);
      out += peek();
      ++p_;
    }
  }
  // Has no escapes, so the content is copied straight from the text and a backslash stands for
  // itself.
  std::string literal_string() {
    ++p_;
    std::size_t b = p_;
    while (true) {
      if (eof() || peek() == '\n') fail("unterminated string");
      if (peek() == '\'') break;
      check_char(false);
      ++p_;
    }
    std::string out(t_.substr(b, p_ - b));
    ++p_;
    return out;
  }
  std::string ml_basic_string() {
    p_ += 3;
    newline();  // a line end right after the opening quotes is trimmed
    std::string out;
    while (true) {
      if (eof()) fail("unterminated string");
      if (starts("\"\"\"")) {
        // Up to two quotes may sit right before the closing ones.
        std::size_t extra = 0;
        while (extra < 2 && peek(3 + extra) == '"') ++extra;
        // Of five quotes in a row, the first two belong to the string and the last three close it:
        // `"""a"""""` reads as `a""`.
        out.append(extra, '"');
        p_ += 3 + extra;
        return out;
      }
      if (peek() == '\\') {
        std::size_t save = p_;
        ++p_;
        // Blanks between the backslash and the line end are tolerated, so they must be passed
        // before it is known which case this is.
        skip_ws();
        if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
          // A line-ending backslash swallows the line end and following white space.
          while (!eof() && (peek() == ' ' || peek() == '\t' || newline())) {
            if (peek() == ' ' || peek() == '\t') ++p_;
          }
          continue;
        }
        // Not a line continuation: go back to the backslash for an ordinary escape. One followed
        // by a blank then fails there.
        p_ = save;
        escape(out);
        continue;
      }
      check_char(true);
      out += peek();
      ++p_;
    }
  }
  std::string ml_literal_string() {
    p_ += 3;
    newline();
    std::string out;
    while (true) {
      if (eof()) fail("unterminated string");
      if (starts("'''")) {
        std::size_t extra = 0;
        while (extra < 2 && peek(3 + extra) == '\'') ++extra;
        out.append(extra, '\'');
        p_ += 3 + extra;
        return out;
      }
      check_char(true);
      out += peek();
      ++p_;
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
  Document doc_;
  Item* current_ = nullptr;
  std::vector<std::string> table_path_;
  std::size_t depth_ = 0;  // levels below the root of the table being filled
};

}  // namespace

// The encoding is checked up front because the parser copies string bytes one at a time without
// decoding them. Positions in the result are offsets into `text`, so the caller has to keep that
// same text to use them.
Result<Document> parse(std::string_view text) {
  if (!text::is_valid_utf8(text)) return Error(ErrorKind::parse, "the text is not valid UTF-8");
  try {
    return Parser(text).run();
  } catch (Failure& f) {
    std::size_t line = 1, col = 1;
    std::size_t from = text.substr(0, bom.size()) == bom ? bom.size() : 0;
    for (std::size_t i = from; i < f.pos && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Error(ErrorKind::parse, f.message + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }
}

// An empty key or one like `a.b` has to be quoted; written bare, the latter would be read back as
// two parts.
std::string key_text(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) bare = bare && is_bare(c);
  return bare ? std::string(key) : string_text(key);
}

std::string string_text(std::string_view raw) {
  std::string s = text::is_valid_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw);
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Recurses through arrays and tables and writes ordinary tables inline as well, since the result
// has to fit after an equals sign. A table with `command` "x" and `args` ["y"] gives `{ command =
// "x", args = ["y"] }`, in member order.
std::string value_text(const Item& v) {
  switch (v.kind) {
    case Kind::string: return string_text(v.str);
    case Kind::boolean: return v.boolean ? "true" : "false";
    case Kind::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.elems.size(); ++i) {
        if (i) out += ", ";
        out += value_text(v.elems[i]);
      }
      return out + "]";
    }
    case Kind::inline_table:
    case Kind::table: {
      if (v.members.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ", ";
        out += key_text(v.members[i].first) + " = " + value_text(v.members[i].second);
      }
      return out + " }";
    }
    default: return "\"\"";  // never built by the writers of this library
  }
}

}  // namespace qz::adapters::setup::toml
