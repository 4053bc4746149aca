#pragma once
// The JSON value types: `Value` is the insertion-ordered tree used for RPC and opaque values; `Content` is
// the buffered form a tagged record sets aside while its tag is looked for (it keeps repeated keys and
// keeps non-negative integers, negative integers and other numbers apart).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qz::json {

using Value = nlohmann::ordered_json;

enum class Layout { compact, pretty };

// The kind of the next value of a source.
enum class Tok : std::uint8_t { null, boolean, uint, neg, flt, string, array, object };

struct Content {
  Tok kind = Tok::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string str;
  std::vector<std::string> keys;  // object: keys[k] names elems[k]
  std::vector<Content> elems;     // array elements or object values
};

}  // namespace qz::json
