// The wait cursor's text form: written with fixed key order, read strictly (one JSON value, no repeated
// member, every present field of its type), as an object or as the array of its fields in order.

#include "daemon/collab/delivery/wait/cursor.hpp"

#include <optional>
#include <set>

#include "support/json/json.hpp"
#include "support/json/sources.hpp"
#include "support/text.hpp"

namespace qz::collab::delivery::wait {

namespace {

// Leads every cursor text; decode refuses text without it before trying base64.
constexpr std::string_view kPrefix = "wc1.";

void put_string(std::string& out, const std::string& s) { json::append_text(out, s); }

// Reads the cursor's fields from a JSON source it borrows. Each method checks the token type
// before taking the value and relies on fail() not returning; read() turns json::ReadFailure into
// no cursor.
struct CursorReader {
  json::TextSource& s;

  std::string string() {
    if (s.peek() != json::Tok::string) s.fail("expected a string");
    return s.take_string_owned();
  }
  std::vector<std::string> strings() {
    if (s.peek() != json::Tok::array) s.fail("expected an array");
    s.begin_array();
    std::vector<std::string> out;
    while (s.next_element()) out.push_back(string());
    return out;
  }
  // Every element must be an array of exactly two: ["x",3] is read, while ["x"] and ["x",3,4]
  // fail.
  std::vector<std::pair<std::string, std::uint64_t>> pairs() {
    if (s.peek() != json::Tok::array) s.fail("expected an array");
    s.begin_array();
    std::vector<std::pair<std::string, std::uint64_t>> out;
    while (s.next_element()) {
      if (s.peek() != json::Tok::array) s.fail("expected a pair");
      s.begin_array();
      if (!s.next_element()) s.fail("expected a message id");
      std::string id = string();
      if (!s.next_element() || s.peek() != json::Tok::uint) s.fail("expected a change number");
      std::uint64_t seq = s.take_uint();
      // Asking for a third element also finishes the inner array; no other call does, so the outer
      // loop depends on it.
      if (s.next_element()) s.fail("a pair has two elements");
      out.emplace_back(std::move(id), seq);
    }
    return out;
  }
  std::map<std::string, std::string> markers() {
    if (s.peek() != json::Tok::object) s.fail("expected an object");
    s.begin_object();
    std::map<std::string, std::string> out;
    while (auto k = s.next_key()) {
      std::string key(*k);
      out[std::move(key)] = string();
    }
    return out;
  }
  // The index is the field's place in the array form and in kFields, so both forms share this
  // switch. Callers pass 0 to 3 only, which leaves default to mean 3.
  void field(Cursor& c, int index) {
    switch (index) {
      case 0: c.c = string(); break;
      case 1: c.m = strings(); break;
      case 2: c.d = pairs(); break;
      default: c.w = markers(); break;
    }
  }
};

std::optional<Cursor> read(std::string_view json_text) {
  try {
    json::TextSource s(json_text);
    CursorReader r{s};
    Cursor out;
    const json::Tok top = s.peek();
    if (top == json::Tok::object) {
      s.begin_object();
      std::set<std::string> seen;
      while (auto k = s.next_key()) {
        std::string key(*k);
        // Names are recorded before they are looked up, so a repeated unknown name is refused too.
        if (!seen.insert(key).second) return std::nullopt;
        static const char* const kFields[] = {"c", "m", "d", "w"};
        int index = -1;
        for (int i = 0; i < 4; ++i)
          if (key == kFields[i]) index = i;
        // An unknown member's value must still be consumed, or the next key could not be read.
        if (index < 0) s.skip();
        else r.field(out, index);
      }
      // Only the caller key is required; the other fields stay empty when absent.
      if (!seen.count("c")) return std::nullopt;
    } else if (top == json::Tok::array) {
      s.begin_array();
      int index = 0;
      while (s.next_element()) {
        // A fifth element is refused here, while a shorter array such as ["a"] leaves the
        // remaining fields empty.
        if (index == 4) return std::nullopt;
        r.field(out, index++);
      }
      if (index == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Refuses anything that follows the first JSON value.
    if (!s.at_end()) return std::nullopt;
    return out;
  } catch (const json::ReadFailure&) { return std::nullopt; }
}

}  // namespace

// Builds the JSON by hand to fix the key order. With caller "a", message "x", update ("x", 3) and
// no markers it is {"c":"a","m":["x"],"d":[["x",3]],"w":{}} before encoding. Equal cursors
// therefore give equal text.
std::string Cursor::text() const {
  std::string j = "{\"c\":";
  put_string(j, c);
  j += ",\"m\":[";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) j += ',';
    put_string(j, m[i]);
  }
  j += "],\"d\":[";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) j += ',';
    j += '[';
    put_string(j, d[i].first);
    j += ',' + std::to_string(d[i].second) + ']';
  }
  j += "],\"w\":{";
  bool first = true;
  for (const auto& [key, marker] : w) {
    if (!first) j += ',';
    first = false;
    put_string(j, key);
    j += ':';
    put_string(j, marker);
  }
  j += "}}";
  return std::string(kPrefix) + qz::text::base64_encode(j, qz::text::B64::url_nopad);
}

std::variant<Cursor, CollabError> Cursor::decode(std::string_view t, std::string_view caller) {
  // Built once and returned from every failure, so the answer does not tell which check refused
  // the text.
  auto refused = CollabError::invalid_params(std::string(kCursorRefused));
  if (t.size() < kPrefix.size() || t.substr(0, kPrefix.size()) != kPrefix) return refused;
  auto bytes = qz::text::base64_decode(t.substr(kPrefix.size()), qz::text::B64::url_nopad);
  if (!bytes) return refused;
  auto cursor = read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // A well-formed cursor still has to name this caller, which keeps one caller from acknowledging
  // with another's cursor.
  if (!cursor || cursor->c != caller) return refused;
  return std::move(*cursor);
}

}  // namespace qz::collab::delivery::wait
