#pragma once
// Reading the small messages that dominate a stream straight from their text, without a tree: one JSON
// object whose kind (a string member) says what it is and whose body (an object member) is a described
// record. A line of any other shape is left to the general reader: the answer is then none, never a failure.
//
//   struct Delta { std::string part; std::string text; };
//   QZ_JSON_RECORD(Delta, (part, text))
//   Delta d;
//   auto k = json::read_envelope(line, {"type", "properties"}, [](std::string_view t) { return t == "delta" ? 0 : -1; }, d);

#include <optional>
#include <string_view>

#include "support/json/codec.hpp"
#include "support/json/sources.hpp"

namespace qz::json {

struct EnvelopeKeys {
  std::string_view kind;         // the member naming the message's kind
  std::string_view body;         // the member holding its body
  std::string_view null_only{};  // a member that must be absent or null (a request's "id"), when named
};

// Reads `text` when it is one object whose `kind` member is a string `pick` accepts (`pick` answers an index,
// or a negative number to refuse) and whose `body` member is an object that reads as `Body`; other members
// are checked and skipped. The index `pick` gave, or none: another kind, another shape, a repeated member, a
// member of another type, anything after the object, or text the general reader would refuse. The text is
// checked as the general reader checks it, so whatever is read here reads the same as a tree.
template <class Body, class Pick>
std::optional<int> read_envelope(std::string_view text, const EnvelopeKeys& keys, Pick&& pick, Body& body) {
  // One source per thread: its buffers are grown once, not once per line.
  thread_local TextSource src{std::string_view()};
  src.reset(text);
  try {
    if (src.peek() != Tok::object) return std::nullopt;
    src.begin_object();
    std::optional<int> kind;
    bool have_body = false;
    bool have_null = false;
    while (auto key = src.next_key()) {
      if (*key == keys.kind) {
        if (kind || src.peek() != Tok::string) return std::nullopt;
        int k = pick(src.take_string());
        if (k < 0) return std::nullopt;
        kind = k;
      } else if (*key == keys.body) {
        if (have_body || src.peek() != Tok::object) return std::nullopt;
        read_value(src, body);
        have_body = true;
      } else if (!keys.null_only.empty() && *key == keys.null_only) {
        if (have_null || src.peek() != Tok::null) return std::nullopt;
        src.take_null();
        have_null = true;
      } else {
        src.skip();
      }
    }
    if (!kind || !have_body || !src.at_end()) return std::nullopt;
    return kind;
  } catch (const ReadFailure&) { return std::nullopt; }
}

}  // namespace qz::json
