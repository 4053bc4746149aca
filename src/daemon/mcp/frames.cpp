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

// Calls `visit`(key, the value's text) for each member of the object `text` opens, in order, until it
// answers false. False when `text` opens no object, or breaks off (or turns invalid) before the walk ends.
template <class Visit>
bool each_member(std::string_view text, Visit visit) {
  try {
    json::TextSource s(text);
    if (s.peek() != json::Tok::object) return false;
    s.begin_object();
    while (auto key = s.next_key()) {
      const std::string k(*key);
      // The key's colon and the white space around it come before the value.
      std::size_t start = s.offset();
      while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' ||
                                     text[start] == '\n' || text[start] == ':'))
        ++start;
      s.skip();
      if (!visit(k, text.substr(start, s.offset() - start))) return true;
    }
    return true;
  } catch (const json::ReadFailure&) { return false; }
}

// The text of the last `id` member of the object in `line` (a repeated key keeps its last value, as in the
// tree); none when `line` is not an object holding one.
std::optional<std::string_view> written_id(std::string_view line) {
  std::optional<std::string_view> found;
  const bool read = each_member(line, [&](const std::string& key, std::string_view value) {
    if (key == "id") found = value;
    return true;
  });
  return read ? found : std::nullopt;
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
  std::optional<RequestId> out;
  each_member(head, [&](const std::string& key, std::string_view value) {
    if (key != "id") return true;
    // A number that reaches the end of the start may go on past it.
    if (value.data() + value.size() != head.data() + head.size()) {
      out.emplace();
      out->text_ = compact(value);
    }
    return false;
  });
  return out;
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
  } catch (const std::exception&) { return answer.dump(-1, ' ', false, json::Value::error_handler_t::replace); }
}

}  // namespace qz::mcp
