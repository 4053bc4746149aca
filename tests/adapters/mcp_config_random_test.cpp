// Seeded random edits of agents' configuration files: small generators write valid TOML and JSON files in
// many layouts, each gets an entry set or removed, and Python's own readers check that the file after the
// edit reads as the file before it plus exactly that change.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "adapters/setup/setup.hpp"
#include "python_check.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::setup {
namespace {

using protocol::skills::McpServer;
using protocol::skills::McpTransport;

// A fixed seed makes the same build generate the same files on each run, so the case number in a
// failure is enough to meet that case again.
constexpr unsigned kSeed = 20;
constexpr int kCases = 300;

// The source of all randomness in these tests, directly or as a seed. Every draw advances one
// shared engine, so adding or removing a draw anywhere changes all the files generated after it.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since a range from 0 to -1 is not valid for the
  // distribution.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(25) holds for the 25 values 0 to 24.
  bool chance(int percent) { return pick(100) < percent; }
  // A braced list at the call makes a temporary array, and the result refers into it, so it must
  // be copied within the same expression, as the callers here do.
  template <class T, std::size_t N>
  const T& one(const T (&xs)[N]) {
    return xs[pick(static_cast<int>(N))];
  }

 private:
  std::mt19937 rng_;
};

McpServer random_server(Gen& g) {
  // Quotes, backslashes, a tab, non-ASCII letters and the empty string are here because each needs
  // care when it is written as a TOML or JSON string.
  static const char* texts[] = {"qz",        "npx", "a b", "quote\"d", "back\\slash", "\xC3\xA9t\xC3\xA9",
                                "tab\there", "",    "mcp"};
  McpServer s;
  if (g.chance(70)) {
    s.transport = McpTransport::stdio;
    s.command = g.one(texts);
    for (int i = g.pick(4); i > 0; --i) s.args.push_back(g.one(texts));
    // Names come from K0 to K4 only, so two draws may hit the same one; the later value then
    // replaces the earlier, and the map ends up with one entry.
    for (int i = g.pick(3); i > 0; --i) s.env[std::string("K") + std::to_string(g.pick(5))] = g.one(texts);
  } else {
    s.transport = McpTransport::http;
    s.url = "https://m.example/mcp";
    for (int i = g.pick(3); i > 0; --i) s.headers[std::string("H-") + std::to_string(g.pick(5))] = g.one(texts);
  }
  return s;
}

// --- TOML ---------------------------------------------------------------------------------------------

const char* const kNames[] = {"q", "a", "my server", "z-1", "x.y"};

// Writes the pieces of one TOML file. The line end and the key counter belong to the file, so each
// generated file needs its own object.
class TomlFile {
 public:
  explicit TomlFile(Gen& g) : g_(g), eol_(g.chance(25) ? "\r\n" : "\n") {}

  // The counter keeps keys distinct, which TOML requires within a table. A third of them are
  // quoted: one form holds a space, the other a dot that is part of the name and not a separator,
  // as in 'k1.lit'.
  std::string key() {
    std::string k = "k" + std::to_string(keys_++);
    switch (g_.pick(6)) {
      case 0: return "\"" + k + " q\"";
      case 1: return "'" + k + ".lit'";
      default: return k;
    }
  }
  std::string scalar() {
    static const char* ints[] = {
        "0", "42", "-17", "+99", "1_000", "0xdead_beef", "0o755", "0b1101", "9223372036854775807"};
    static const char* floats[] = {"3.14", "-0.01", "5e+22", "1e06", "-2E-2", "6.626e-34", "224_617.445_991",
                                   "inf",  "-nan",  "+inf",  "0.0"};
    static const char* dates[] = {"1979-05-27T07:32:00Z",
                                  "1979-05-27T00:32:00.999999-07:00",
                                  "1979-05-27 07:32:00",
                                  "1979-05-27",
                                  "07:32:00",
                                  "00:32:00.5",
                                  "2024-02-29",
                                  "1979-05-27t07:32:00z"};
    // Some of these look like a comment or a table header inside quotes. An edit that searches the
    // text without tracking strings would be misled by them.
    static const char* strings[] = {"\"a\\tb \\u00e9 \\U0001F600 \\\"q\\\"\"",
                                    "'C:\\path'",
                                    "\"\"",
                                    "\"# not a comment\"",
                                    "'[not.a.header]'",
                                    "\"\xE6\x97\xA5\xE6\x9C\xAC\""};
    switch (g_.pick(9)) {
      case 0: return g_.one(ints);
      case 1: return g_.one(floats);
      case 2: return g_.chance(50) ? "true" : "false";
      case 3: return g_.one(dates);
      // The inner lines read like a header and an assignment but are string content. They use the
      // file's own line end, so a CRLF file stays CRLF throughout.
      case 4: return "\"\"\"" + eol_ + "line one" + eol_ + "[x]" + eol_ + "line = two\"\"\"";
      case 5: return "'''" + eol_ + "lit # one" + eol_ + "'''";
      default: return g_.one(strings);
    }
  }
  // One value in eight is an array and one an inline table; the rest are scalars. Elements are
  // always scalars, so nesting stops at one level.
  std::string value() {
    switch (g_.pick(8)) {
      case 0: {
        std::string a = "[";
        bool multi = g_.chance(40);
        for (int i = g_.pick(4); i > 0; --i) {
          a += multi ? eol_ + "  " : " ";
          a += scalar() + ",";
          // Comments appear only in the multi-line layout, because on a single line one would
          // swallow the closing bracket. The comma after the last element is legal in a TOML
          // array.
          if (multi && g_.chance(30)) a += " # element";
        }
        return a + (multi ? eol_ + "]" : " ]");
      }
      // No comma follows the last pair, since TOML 1.0 forbids it in inline tables, unlike in
      // arrays. The second key is dotted and so creates a nested table.
      case 1: return "{ " + key() + " = " + scalar() + ", " + key() + ".sub = " + scalar() + " }";
      default: return scalar();
    }
  }
  std::string comment() { return g_.one({"# note", "#", "# [mcp_servers.q] in a comment", "# \xC3\xA9"}); }
  // Wraps text in optional layout: a comment line above, a blank line, an indent and a trailing
  // comment. It always finishes with the file's line end, so results can simply be joined.
  std::string line(const std::string& text) {
    std::string out;
    if (g_.chance(20)) out += comment() + eol_;
    if (g_.chance(15)) out += eol_;
    out += (g_.chance(10) ? "  " : "") + text;
    if (g_.chance(25)) out += "  " + comment();
    return out + eol_;
  }
  std::string key_values(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line(key() + " = " + value());
    return out;
  }
  // The members of a server entry, as lines under a header with the given key prefix.
  std::string entry_lines(const std::string& prefix, bool env_section = false) {
    // prefix is empty under a header of the entry's own, or a dotted path with its final dot, as
    // in "mcp_servers.q.", when the lines stand elsewhere.
    std::string out = line(prefix + "command = " + scalar_string());
    if (g_.chance(60)) out += line(prefix + "args = [" + scalar_string() + ", " + scalar_string() + "]");
    if (g_.chance(40)) out += line(prefix + "startup_timeout_sec = 20");
    // Left out when the caller adds a separate env header, because TOML does not allow the same
    // table to be defined by dotted keys and again by a header.
    if (!env_section && g_.chance(30)) out += line(prefix + "env.K = " + scalar_string());
    return out;
  }
  std::string entry_inline() {
    std::string out = "{ command = " + scalar_string();
    if (g_.chance(50)) out += ", args = []";
    if (g_.chance(40)) out += ", env = { K = " + scalar_string() + " }";
    return out + " }";
  }
  std::string scalar_string() { return g_.one({"\"c\"", "'lit'", "\"e\\u00e9\"", "\"\""}); }

  Gen& g_;
  // Chosen once per file, CRLF in a quarter of them. The test reads it to decide whether bare line
  // feeds in the result are an error.
  std::string eol_;
  int keys_ = 0;
};

// A generated file together with what the test must know about it. not_a_table means that
// mcp_servers is present but is a number, an array or an array of tables; names is then empty.
struct TomlCase {
  std::string text;
  std::vector<std::string> names;  // servers in the file
  bool not_a_table = false;
};

// Builds the file in the order TOML demands: byte order mark first, then the root's keys, then the
// blocks with headers. A root key written after a header would belong to that header's table.
TomlCase random_toml(Gen& g, TomlFile& f) {
  TomlCase c;
  std::string& t = c.text;
  if (g.chance(10)) t += std::string(toml::bom);
  if (g.chance(50)) t += f.comment() + f.eol_;
  t += f.key_values(g.pick(3));

  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  // Shuffles with an engine seeded from a Gen draw, so the order is random but still repeats with
  // the seed.
  std::shuffle(names.begin(), names.end(), std::mt19937(static_cast<unsigned>(g.pick(1000))));
  // Takes the next of the five shuffled names, so no server is defined twice. The forms below ask
  // for four at most, for instance two dotted ones and two with headers, which keeps the index in
  // range.
  auto next_name = [&] {
    c.names.push_back(names[c.names.size()]);
    return c.names.back();
  };
  // How the root holds the servers: not at all, an inline table, dotted keys, or something else.
  const int root_form = g.pick(8);
  if (root_form == 0) {
    std::string members;
    for (int i = g.pick(3); i > 0; --i) {
      if (!members.empty()) members += ", ";
      // key_text is needed because names such as "my server" and "x.y" are not single bare keys;
      // unquoted, x.y would be read as a y inside x.
      members += toml::key_text(next_name()) + " = " + f.entry_inline();
    }
    t += f.line("mcp_servers = {" + (members.empty() ? "" : " " + members + " ") + "}");
  } else if (root_form == 1) {
    for (int i = 1 + g.pick(2); i > 0; --i) t += f.entry_lines("mcp_servers." + toml::key_text(next_name()) + ".");
  } else if (root_form == 2) {
    c.not_a_table = true;
    t += f.line(g.chance(50) ? "mcp_servers = 3" : "mcp_servers = [\"x\"]");
  }

  std::vector<std::string> blocks;
  for (int i = g.pick(3); i > 0; --i) blocks.push_back(f.line("[" + f.key() + "]") + f.key_values(g.pick(3)));
  if (g.chance(30)) {
    std::string k = f.key();
    // Two elements of the same array of tables. They are separate blocks, so the shuffle may put
    // other tables between them, which TOML permits.
    for (int i = 0; i < 2; ++i) blocks.push_back(f.line("[[" + k + "]]") + f.key_values(1 + g.pick(2)));
  }
  // An inline table can't be extended by later headers, and a number or array can't hold servers
  // at all, so forms 0 and 2 get no server blocks.
  if (root_form != 0 && root_form != 2) {
    for (int i = g.pick(3); i > 0; --i) {
      std::string n = toml::key_text(next_name());
      const bool env = g.chance(30);
      std::string b = f.line("[mcp_servers." + n + "]") + f.entry_lines("", env);
      // The env table goes into the same block as its server, so the shuffle keeps the two
      // together and in order.
      if (env) b += f.line("[mcp_servers." + n + ".env]") + f.line("X = \"1\"");
      blocks.push_back(b);
    }
    // Form 1 is left out because its dotted keys have already defined mcp_servers, and a
    // [mcp_servers] header would define it a second time.
    if (root_form != 1 && g.chance(40)) {
      // A `[mcp_servers]` table holding entries as inline tables or dotted keys.
      std::string b = f.line("[mcp_servers]");
      // This may add no entry at all, which gives an empty [mcp_servers] table, a layout the edit
      // must cope with as well.
      for (int i = g.pick(3); i > 0; --i) {
        std::string n = toml::key_text(next_name());
        b += g.chance(50) ? f.line(n + " = " + f.entry_inline()) : f.entry_lines(n + ".");
      }
      blocks.push_back(b);
    }
  }
  // Replaces all the blocks, because [mcp_servers] or [mcp_servers.q] written earlier would clash
  // with an array of tables of that name. The names go too, as their servers are no longer in the
  // file.
  if (root_form == 3 && g.chance(50)) {
    c.not_a_table = true;
    blocks.clear();
    c.names.clear();
    blocks.push_back(f.line("[[mcp_servers]]") + f.key_values(1));
  }
  // Each block starts with its own header, so any order is valid, even [mcp_servers.q] ahead of
  // [mcp_servers].
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(static_cast<unsigned>(g.pick(1000))));
  for (const auto& b : blocks) t += b;
  // An edit that appends must first end this line, or its first line would become part of the
  // comment.
  if (g.chance(30)) t += f.comment();  // no line end at the end of the file
  return c;
}

TEST(McpConfigRandom, TomlEditsChangeOnlyTheEntry) {
  Gen g(kSeed);
  std::vector<testing::EditCheck> checks;
  std::vector<std::string> inputs;
  for (int i = 0; i < kCases; ++i) {
    TomlFile f(g);
    TomlCase c = random_toml(g, f);
    // Prefers a server that is in the file, so replacing and removing are tested often. The other
    // draw may hit an existing name too, which is why present is looked up and not assumed.
    std::string name =
        !c.names.empty() && g.chance(60) ? c.names[g.pick(static_cast<int>(c.names.size()))] : g.one(kNames);
    bool present = std::find(c.names.begin(), c.names.end(), name) != c.names.end();
    std::optional<McpServer> srv;
    if (g.chance(70)) srv = random_server(g);
    SCOPED_TRACE("case " + std::to_string(i) + (srv ? " set " : " remove ") + name + " in:\n" + c.text);

    auto out = mcp_set(McpFormat::codex_toml, c.text, name, srv);
    // With mcp_servers of the wrong kind, setting an entry must fail and not overwrite the user's
    // value, while a removal succeeds and changes nothing.
    if (c.not_a_table && srv) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), "`mcp_servers` isn't a table");
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    if (c.not_a_table) {
      EXPECT_EQ(*out, c.text);  // a removal with nothing to remove from
      continue;
    }
    // Removing an absent server must give back the same bytes, a stricter demand than reading the
    // same.
    if (!srv && !present) { EXPECT_EQ(*out, c.text); }
    EXPECT_EQ(out->rfind(toml::bom, 0) == 0, c.text.rfind(toml::bom, 0) == 0);
    // Checked only when the input holds a line end at all, for without one nothing in the file
    // shows that it uses CRLF. Each line feed in the result must then follow a carriage return.
    if (f.eol_ == "\r\n" && c.text.find('\n') != std::string::npos) {
      for (std::size_t at = out->find('\n'); at != std::string::npos; at = out->find('\n', at + 1))
        ASSERT_TRUE(at > 0 && (*out)[at - 1] == '\r') << "a bare line feed in\n" << *out;
    }
    auto entry = mcp_entry(McpFormat::codex_toml, *out, name);
    ASSERT_TRUE(entry.ok()) << entry.error().to_string() << "\n" << *out;
    std::optional<std::string> rendered;
    if (srv) rendered = json::dump(mcp_render(McpFormat::codex_toml, *srv));
    // Reads the entry back and compares it with the rendered server as JSON text. After a removal
    // both sides are empty, so one comparison covers setting and removing.
    EXPECT_EQ(entry->has_value() ? std::optional(json::dump(**entry)) : std::nullopt, rendered) << *out;
    // The checks are gathered and handed to Python in one call after the loop. inputs grows in
    // step with them, so an index means the same case in both lists and in the results.
    checks.push_back({true, c.text, *out, "mcp_servers", name, rendered});
    inputs.push_back(c.text);
  }
  // The generator writes only files that Python reads.
  auto py = testing::python_check(checks);
  int failures = 0;
  // Stops after five reports, since one mistake tends to break many cases and each report prints
  // two whole files.
  for (std::size_t i = 0; i < checks.size() && failures < 5; ++i) {
    if (py[i] == "OK") continue;
    ++failures;
    ADD_FAILURE() << py[i] << "\nname " << checks[i].name << (checks[i].entry ? " set" : " removed") << "\nbefore:\n"
                  << inputs[i] << "\nafter:\n"
                  << checks[i].after;
  }
}

// --- JSON ---------------------------------------------------------------------------------------------

class JsonFile {
 public:
  // Style 0 is compact, 1 puts single spaces between tokens and 2 uses indented lines. It is fixed
  // per file.
  explicit JsonFile(Gen& g) : g_(g), style_(g.pick(3)) {}

  std::string number() {
    // Includes the largest unsigned 64-bit value and the one after it, the lowest signed one and
    // the one below, and 1e-400, which a double rounds to zero. Reading such numbers into a
    // machine type and writing them back could change them.
    static const char* tricky[] = {"0",
                                   "-0",
                                   "-0.0",
                                   "18446744073709551615",
                                   "18446744073709551616",
                                   "-9223372036854775808",
                                   "-9223372036854775809",
                                   "123456789012345678901234567890",
                                   "100000000000000000000",
                                   "1e-400",
                                   "-1e-400",
                                   "0.1000000000000000055511151231257827",
                                   "1E+2",
                                   "2.50",
                                   "5e-324",
                                   "1.7976931348623157e308"};
    if (g_.chance(50)) return g_.one(tricky);
    std::string n = g_.chance(30) ? "-" : "";
    // JSON allows no leading zeros, so the whole part is either a lone 0 or starts with 1 to 9,
    // followed by up to 29 more digits.
    if (g_.chance(15)) {
      n += "0";
    } else {
      n += static_cast<char>('1' + g_.pick(9));
      for (int i = g_.pick(30); i > 0; --i) n += static_cast<char>('0' + g_.pick(10));
    }
    if (g_.chance(30)) {
      n += ".";
      for (int i = 1 + g_.pick(20); i > 0; --i) n += static_cast<char>('0' + g_.pick(10));
    }
    if (g_.chance(20)) {
      n += g_.chance(50) ? "e" : "E";
      if (g_.chance(50)) n += g_.chance(50) ? "+" : "-";
      // One or two digits keep the exponent at 99 or less. With at most 30 digits before it, the
      // number stays below 1e129, well inside the range of a double.
      for (int i = 1 + g_.pick(2); i > 0; --i) n += static_cast<char>('0' + g_.pick(10));
    }
    return n;
  }
  std::string string() {
    static const char* s[] = {R"("plain")",
                              R"("\u00e9\ud83d\ude00")",
                              R"("q\"b\\s\/")",
                              R"("\n\t\u0001")",
                              "\"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\"",
                              R"("")"};
    return g_.one(s);
  }
  std::string value(int depth) {
    // Beyond depth 2 only the first five cases can be drawn, all of them plain values, so the
    // recursion through arrays and objects ends.
    switch (depth > 2 ? g_.pick(5) : g_.pick(7)) {
      case 0:
      case 1: return number();
      case 2: return string();
      case 3: return g_.one({"true", "false", "null"});
      case 4: return number();
      case 5: {
        std::vector<std::string> elems;
        for (int i = g_.pick(4); i > 0; --i) elems.push_back(value(depth + 1));
        return array(elems, depth);
      }
      default: return object(random_members(depth + 1), depth);
    }
  }
  std::vector<std::pair<std::string, std::string>> random_members(int depth) {
    std::vector<std::pair<std::string, std::string>> m;
    for (int i = g_.pick(4); i > 0; --i) m.emplace_back("\"m" + std::to_string(keys_++) + "\"", value(depth));
    return m;
  }
  // In style 2 this gives a line feed and four spaces per level, counting from depth + 1. Closing
  // brackets pass depth - 1 and so line up with their parent: at depth 0 that is -1, which gives
  // no spaces.
  std::string sep(int depth) {
    switch (style_) {
      case 0: return "";
      case 1: return " ";
      default: return "\n" + std::string(static_cast<std::size_t>(depth + 1) * 4, ' ');
    }
  }
  // An empty array still gets the separator before its bracket, so it reads [], [ ] or spans two
  // lines, depending on the style.
  std::string array(const std::vector<std::string>& elems, int depth) {
    std::string out = "[";
    for (std::size_t i = 0; i < elems.size(); ++i) out += (i ? "," : "") + sep(depth) + elems[i];
    return out + sep(depth - 1) + "]";
  }
  std::string object(const std::vector<std::pair<std::string, std::string>>& members, int depth) {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i)
      out += (i ? "," : "") + sep(depth) + members[i].first + (style_ ? ": " : ":") + members[i].second;
    return out + sep(depth - 1) + "}";
  }

  Gen& g_;
  int style_;
  int keys_ = 0;
};

TEST(McpConfigRandom, JsonEditsChangeOnlyTheEntry) {
  const McpFormat formats[] = {McpFormat::claude_json, McpFormat::opencode_json, McpFormat::qwen_json,
                               McpFormat::cursor_json, McpFormat::copilot_json};
  // A different seed from the TOML test, so the two don't draw the same sequence.
  Gen g(kSeed + 1);
  std::vector<testing::EditCheck> checks;
  for (int i = 0; i < kCases; ++i) {
    const McpFormat fmt = g.one(formats);
    const std::string key = fmt == McpFormat::opencode_json ? "mcp" : "mcpServers";
    JsonFile f(g);
    auto root = f.random_members(0);
    std::vector<std::string> names;
    // The servers: absent, an object of entries, or a value that is not an object.
    const int form = g.pick(6);
    if (form > 0) {
      std::string servers;
      if (form == 1) {
        // null is among the wrong kinds too: a set must refuse it and not treat it as a missing
        // object.
        servers = g.one({"null", "[]", "3", "\"x\""});
      } else {
        std::vector<std::pair<std::string, std::string>> entries;
        // Names count down, so three servers are s3, s2 and s1. The name s9 used below is
        // therefore never in the file.
        for (int k = g.pick(4); k > 0; --k) {
          names.push_back(std::string("s") + std::to_string(k));
          // An entry may be any JSON value, not only an object, so setting or removing it must not
          // depend on its shape.
          entries.emplace_back("\"" + names.back() + "\"", f.value(1));
        }
        servers = f.object(entries, 1);
      }
      // Puts the servers at any position, first and last included, since removing or adding
      // members there affects the commas differently.
      root.insert(root.begin() + g.pick(static_cast<int>(root.size()) + 1), {"\"" + key + "\"", servers});
    }
    // Repeats the first member's key, but never the servers' own, so it stays clear which object
    // the edit is aimed at.
    if (!root.empty() && root.front().first != "\"" + key + "\"" && g.chance(10))
      root.push_back({root.front().first, f.value(1)});  // a repeated key
    const std::string text = f.object(root, 0) + (g.chance(50) ? "\n" : "");
    std::string name = !names.empty() && g.chance(60) ? names[g.pick(static_cast<int>(names.size()))] : "s9";
    std::optional<McpServer> srv;
    if (g.chance(60)) srv = random_server(g);
    SCOPED_TRACE("case " + std::to_string(i) + (srv ? " set " : " remove ") + name + " in:\n" + text);

    auto out = mcp_set(fmt, text, name, srv);
    // Only setting is refused for a value of the wrong kind. A removal goes on to the Python
    // check, which then expects no entry.
    if (form == 1 && srv) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), "`" + key + "` isn't an object");
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    std::optional<std::string> rendered;
    if (srv) rendered = json::dump(mcp_render(fmt, *srv));
    // false marks the case as JSON. Unlike the TOML test, this one leaves the whole comparison of
    // before and after to Python.
    checks.push_back({false, text, *out, key, name, rendered});
  }
  auto py = testing::python_check(checks);
  int failures = 0;
  for (std::size_t i = 0; i < checks.size() && failures < 5; ++i) {
    if (py[i] == "OK") continue;
    ++failures;
    ADD_FAILURE() << py[i] << "\nname " << checks[i].name << (checks[i].entry ? " set" : " removed") << "\nbefore:\n"
                  << *checks[i].before << "\nafter:\n"
                  << checks[i].after;
  }
}

}  // namespace
}  // namespace qz::adapters::setup
