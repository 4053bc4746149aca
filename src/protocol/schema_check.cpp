#include "protocol/schema_check.hpp"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/internal/json_pointer.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <pthread.h>

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/json/writer.hpp"

namespace qz::protocol::interactions {

namespace {

// valijson names each step down as "[key]" or "[index]" after a leading "<root>".
std::string to_pointer(const std::vector<std::string>& context) {
  std::string out;
  for (std::size_t k = 0; k < context.size(); ++k) {
    const std::string& c = context[k];
    if (k == 0 && c == "<root>") continue;
    std::string_view seg = c;
    if (seg.size() >= 2 && seg.front() == '[' && seg.back() == ']') seg = seg.substr(1, seg.size() - 2);
    out += '/';
    for (char ch : seg) {
      if (ch == '~') out += "~0";
      else if (ch == '/') out += "~1";
      else out += ch;
    }
  }
  return out;
}

using Node = const nlohmann::json*;

// The node a `$ref` names, resolved the way the validator does: the pointer after '#' (trailing slashes
// dropped, empty tokens skipped) within the schema itself. None when it names nothing here; the validator
// then refuses the schema on its own.
Node resolve_ref(const nlohmann::json& root, const std::string& ref) {
  const std::size_t hash = ref.find('#');
  std::string ptr = hash == std::string::npos ? std::string() : ref.substr(hash + 1);
  ptr.erase(ptr.find_last_not_of('/') + 1);
  Node node = &root;
  std::size_t i = 0;
  try {
    while (i < ptr.size()) {
      if (ptr[i] != '/') return nullptr;
      std::size_t next = ptr.find('/', i + 1);
      if (next == std::string::npos) next = ptr.size();
      std::string token = valijson::internal::json_pointer::extractReferenceToken(
          ptr.cbegin() + static_cast<std::ptrdiff_t>(i + 1), ptr.cbegin() + static_cast<std::ptrdiff_t>(next));
      i = next;
      if (token.empty()) continue;
      if (node->is_array()) {
        const unsigned long k = std::stoul(token);
        if (k >= node->size()) return nullptr;
        node = &(*node)[k];
      } else if (node->is_object()) {
        auto it = node->find(token);
        if (it == node->end()) return nullptr;
        node = &*it;
      } else {
        return nullptr;
      }
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  return node;
}

// Whether some subschema applies itself to the same value again without stepping into it, through
// references and allOf/anyOf/oneOf/not/if/then/else/dependencies ({"$ref":"#"}, {"allOf":[{"$ref":"#"}]}).
// The validator would recurse on such a schema until the stack runs out. Recursion through properties or
// items is fine: it ends with the depth of the value.
bool applies_itself_endlessly(const nlohmann::json& root) {
  std::unordered_map<Node, std::vector<Node>> same;  // edges that keep to the same value
  std::unordered_set<Node> seen{&root};
  std::vector<Node> todo{&root};
  auto reach = [&](Node from, const nlohmann::json& to, bool same_value) {
    if (same_value) same[from].push_back(&to);
    if (seen.insert(&to).second) todo.push_back(&to);
  };
  while (!todo.empty()) {
    Node n = todo.back();
    todo.pop_back();
    if (!n->is_object()) continue;
    if (auto r = n->find("$ref"); r != n->end()) {
      // The validator reads nothing beside a reference.
      if (r->is_string())
        if (Node t = resolve_ref(root, r->get_ref<const std::string&>())) reach(n, *t, true);
      continue;
    }
    for (const char* k : {"allOf", "anyOf", "oneOf"})
      if (auto it = n->find(k); it != n->end() && it->is_array())
        for (const auto& e : *it) reach(n, e, true);
    for (const char* k : {"not", "if", "then", "else"})
      if (auto it = n->find(k); it != n->end()) reach(n, *it, true);
    if (auto it = n->find("dependencies"); it != n->end() && it->is_object())
      for (const auto& d : *it)
        if (!d.is_array()) reach(n, d, true);
    for (const char* k : {"items", "additionalItems", "contains", "additionalProperties", "propertyNames"})
      if (auto it = n->find(k); it != n->end()) {
        if (it->is_array())
          for (const auto& e : *it) reach(n, e, false);
        else
          reach(n, *it, false);
      }
    for (const char* k : {"properties", "patternProperties"})
      if (auto it = n->find(k); it != n->end() && it->is_object())
        for (const auto& e : *it) reach(n, e, false);
  }
  // A cycle among the same-value edges, by an iterative depth-first search.
  enum Mark { kFresh, kOpen, kDone };
  std::unordered_map<Node, Mark> mark;
  for (const auto& [start, _] : same) {
    if (mark[start] != kFresh) continue;
    std::vector<std::pair<Node, std::size_t>> stack{{start, 0}};
    mark[start] = kOpen;
    while (!stack.empty()) {
      auto& [n, next] = stack.back();
      auto edges = same.find(n);
      if (edges == same.end() || next == edges->second.size()) {
        mark[n] = kDone;
        stack.pop_back();
        continue;
      }
      Node t = edges->second[next++];
      Mark& m = mark[t];
      if (m == kOpen) return true;
      if (m == kFresh) {
        m = kOpen;
        stack.emplace_back(t, 0);
      }
    }
  }
  return false;
}

valijson::SchemaParser::Version version_of(const nlohmann::json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string() && it->get_ref<const std::string&>().find("draft-04") != std::string::npos)
      return valijson::SchemaParser::kDraft4;
  }
  return valijson::SchemaParser::kDraft7;
}

Result<std::optional<std::string>> validate(const nlohmann::json& s, const nlohmann::json& v) {
  valijson::Schema compiled;
  try {
    valijson::SchemaParser parser(version_of(s));
    valijson::adapters::NlohmannJsonAdapter adapter(s);
    parser.populateSchema(adapter, compiled);
  } catch (const std::exception& e) {
    return Error(ErrorKind::unavailable, e.what());
  }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(v);
  try {
    if (validator.validate(compiled, target, &results)) return std::optional<std::string>();
  } catch (const std::exception& e) {
    return Error(ErrorKind::unavailable, e.what());
  }
  valijson::ValidationResults::Error first;
  if (!results.popError(first)) return std::optional<std::string>(std::string());
  return std::optional<std::string>(to_pointer(first.context));
}

// The validator matches `pattern` and the date/time formats with std::regex, whose matcher recurses about
// once per character of the answer (hundreds of bytes of stack each). On a worker's 8 MiB stack a pasted
// answer of some ten thousand characters would end the daemon; on this reserved stack (pages are touched
// only as used) it takes answers of millions of characters.
constexpr std::size_t kCheckStack = std::size_t{1} << 30;

bool run_on_large_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kCheckStack);
  pthread_t thread;
  auto entry = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace

Result<std::optional<std::string>> check_against_schema(const json::Value& schema, const json::Value& instance) {
  // valijson's adapter works on the unordered value type; the form's values are small.
  nlohmann::json s = nlohmann::json::parse(json::dump(schema), nullptr, false);
  nlohmann::json v = nlohmann::json::parse(json::dump(instance), nullptr, false);
  if (applies_itself_endlessly(s))
    return Error(ErrorKind::unavailable, "the schema applies itself to the same value without end");
  std::optional<Result<std::optional<std::string>>> out;
  // Without such a thread (none can be made now) the check runs here, as it would anyway for short answers.
  if (!run_on_large_stack([&] { out.emplace(validate(s, v)); })) out.emplace(validate(s, v));
  return std::move(*out);
}

}  // namespace qz::protocol::interactions
