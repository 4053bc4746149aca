#include "daemon/mcp/frames.hpp"

#include <utility>

#include "daemon/wire/frames.hpp"
#include "support/json/sources.hpp"

namespace qz::mcp {
namespace {

// A number the tree keeps as a double, anywhere in `v`: its written text may not come back from it.
bool holds_double(const json::Value& v) {
  if (v.is_number_float()) return true;
  if (v.is_structured())
    for (const auto& e : v)
      if (holds_double(e)) return true;
  return false;
}

// `text` (one valid JSON value) without the white space between its tokens.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// The text of the last `id` member of the object in `line` (a repeated key keeps its last value, as in the
// tree); none when `line` is not an object holding one.
std::optional<std::string_view> written_id(std::string_view line) {
  try {
    json::TextSource s(line);
    if (s.peek() != json::Tok::object) return std::nullopt;
    s.begin_object();
    std::optional<std::string_view> found;
    while (auto key = s.next_key()) {
      const bool is_id = *key == "id";
      // The key's colon and the white space around it come before the value.
      std::size_t start = s.offset();
      while (start < line.size() && (line[start] == ' ' || line[start] == '\t' || line[start] == '\r' ||
                                     line[start] == '\n' || line[start] == ':'))
        ++start;
      s.skip();
      if (is_id) found = line.substr(start, s.offset() - start);
    }
    return found;
  } catch (const json::ReadFailure&) {
    return std::nullopt;
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool on_machine(const json::Value& row, const std::string& machine) {
  if (!row.is_object()) return false;
  for (const char* key : {"machine", "machine_name"}) {
    auto it = row.find(key);
    if (it != row.end() && it->is_string() && ascii_iequal(it->get_ref<const std::string&>(), machine)) return true;
  }
  return false;
}

}  // namespace

RequestId::RequestId(const json::Value& id) : text_(json::dump(id)) {}

RequestId RequestId::of(const json::Value& id, std::string_view line) {
  RequestId r(id);
  if (holds_double(id))
    if (auto text = written_id(line)) r.text_ = compact(*text);
  return r;
}

std::optional<RequestId> RequestId::leading(std::string_view head) {
  try {
    json::TextSource s(head);
    if (s.peek() != json::Tok::object) return std::nullopt;
    s.begin_object();
    while (auto key = s.next_key()) {
      const bool is_id = *key == "id";
      std::size_t start = s.offset();
      while (start < head.size() && (head[start] == ' ' || head[start] == '\t' || head[start] == '\r' ||
                                     head[start] == '\n' || head[start] == ':'))
        ++start;
      s.skip();
      if (!is_id) continue;
      // A number that reaches the end of the start may go on past it.
      if (s.offset() >= head.size()) return std::nullopt;
      RequestId r;
      r.text_ = compact(head.substr(start, s.offset() - start));
      return r;
    }
  } catch (const json::ReadFailure&) {
  }
  return std::nullopt;
}

std::string result_frame(const RequestId& id, const json::Value& result) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id.text();
  line += R"(,"result":)";
  json::append_dump(line, result);
  line += '}';
  return line;
}

std::string error_frame(const RequestId& id, std::int64_t code, std::string_view message) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line += id.text();
  line += R"(,"error":{"code":)";
  line += std::to_string(code);
  line += R"(,"message":)";
  line += wire::json_string(message);
  line += "}}";
  return line;
}

json::Value text_result(std::string text, bool is_error) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json::Value r = json::Value::object();
  r["content"] = json::Value::array({std::move(item)});
  if (is_error) r["isError"] = true;
  return r;
}

json::Value filter_machine(json::Value answer, const std::optional<std::string>& machine) {
  if (!machine || !answer.is_object()) return answer;
  auto it = answer.find("agents");
  if (it == answer.end() || !it->is_array() || it->empty()) return answer;
  json::Value kept = json::Value::array();
  for (auto& row : *it)
    if (on_machine(row, *machine)) kept.push_back(std::move(row));
  *it = std::move(kept);
  return answer;
}

std::string render_answer(const json::Value& answer) {
  try {
    return answer.dump(2, ' ', false, json::Value::error_handler_t::strict);
  } catch (const std::exception&) {
    return answer.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
}

}  // namespace qz::mcp
