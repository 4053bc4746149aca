/*
 * Converts enum values to and from text and builds workspace keys. Wire names come straight from
 * the JSON enum names; the diagnostic names are derived from those by pascal_name, which keeps one
 * table per enum type.
 */
#include "protocol/ids.hpp"

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include <utility>
#include <vector>

namespace qz::protocol {

namespace ids {

namespace {

// The wire name in PascalCase ("claude_code" gives "ClaudeCode"), made once for every value.
template <class E>
std::string_view pascal_name(E v) {
  // Built on the first call for each enum type. The returned views point into these strings, so
  // the table must stay unchanged once built.
  static const std::vector<std::pair<E, std::string>> names = [] {
    std::vector<std::pair<E, std::string>> out;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
      std::string name;
      bool word_start = true;
      for (char c : json::enum_name(d.value)) {
        if (c == '_') {
          word_start = true;
          continue;
        }
        // "requires_action" gives "RequiresAction": the underscore is dropped and the letter after
        // it raised. Only a to z change, whatever the locale.
        name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        word_start = false;
      }
      out.emplace_back(d.value, std::move(name));
    });
    return out;
  }();
  for (const auto& [value, name] : names)
    if (value == v) return name;
  // A value that is no declared enumerator gives an empty view.
  return {};
}

}  // namespace

Result<Harness> harness_from_str(std::string_view text) {
  if (auto h = json::enum_from_name<Harness>(text)) return *h;
  return Error(ErrorKind::invalid_params, std::string(text));
}

std::string_view harness_name(Harness h) { return json::enum_name(h); }

std::string_view debug_name(Harness h) { return pascal_name(h); }

std::string_view state_name(SessionState s) { return json::enum_name(s); }

std::string_view debug_name(SessionState s) { return pascal_name(s); }

// Host "h1" and path "/src" give "ws:h1:/src".
std::string workspace_key(std::string_view host_id, std::string_view path) {
  std::string key = "ws:";
  key.append(host_id).append(":").append(path);
  return key;
}

}  // namespace ids

namespace session {

std::string default_approval_mode() { return "auto"; }

}  // namespace session

}  // namespace qz::protocol
