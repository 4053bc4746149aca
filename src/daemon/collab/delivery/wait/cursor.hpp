#pragma once
// The cursor a wait answers with: which messages and delivery updates the answer carried (acknowledged when
// the cursor comes back) and what the caller was last told about each watched chat. Its text is "wc1."
// and unpadded URL-safe base64 of compact JSON {"c","m","d","w"}; it carries no secret and binds only to
// its caller (`c`).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/engine/neighbours/collab_error.hpp"

namespace qz::collab::delivery::wait {

struct Cursor {
  std::string c;                                         // the caller key
  std::vector<std::string> m;                            // message ids, in event order
  std::vector<std::pair<std::string, std::uint64_t>> d;  // (message id, update_seq), in event order
  std::map<std::string, std::string> w;                  // watched key -> marker, in byte order of keys

  std::string text() const;
  // The cursor for `caller`, or InvalidParams "that cursor isn't one this caller was given; wait without it"
  // for every kind of failure (bad prefix, base64, JSON, shape, or another caller's cursor).
  static std::variant<Cursor, CollabError> decode(std::string_view text, std::string_view caller);

  bool operator==(const Cursor&) const = default;
};

inline constexpr std::string_view kCursorRefused = "that cursor isn't one this caller was given; wait without it";

}  // namespace qz::collab::delivery::wait
