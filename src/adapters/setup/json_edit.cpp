/*
 * Turns edits of JSON members into byte spans over the original text. object_at records where each
 * member lies, layout_of reads the file's style from the root object, and the add, replace and
 * remove functions only compute spans from those positions. Nothing changes until apply builds the
 * new text. Positions belong to the exact text that was scanned, so after an apply the result must
 * be scanned again before another edit.
 */
#include "adapters/setup/json_edit.hpp"

#include <algorithm>

#include "support/json/sources.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::setup::json_edit {

namespace {

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t past_ws(std::string_view text, std::size_t at) {
  while (at < text.size() && ws(text[at])) ++at;
  return at;
}

// The space before member `i`'s key, after the comma that parts it from the one before.
std::string_view lead_of(std::string_view text, const Object& o, std::size_t i) {
  // In `{"a": 1, "b": 2}` the lead of member 1 starts as `, ` and ends as one space; member 0 has
  // no comma and its lead is empty.
  const std::size_t start = i > 0 ? o.members[i - 1].value_end : o.open + 1;
  std::string_view between = text.substr(start, o.members[i].key_begin - start);
  if (auto comma = between.find(','); comma != std::string_view::npos) between.remove_prefix(comma + 1);
  return between;
}

// The blanks that begin the line holding `at`.
std::string_view line_indent(std::string_view text, std::size_t at) {
  const std::size_t nl = text.rfind('\n', at == 0 ? 0 : at - 1);
  // With `at` 0 the search can still hit a line feed at position 0, which isn't before `at`, so it
  // is ruled out here.
  const std::size_t start = nl == std::string_view::npos || nl >= at ? 0 : nl + 1;
  std::size_t end = start;
  while (end < at && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

std::string key_json(std::string_view key) { return json::dump(json::Value(std::string(key))); }

void write_value(std::string& out, const json::Value& v, const Layout& layout, const std::string& indent) {
  // Scalars and empty containers go out in one piece, so an empty object never gets a line break
  // between its braces.
  const bool open = (v.is_object() || v.is_array()) && !v.empty();
  if (!open) {
    out += json::dump(v);
    return;
  }
  const std::string inner = indent + layout.unit;
  out += v.is_object() ? '{' : '[';
  bool first = true;
  for (const auto& [key, e] : v.items()) {
    if (!first) out += layout.multiline ? "," : ", ";
    first = false;
    if (layout.multiline) out += layout.eol + inner;
    if (v.is_object()) out += key_json(key) + ": ";
    write_value(out, e, layout, inner);
  }
  if (layout.multiline) out += layout.eol + indent;
  out += v.is_object() ? '}' : ']';
}

}  // namespace

Result<std::optional<Object>> object_at(std::string_view text, std::size_t at, bool whole) {
  try {
    json::TextSource s(text, at);
    if (s.peek() != json::Tok::object) {
      // The value is read through even though it is no object, so malformed text is still an error
      // and not "none".
      s.skip();
      if (whole && !s.at_end()) s.fail("trailing characters");
      return std::optional<Object>();
    }
    Object o;
    o.open = s.offset();  // a peek leaves the source at an object's brace
    s.begin_object();
    std::size_t prev = o.open + 1;
    while (auto k = s.next_key()) {
      Member m;
      m.key = std::string(*k);
      m.key_end = s.offset();
      // The reader gives no position for a key's start, so it is found from the end of the
      // previous value by stepping over blanks and one comma. In `{"a": 1, "b": 2}` the first
      // value ends at 7, the comma is at 7, and the second key begins at 9.
      std::size_t key_at = past_ws(text, prev);
      if (key_at < text.size() && text[key_at] == ',') key_at = past_ws(text, key_at + 1);
      m.key_begin = key_at;
      std::size_t value_at = past_ws(text, m.key_end);
      m.value_begin = past_ws(text, value_at + 1);  // past the colon
      m.kind = s.peek();
      s.skip();
      m.value_end = s.offset();
      prev = m.value_end;
      o.members.push_back(std::move(m));
    }
    // The last next_key has consumed the closing brace, so the offset is one past it.
    o.close = s.offset() - 1;
    if (whole && !s.at_end()) s.fail("trailing characters");
    return std::optional<Object>(std::move(o));
  } catch (json::ReadFailure& f) { return Error(ErrorKind::parse, std::move(f.message)); }
}

Layout layout_of(std::string_view text, const Object& root) {
  Layout l;
  if (auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') l.eol = "\r\n";
  // Without members there is no style to copy: the defaults stay, apart from the line ending
  // already detected.
  if (root.members.empty()) return l;
  std::string_view lead = lead_of(text, root, 0);
  auto nl = lead.rfind('\n');
  l.multiline = nl != std::string_view::npos;
  l.unit = l.multiline ? std::string(lead.substr(nl + 1)) : std::string();
  // Members written at the left margin give no indentation, so nested new lines fall back to two
  // spaces.
  if (l.multiline && l.unit.empty()) l.unit = "  ";
  return l;
}

std::string value_text(const json::Value& v, const Layout& layout, std::string_view indent) {
  std::string out;
  write_value(out, v, layout, std::string(indent));
  return out;
}

std::string apply(std::string_view text, std::vector<Span> spans) {
  // Spans may come in any order, but all of them must refer to the original text. An overlap would
  // make `s.begin - at` wrap around, and two spans with the same start have no fixed order.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Span& s : spans) {
    out.append(text.substr(at, s.begin - at));
    out += s.text;
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<Span> remove_members(const Object& o, const std::vector<std::size_t>& drop) {
  const auto& m = o.members;
  std::vector<bool> gone(m.size(), false);
  for (std::size_t i : drop) gone[i] = true;
  // Dropped members at the end are handled as one run, because no later key exists for their spans
  // to reach. Member `tail - 1` is kept, so `m[j + 1]` below always exists.
  std::size_t tail = m.size();
  while (tail > 0 && gone[tail - 1]) --tail;
  std::vector<Span> spans;
  for (std::size_t j = 0; j < tail; ++j)
    if (gone[j]) spans.push_back({m[j].key_begin, m[j + 1].key_begin, ""});
  if (tail < m.size()) {
    if (tail > 0) {
      // Dropping `b` from `{"a": 1, "b": 2}` removes bytes 7 to 15, comma included, and leaves
      // `{"a": 1}`.
      spans.push_back({m[tail - 1].value_end, m.back().value_end, ""});
    } else {
      spans.push_back({o.open + 1, o.close, ""});
    }
  }
  return spans;
}

Span add_member(std::string_view text, const Layout& layout, const Object& o, std::string_view key,
                const json::Value& value) {
  if (o.members.empty()) {
    const std::string outer(line_indent(text, o.open));
    // The span covers everything between the braces, so blanks inside an empty object are replaced
    // too.
    if (!layout.multiline) return {o.open + 1, o.close, key_json(key) + ": " + value_text(value, layout, outer)};
    const std::string indent = outer + layout.unit;
    return {o.open + 1, o.close,
            layout.eol + indent + key_json(key) + ": " + value_text(value, layout, indent) + layout.eol + outer};
  }
  const Member& last = o.members.back();
  const std::string_view lead = lead_of(text, o, o.members.size() - 1);
  // The colon is copied with the blanks around it, so `"a" : 1` is followed by a member spaced the
  // same way.
  const std::string_view colon = text.substr(last.key_end, last.value_begin - last.key_end);
  Layout here = layout;
  const auto nl = lead.rfind('\n');
  // The last member's own lead decides, not the root's layout: a one-line object inside a
  // multi-line file stays on one line.
  here.multiline = nl != std::string_view::npos;
  const std::string_view indent = here.multiline ? lead.substr(nl + 1) : std::string_view();
  // Inserted right after the last value, so whatever stands before the closing brace stays there.
  // After `{"a": 1, "b": 2` comes `, "c": 3`.
  return {last.value_end, last.value_end,
          "," + std::string(lead) + key_json(key) + std::string(colon) + value_text(value, here, indent)};
}

Span replace_value(std::string_view text, const Layout& layout, const Object& o, std::size_t member,
                   const json::Value& value) {
  const Member& m = o.members[member];
  Layout here = layout;
  here.multiline = lead_of(text, o, member).find('\n') != std::string_view::npos;
  return {m.value_begin, m.value_end, value_text(value, here, here.multiline ? line_indent(text, m.key_begin) : "")};
}

}  // namespace qz::adapters::setup::json_edit
