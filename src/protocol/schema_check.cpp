#include "protocol/schema_check.hpp"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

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

valijson::SchemaParser::Version version_of(const nlohmann::json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string() && it->get_ref<const std::string&>().find("draft-04") != std::string::npos)
      return valijson::SchemaParser::kDraft4;
  }
  return valijson::SchemaParser::kDraft7;
}

}  // namespace

Result<std::optional<std::string>> check_against_schema(const json::Value& schema, const json::Value& instance) {
  // valijson's adapter works on the unordered value type; the form's values are small.
  nlohmann::json s = nlohmann::json::parse(json::dump(schema), nullptr, false);
  nlohmann::json v = nlohmann::json::parse(json::dump(instance), nullptr, false);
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

}  // namespace qz::protocol::interactions
