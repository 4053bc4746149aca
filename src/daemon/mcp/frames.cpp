#include "daemon/mcp/frames.hpp"

#include <utility>

namespace qz::mcp {
namespace {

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

json::Value result_frame(json::Value id, json::Value result) {
  json::Value f = json::Value::object();
  f["jsonrpc"] = "2.0";
  f["id"] = std::move(id);
  f["result"] = std::move(result);
  return f;
}

json::Value error_frame(json::Value id, std::int64_t code, std::string message) {
  json::Value e = json::Value::object();
  e["code"] = code;
  e["message"] = std::move(message);
  json::Value f = json::Value::object();
  f["jsonrpc"] = "2.0";
  f["id"] = std::move(id);
  f["error"] = std::move(e);
  return f;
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
