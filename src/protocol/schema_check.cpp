#include "protocol/schema_check.hpp"

// The memory a single match may take for its backtracking, in 4 KiB blocks (Boost's default is 1024): a
// pattern such as ^(a+)+$ then still matches a pasted answer of some hundred thousand characters. This is
// the only file that uses Boost.Regex.
#define BOOST_REGEX_MAX_BLOCKS 4096

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/internal/json_pointer.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <boost/regex.hpp>

#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/json/writer.hpp"
#include "support/text.hpp"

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

// The tokens of the pointer after a reference's '#', decoded the way the validator does: trailing slashes
// dropped, empty tokens skipped. None when it is no pointer.
std::optional<std::vector<std::string>> pointer_tokens(std::string ptr) {
  ptr.erase(ptr.find_last_not_of('/') + 1);
  std::vector<std::string> tokens;
  std::size_t i = 0;
  try {
    while (i < ptr.size()) {
      if (ptr[i] != '/') return std::nullopt;
      std::size_t next = ptr.find('/', i + 1);
      if (next == std::string::npos) next = ptr.size();
      std::string token = valijson::internal::json_pointer::extractReferenceToken(
          ptr.cbegin() + static_cast<std::ptrdiff_t>(i + 1), ptr.cbegin() + static_cast<std::ptrdiff_t>(next));
      i = next;
      if (!token.empty()) tokens.push_back(std::move(token));
    }
  } catch (const std::exception&) { return std::nullopt; }
  return tokens;
}

Node step(Node node, const std::string& token) {
  if (node->is_array()) {
    try {
      const unsigned long k = std::stoul(token);
      return k < node->size() ? &(*node)[k] : nullptr;
    } catch (const std::exception&) { return nullptr; }
  }
  if (node->is_object()) {
    auto it = node->find(token);
    return it == node->end() ? nullptr : &*it;
  }
  return nullptr;
}

// The node a `$ref` names, resolved the way the validator does, within the schema itself. None when it
// names nothing here; the validator then refuses the schema on its own.
Node resolve_ref(const nlohmann::json& root, const std::string& ref) {
  const std::size_t hash = ref.find('#');
  auto tokens = pointer_tokens(hash == std::string::npos ? std::string() : ref.substr(hash + 1));
  if (!tokens) return nullptr;
  Node node = &root;
  for (const std::string& token : *tokens)
    if (!(node = step(node, token))) return nullptr;
  return node;
}

// The parts of a schema that the validator reads as schemas, found the way it finds them: from the root
// through the keywords that hold subschemas and through local references.
struct SchemaGraph {
  std::vector<Node> nodes;                           // every schema object, each once
  std::unordered_map<Node, std::vector<Node>> same;  // edges that keep to the same value
};

SchemaGraph schema_graph(const nlohmann::json& root) {
  SchemaGraph g;
  std::unordered_set<Node> seen{&root};
  std::vector<Node> todo{&root};
  auto reach = [&](Node from, const nlohmann::json& to, bool same_value) {
    if (same_value) g.same[from].push_back(&to);
    if (seen.insert(&to).second) todo.push_back(&to);
  };
  while (!todo.empty()) {
    Node n = todo.back();
    todo.pop_back();
    if (!n->is_object()) continue;
    g.nodes.push_back(n);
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
        else reach(n, *it, false);
      }
    for (const char* k : {"properties", "patternProperties"})
      if (auto it = n->find(k); it != n->end() && it->is_object())
        for (const auto& e : *it) reach(n, e, false);
  }
  return g;
}

// Whether some subschema applies itself to the same value again without stepping into it, through
// references and allOf/anyOf/oneOf/not/if/then/else/dependencies ({"$ref":"#"}, {"allOf":[{"$ref":"#"}]}).
// The validator would recurse on such a schema until the stack runs out. Recursion through properties or
// items is fine: it ends with the depth of the value.
bool applies_itself_endlessly(const SchemaGraph& g) {
  const auto& same = g.same;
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

// valijson matches `pattern`, `patternProperties` and the date/time formats with std::regex, whose
// backtracking takes exponential time on patterns such as ^(a+)+$; this version of it has no way to swap the
// engine. So none of the form's regexes reaches it. `pattern` and `format` move to keywords of our own,
// checked with Boost.Regex, which stops with an error once a match has taken more steps than a bound set by
// the sizes of the pattern and the text; a value whose match stops so is not accepted. The names in
// `patternProperties` are matched with Boost.Regex against the member names of the answer beforehand, and
// each is replaced by the literal list of the names it matched (a list std::regex matches in linear time).
constexpr const char* kPatternKey = "qz:pattern";
constexpr const char* kFormatKey = "qz:format";

using valijson::adapters::Adapter;
using valijson::constraints::Constraint;

class BoundedPattern final : public valijson::constraints::PolyConstraint {
 public:
  explicit BoundedPattern(boost::regex re) : re_(std::move(re)) {}
  bool validate(const Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    const std::string text = target.asString();
    bool ok = false;
    try {
      ok = boost::regex_search(text, re_);
    } catch (const std::runtime_error&) {  // gave up: too much work for this text
    }
    if (!ok && results) results->pushError(context, "Failed to match 'pattern'.");
    return ok;
  }

 private:
  Constraint* cloneInto(void* p) const override { return new (p) BoundedPattern(*this); }
  std::size_t sizeOf() const override { return sizeof(BoundedPattern); }
  boost::regex re_;
};

// The formats the validator knows, with its rules: a year of any length, days up to 30 or 31 by month and
// up to 29 in February; other format names accept every string.
bool matches_format(const std::string& format, const std::string& s) {
  static const boost::regex date("^([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])$");
  static const boost::regex time(
      "^([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)(\\.[0-9]+)?(([Zz])|([\\+|\\-]([01][0-9]|2[0-3]):[0-5][0-9]))$");
  static const boost::regex date_time(
      "^([0-9]+)-(0[1-9]|1[012])-(0[1-9]|[12][0-9]|3[01])[Tt]([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]|60)"
      "(\\.[0-9]+)?(([Zz])|([\\+|\\-]([01][0-9]|2[0-3]):[0-5][0-9]))$");
  auto day_in_month = [](const boost::smatch& m) {
    const int month = std::stoi(m[2].str()), day = std::stoi(m[3].str());
    if (month == 2) return day <= 29;
    const bool short_month = month <= 7 ? month % 2 == 0 : month % 2 != 0;
    return day <= (short_month ? 30 : 31);
  };
  try {
    boost::smatch m;
    if (format == "date") return boost::regex_match(s, m, date) && day_in_month(m);
    if (format == "time") return boost::regex_match(s, time);
    if (format == "date-time") return boost::regex_match(s, m, date_time) && day_in_month(m);
  } catch (const std::runtime_error&) { return false; }
  return true;
}

class BoundedFormat final : public valijson::constraints::PolyConstraint {
 public:
  explicit BoundedFormat(std::string format) : format_(std::move(format)) {}
  bool validate(const Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) return true;
    const bool ok = matches_format(format_, target.asString());
    if (!ok && results) results->pushError(context, "String should be a valid " + format_);
    return ok;
  }

 private:
  Constraint* cloneInto(void* p) const override { return new (p) BoundedFormat(*this); }
  std::size_t sizeOf() const override { return sizeof(BoundedFormat); }
  std::string format_;
};

// Groups only cost work and memory here, as nothing reads what they captured; a pattern that refers back
// to a group keeps them.
boost::regex compile_pattern(const std::string& pattern) {
  try {
    return boost::regex(pattern, boost::regex::ECMAScript | boost::regex::nosubs);
  } catch (const boost::regex_error&) { return boost::regex(pattern, boost::regex::ECMAScript); }
}

struct PatternBuilder final : valijson::ConstraintBuilder {
  Constraint* make(const Adapter& node) const override {
    if (!node.isString()) throw std::runtime_error("'pattern' must be a string");
    return new BoundedPattern(compile_pattern(node.getString()));
  }
};

struct FormatBuilder final : valijson::ConstraintBuilder {
  Constraint* make(const Adapter& node) const override {
    if (!node.isString()) throw std::runtime_error("'format' must be a string");
    return new BoundedFormat(node.getString());
  }
};

std::string pointer_token(std::string_view name) {
  std::string out;
  for (char ch : name) {
    if (ch == '~') out += "~0";
    else if (ch == '/') out += "~1";
    else out += ch;
  }
  return out;
}

// Every member name of the answer, with the location of its first member (what a failure reports).
std::map<std::string, std::string> member_names(const nlohmann::json& instance) {
  std::map<std::string, std::string> names;
  std::vector<std::pair<Node, std::string>> todo{{&instance, ""}};
  while (!todo.empty()) {
    auto [n, at] = std::move(todo.back());
    todo.pop_back();
    if (n->is_object()) {
      for (auto it = n->begin(); it != n->end(); ++it) {
        std::string child = at + "/" + pointer_token(it.key());
        names.emplace(it.key(), child);
        todo.emplace_back(&it.value(), std::move(child));
      }
    } else if (n->is_array()) {
      for (std::size_t k = 0; k < n->size(); ++k) todo.emplace_back(&(*n)[k], at + "/" + std::to_string(k));
    }
  }
  return names;
}

// A std::regex (ECMAScript) that matches exactly `names`, behind `rank` empty groups: the replaced names then
// sort, and are validated, in the order of the patterns they replace.
std::string literal_alternation(const std::vector<std::string>& names, std::size_t rank) {
  std::string out;
  for (std::size_t k = 0; k < rank; ++k) out += "(?:)";
  if (names.empty()) return out + "[^\\s\\S]";
  out += "^(?:";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += '|';
    for (char ch : names[k]) {
      if (std::string_view("^$\\.*+?()[]{}|/").find(ch) != std::string_view::npos) out += '\\';
      out += ch;
    }
  }
  return out + ")$";
}

// A reference with every token percent-encoded but the unreserved characters, which the validator decodes.
std::string encode_pointer(const std::vector<std::string>& tokens) {
  std::string out = "#";
  for (const std::string& t : tokens) out += "/" + text::percent_encode(pointer_token(t));
  return out;
}

using Renames = std::unordered_map<Node, std::map<std::string, std::string>>;  // patternProperties -> old -> new

// The reference rewritten to name the renamed patternProperties members, or none when it passes none.
std::optional<std::string> renamed_ref(const nlohmann::json& root, const std::string& ref, const Renames& renames) {
  const std::size_t hash = ref.find('#');
  if (hash == std::string::npos) return std::nullopt;
  auto tokens = pointer_tokens(ref.substr(hash + 1));
  if (!tokens) return std::nullopt;
  bool changed = false;
  Node node = &root;
  for (std::string& token : *tokens) {
    if (!node) break;
    Node next = step(node, token);
    if (auto r = renames.find(node); r != renames.end())
      if (auto it = r->second.find(token); it != r->second.end()) {
        token = it->second;
        changed = true;
      }
    node = next;
  }
  if (!changed) return std::nullopt;
  return ref.substr(0, hash) + encode_pointer(*tokens);
}

// Takes every regex of the schema away from the validator (see above). Returns the location of a member
// whose name no pattern could be matched against within the bound, the answer's failure; or none.
std::optional<std::string> bound_regexes(nlohmann::json& schema, const SchemaGraph& g, const nlohmann::json& instance) {
  Renames renames;
  std::optional<std::map<std::string, std::string>> names;
  for (Node n : g.nodes) {
    if (n->contains("$ref")) continue;
    auto pp = n->find("patternProperties");
    if (pp == n->end() || !pp->is_object()) continue;
    if (!names) names = member_names(instance);
    auto& renamed = renames[&*pp];
    std::size_t rank = pp->size();
    for (auto it = pp->begin(); it != pp->end(); ++it) {
      const boost::regex re = compile_pattern(it.key());
      std::vector<std::string> matched;
      for (const auto& [name, at] : *names) {
        try {
          if (boost::regex_search(name, re)) matched.push_back(name);
        } catch (const std::runtime_error&) { return at; }
      }
      renamed.emplace(it.key(), literal_alternation(matched, --rank));
    }
  }
  for (Node n : g.nodes) {
    auto& node = const_cast<nlohmann::json&>(*n);
    if (auto r = node.find("$ref"); r != node.end()) {
      if (r->is_string())
        if (auto ref = renamed_ref(schema, r->get_ref<const std::string&>(), renames)) *r = std::move(*ref);
      continue;
    }
    for (auto [from, to] : {std::pair{"pattern", kPatternKey}, std::pair{"format", kFormatKey}})
      if (auto it = node.find(from); it != node.end()) {
        node[to] = std::move(*it);
        node.erase(from);
      }
  }
  for (auto& [pp, renamed] : renames) {
    auto& object = const_cast<nlohmann::json&>(*pp);
    nlohmann::json replaced = nlohmann::json::object();
    for (auto& [from, to] : renamed)
      if (auto it = object.find(from); it != object.end()) replaced[to] = std::move(*it);
    object = std::move(replaced);
  }
  return std::nullopt;
}

// The validator reads every integer as a signed 64-bit one, so that larger ones wrap negative (an answer of
// 2^64-1 passes a maximum of 10): they are given to it as the doubles they are closest to.
void widen_large_integers(nlohmann::json& root) {
  std::vector<nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    nlohmann::json* n = todo.back();
    todo.pop_back();
    if (n->is_number_unsigned()) {
      const auto u = n->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) *n = static_cast<double>(u);
    } else if (n->is_structured()) {
      for (auto& child : *n) todo.push_back(&child);
    }
  }
}

// An integer divisor runs the validator into an integer division, which traps on 0 (and on -1 with the
// smallest integer): divisors must be above 0, and are given to it as doubles.
void check_divisors(const SchemaGraph& g) {
  for (Node n : g.nodes) {
    if (n->contains("$ref")) continue;
    auto it = n->find("multipleOf");
    if (it == n->end()) continue;
    if (!it->is_number() || !(it->get<double>() > 0))
      throw std::runtime_error("'multipleOf' must be a number greater than 0");
    const_cast<nlohmann::json&>(*it) = it->get<double>();
  }
}

valijson::SchemaParser::Version version_of(const nlohmann::json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string() &&
        it->get_ref<const std::string&>().find("draft-04") != std::string::npos)
      return valijson::SchemaParser::kDraft4;
  }
  return valijson::SchemaParser::kDraft7;
}

Result<std::optional<std::string>> validate(nlohmann::json& s, const SchemaGraph& g, const nlohmann::json& v) {
  valijson::Schema compiled;
  try {
    check_divisors(g);
    if (auto refused = bound_regexes(s, g, v)) return refused;
    valijson::SchemaParser parser(version_of(s));
    parser.addConstraintBuilder(kPatternKey, new PatternBuilder);
    parser.addConstraintBuilder(kFormatKey, new FormatBuilder);
    valijson::adapters::NlohmannJsonAdapter adapter(s);
    parser.populateSchema(adapter, compiled);
  } catch (const std::exception& e) { return Error(ErrorKind::unavailable, e.what()); }
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter target(v);
  try {
    if (validator.validate(compiled, target, &results)) return std::optional<std::string>();
  } catch (const std::exception& e) { return Error(ErrorKind::unavailable, e.what()); }
  valijson::ValidationResults::Error first;
  if (!results.popError(first)) return std::optional<std::string>(std::string());
  return std::optional<std::string>(to_pointer(first.context));
}

// The validator recurses with the depth of the schema and of the answer, and the patternProperties it is
// left with run on std::regex, whose matcher recurses about once per character of a member name (hundreds
// of bytes of stack each). This reserved stack (pages are touched only as used) takes what a worker's
// 8 MiB would not.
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
  widen_large_integers(s);
  widen_large_integers(v);
  const SchemaGraph graph = schema_graph(s);
  if (applies_itself_endlessly(graph))
    return Error(ErrorKind::unavailable, "the schema applies itself to the same value without end");
  std::optional<Result<std::optional<std::string>>> out;
  // On the caller's stack a long answer could overflow it: without the thread, no check.
  if (!run_on_large_stack([&] { out.emplace(validate(s, graph, v)); }))
    return Error(ErrorKind::unavailable, "no thread with a large stack could be made for the form check");
  return std::move(*out);
}

}  // namespace qz::protocol::interactions
