#include <algorithm>

#include "adapters/setup/json_edit.hpp"
#include "adapters/setup/setup.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::setup {

namespace {

using protocol::skills::McpServer;
using protocol::skills::McpTransport;

json::Value string_map(const std::map<std::string, std::string>& m) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::string_view servers_key(McpFormat f) {
  switch (f) {
    case McpFormat::codex_toml: return "mcp_servers";
    case McpFormat::opencode_json: return "mcp";
    default: return "mcpServers";
  }
}

Error text_error(std::string text) { return Error(ErrorKind::invalid_params, std::move(text)); }

Error not_object(McpFormat f) { return text_error("`" + std::string(servers_key(f)) + "` isn't an object"); }
Error not_table() { return text_error("`mcp_servers` isn't a table"); }

Result<json::Value> parse_json_root(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return text_error("doesn't parse as JSON: " + v.error().message());
  if (!v->is_object()) return text_error("isn't a JSON object");
  return std::move(*v);
}

// --- JSON files, edited in place -----------------------------------------------------------------

// The file's members and where each lies, or why it cannot be edited.
Result<json_edit::Object> json_root(std::string_view text) {
  auto root = json_edit::object_at(text, 0, true);
  if (!root.ok()) return text_error("doesn't parse as JSON: " + root.error().message());
  if (!*root) return text_error("isn't a JSON object");
  return std::move(**root);
}

// The last member named `key`: readers keep the last of repeated keys.
std::optional<std::size_t> last_named(const json_edit::Object& o, std::string_view key) {
  for (std::size_t i = o.members.size(); i > 0; --i)
    if (o.members[i - 1].key == key) return i - 1;
  return std::nullopt;
}

Result<std::string> json_set(McpFormat f, const std::optional<std::string>& text, std::string_view name,
                             const std::optional<McpServer>& server) {
  const std::string key(servers_key(f));
  if (!text) {
    if (!server) return std::string("{}\n");
    json::Value doc = json::Value::object();
    doc[key][std::string(name)] = mcp_render(f, *server);
    return json_edit::value_text(doc, json_edit::Layout{}, "") + "\n";
  }
  QZ_TRY(json_edit::Object root, json_root(*text));
  const json_edit::Layout layout = json_edit::layout_of(*text, root);
  const auto at = last_named(root, key);
  std::optional<json_edit::Object> servers;
  if (at && root.members[*at].kind == json::Tok::object) {
    auto inner = json_edit::object_at(*text, root.members[*at].value_begin, false);
    if (!inner.ok() || !*inner)
      return text_error("doesn't parse as JSON: " + (inner.ok() ? "" : inner.error().message()));
    servers = std::move(**inner);
  }
  if (server) {
    const json::Value entry = mcp_render(f, *server);
    if (!at) {
      json::Value members = json::Value::object();
      members[std::string(name)] = entry;
      return json_edit::apply(*text, {json_edit::add_member(*text, layout, root, key, members)});
    }
    if (!servers) return not_object(f);
    if (auto old = last_named(*servers, name))
      return json_edit::apply(*text, {json_edit::replace_value(*text, layout, *servers, *old, entry)});
    return json_edit::apply(*text, {json_edit::add_member(*text, layout, *servers, name, entry)});
  }
  if (!servers) return *text;
  std::vector<std::size_t> drop;
  for (std::size_t i = 0; i < servers->members.size(); ++i)
    if (servers->members[i].key == name) drop.push_back(i);
  if (drop.empty()) return *text;
  // The last entry takes its servers member with it (as it came, when the daemon wrote the first one),
  // unless the member is repeated and an earlier one would then be read in its place.
  const auto named =
      std::count_if(root.members.begin(), root.members.end(), [&](const auto& m) { return m.key == key; });
  if (drop.size() == servers->members.size() && named == 1)
    return json_edit::apply(*text, json_edit::remove_members(root, {*at}));
  return json_edit::apply(*text, json_edit::remove_members(*servers, drop));
}

Result<toml::Document> parse_toml(std::string_view text) {
  auto d = toml::parse(text);
  if (!d.ok()) return text_error("doesn't parse as TOML: " + d.error().message());
  return std::move(*d);
}

// --- TOML span edits -------------------------------------------------------------------------------

struct Span {
  std::size_t begin, end;
  std::string replacement;
};

std::string apply(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Span& s : spans) {
    if (s.begin < at) {  // overlapping removals: keep what is left of this one
      if (s.end > at) at = s.end;
      out += s.replacement;
      continue;
    }
    out.append(text.substr(at, s.begin - at));
    out += s.replacement;
    at = std::max(at, s.end);
  }
  out.append(text.substr(at));
  return out;
}

// Where a section's statements end. Up to the next header only blank lines and comments follow; they
// introduce what comes next (the next header's comment, the file's closing remarks), so edits of the
// section leave those comments in place, and a replaced section keeps the spacing before the next header.
std::size_t statements_end(const toml::Document& doc, std::string_view text, const toml::Header& h) {
  std::size_t nl = text.find('\n', h.begin);
  std::size_t e = nl == std::string_view::npos ? text.size() : nl + 1;
  for (const auto& kv : doc.key_values)
    if (kv.line_begin >= h.begin && kv.line_begin < h.end) e = std::max(e, kv.line_end);
  return e;
}

bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Past the whole blank lines from `at` (a line's start); a last line without its line feed is not one.
std::size_t past_blank_lines(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos || !blank_line(text.substr(at, nl - at))) break;
    at = nl + 1;
  }
  return at;
}

// Whether the line before the one starting at `at` is blank (none before the file's first line).
bool after_blank_line(std::string_view text, std::size_t content_begin, std::size_t at) {
  if (at <= content_begin || text[at - 1] != '\n') return false;
  std::string_view before = text.substr(content_begin, at - 1 - content_begin);
  std::size_t nl = before.rfind('\n');
  return blank_line(nl == std::string_view::npos ? before : before.substr(nl + 1));
}

// A section taken out. Set off by blank lines on both sides, it goes with the blank lines after it, so the
// sections around it keep one gap between them (and a section added after a gap comes out leaving the file
// as it was).
std::size_t removal_end(const toml::Document& doc, std::string_view text, std::size_t content_begin,
                        const toml::Header& h) {
  const std::size_t e = statements_end(doc, text, h);
  return after_blank_line(text, content_begin, h.begin) ? past_blank_lines(text, e) : e;
}

// The file's own line ending, as its first line has it; new lines are written with it.
std::string_view line_ending(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string body_text(const toml::Item& table, std::string_view eol) {
  std::string out;
  for (const auto& [k, v] : table.members) {
    out += toml::key_text(k) + " = " + toml::value_text(v);
    out += eol;
  }
  return out;
}

std::string section_text(std::string_view name, const toml::Item& table, std::string_view eol) {
  std::string out = "[mcp_servers." + toml::key_text(name) + "]";
  out += eol;
  return out + body_text(table, eol);
}

bool starts_with_path(const std::vector<std::string>& path, std::string_view a, std::string_view b) {
  return path.size() >= 2 && path[0] == a && path[1] == b;
}

Result<std::string> toml_set(std::string_view text, std::string_view name, const std::optional<toml::Item>& entry) {
  QZ_TRY(toml::Document doc, parse_toml(text));
  const toml::Item* ms = doc.root.find("mcp_servers");
  // A removal finds nothing to remove unless the servers are a table.
  if (!entry && (ms == nullptr || !ms->is_table_like())) return std::string(text);
  if (ms != nullptr && !ms->is_table_like()) return not_table();
  const std::string_view eol = line_ending(text);
  const std::size_t content_begin = text.substr(0, toml::bom.size()) == toml::bom ? toml::bom.size() : 0;

  std::vector<Span> spans;
  if (ms != nullptr && ms->kind == toml::Item::Kind::inline_table) {
    // `mcp_servers = { ... }` at the root: edit inside the braces.
    auto kv = std::find_if(doc.key_values.begin(), doc.key_values.end(), [](const toml::KeyValue& k) {
      return k.table.empty() && k.key.size() == 1 && k.key[0] == "mcp_servers" && k.inline_table;
    });
    if (kv == doc.key_values.end()) return not_table();
    const auto& mem = kv->members;
    std::string member = entry ? toml::key_text(name) + " = " + toml::value_text(*entry) : "";
    // The first member of the name takes the entry (when one is set); every other one is dropped.
    std::vector<bool> drop(mem.size(), false);
    bool replaced = false;
    for (std::size_t j = 0; j < mem.size(); ++j) {
      if (mem[j].key[0] != name) continue;
      if (entry && !replaced) {
        spans.push_back({mem[j].begin, mem[j].end, member});
        replaced = true;
      } else {
        drop[j] = true;
      }
    }
    // A dropped member goes with the separator after it; a dropped run at the end goes with the separator
    // before it, so no comma is left dangling before the closing brace.
    std::size_t tail = mem.size();
    while (tail > 0 && drop[tail - 1]) --tail;
    for (std::size_t j = 0; j < tail; ++j)
      if (drop[j]) spans.push_back({mem[j].begin, mem[j + 1].begin, ""});
    if (tail < mem.size()) {
      if (tail > 0) {
        spans.push_back({mem[tail - 1].end, mem.back().end, ""});
      } else {
        spans.push_back({kv->open_brace + 1, kv->close_brace, ""});
      }
    }
    if (!replaced && entry) {
      if (mem.empty()) {
        spans.push_back({kv->open_brace + 1, kv->close_brace, " " + member + " "});
      } else {
        spans.push_back({mem.back().end, mem.back().end, ", " + member});
      }
    }
    return apply(text, std::move(spans));
  }

  // A regular or implicit table: the entry may be sections, a key-value line, or dotted key lines.
  std::vector<const toml::Header*> sections;
  const toml::Header* exact = nullptr;
  const toml::Header* last_ms_section = nullptr;
  for (const auto& h : doc.headers) {
    if (!h.path.empty() && h.path[0] == "mcp_servers") last_ms_section = &h;
    if (starts_with_path(h.path, "mcp_servers", name)) {
      sections.push_back(&h);
      if (h.path.size() == 2 && !h.array && exact == nullptr) exact = &h;
    }
  }
  std::vector<const toml::KeyValue*> lines;
  for (const auto& kv : doc.key_values) {
    std::vector<std::string> full = kv.table;
    full.insert(full.end(), kv.key.begin(), kv.key.end());
    if (!starts_with_path(full, "mcp_servers", name)) continue;
    // Lines inside the entry's own sections go with those sections.
    if (starts_with_path(kv.table, "mcp_servers", name)) continue;
    lines.push_back(&kv);
  }

  if (!entry) {
    // Only the section's own lines go: the blank lines after them belong to what follows, and a section
    // this editor appended (right after the last statement) comes out leaving the user's bytes as they were.
    for (const toml::Header* h : sections) spans.push_back({h->begin, removal_end(doc, text, content_begin, *h), ""});
    for (const toml::KeyValue* kv : lines) spans.push_back({kv->line_begin, kv->line_end, ""});
    return apply(text, std::move(spans));
  }

  const toml::Header* kept_header = nullptr;
  const toml::KeyValue* kept_line = nullptr;
  if (exact != nullptr) {
    // The header line and the comment lines between the entry's keys stay; the new keys take the place of
    // the first old one.
    kept_header = exact;
    std::string body = body_text(*entry, eol);
    bool placed = false;
    for (const auto& kv : doc.key_values) {
      if (kv.line_begin < exact->begin || kv.line_begin >= exact->end) continue;
      spans.push_back({kv.line_begin, kv.line_end, placed ? std::string() : std::move(body)});
      placed = true;
    }
    if (!placed) {
      std::size_t nl = text.find('\n', exact->begin);
      std::size_t at = nl == std::string_view::npos ? text.size() : nl + 1;
      if (text[at - 1] != '\n') body = std::string(eol) + body;
      spans.push_back({at, at, std::move(body)});
    }
  } else if (!lines.empty()) {
    // One line holds the whole entry; its indentation and trailing comment stay.
    kept_line = lines.front();
    std::string key = kept_line->table.empty() ? "mcp_servers." + toml::key_text(name) : toml::key_text(name);
    spans.push_back({kept_line->key_begin, kept_line->value_end, key + " = " + toml::value_text(*entry)});
  } else if (!sections.empty()) {
    kept_header = sections.front();
    spans.push_back({kept_header->begin, statements_end(doc, text, *kept_header), section_text(name, *entry, eol)});
  } else {
    // After the last servers section and the blank lines that follow it, ahead of the comments that introduce
    // what comes next; set off from that by the same blank lines, so the user's gaps stay where they were.
    std::size_t at = text.size();
    std::string insert = section_text(name, *entry, eol);
    if (last_ms_section != nullptr) {
      const std::size_t end = statements_end(doc, text, *last_ms_section);
      at = past_blank_lines(text, end);
      if (!blank_line(text.substr(at))) insert += text.substr(end, at - end);
    }
    if (at > content_begin && text[at - 1] != '\n') insert = std::string(eol) + insert;
    spans.push_back({at, at, std::move(insert)});
  }
  for (const toml::Header* h : sections)
    if (h != kept_header) spans.push_back({h->begin, removal_end(doc, text, content_begin, *h), ""});
  for (const toml::KeyValue* kv : lines)
    if (kv != kept_line) spans.push_back({kv->line_begin, kv->line_end, ""});
  return apply(text, std::move(spans));
}

}  // namespace

json::Value mcp_render(McpFormat f, const McpServer& s) {
  json::Value o = json::Value::object();
  const std::string command = s.command.value_or("");
  const std::string url = s.url.value_or("");
  json::Value args = json::Value::array();
  for (const auto& a : s.args) args.push_back(a);
  const bool stdio = s.transport == McpTransport::stdio;
  // Most dialects: command and args for stdio, the address under `url_key` otherwise.
  auto put_target = [&](const char* url_key) {
    if (stdio) {
      o["command"] = command;
      o["args"] = args;
    } else {
      o[url_key] = url;
    }
  };
  switch (f) {
    case McpFormat::claude_json:
      o["type"] = stdio ? "stdio" : "http";
      put_target("url");
      break;
    case McpFormat::codex_toml:
    case McpFormat::cursor_json: put_target("url"); break;
    case McpFormat::qwen_json: put_target("httpUrl"); break;
    case McpFormat::opencode_json:
      if (stdio) {
        o["type"] = "local";
        json::Value cmd = json::Value::array();
        cmd.push_back(command);
        for (const auto& a : s.args) cmd.push_back(a);
        o["command"] = std::move(cmd);
      } else {
        o["type"] = "remote";
        o["url"] = url;
      }
      o["enabled"] = true;
      break;
    case McpFormat::copilot_json:
      o["type"] = stdio ? "local" : "http";
      if (stdio) {
        o["command"] = command;
        o["args"] = args;
      } else {
        o["url"] = url;
      }
      o["tools"] = json::Value::array({"*"});
      break;
  }
  if (stdio && !s.env.empty()) o[f == McpFormat::opencode_json ? "environment" : "env"] = string_map(s.env);
  if (!stdio && !s.headers.empty()) o[f == McpFormat::codex_toml ? "http_headers" : "headers"] = string_map(s.headers);
  return o;
}

Result<std::optional<json::Value>> mcp_entry(McpFormat f, const std::optional<std::string>& text,
                                             std::string_view name) {
  using Out = std::optional<json::Value>;
  if (!text) return Out();
  if (f == McpFormat::codex_toml) {
    QZ_TRY(toml::Document doc, parse_toml(*text));
    const toml::Item* ms = doc.root.find("mcp_servers");
    if (ms == nullptr) return Out();
    if (!ms->is_table_like()) return not_table();
    const toml::Item* e = ms->find(name);
    if (e == nullptr) return Out();
    return Out(toml_to_json(*e));
  }
  QZ_TRY(json::Value root, parse_json_root(*text));
  auto it = root.find(std::string(servers_key(f)));
  if (it == root.end() || it->is_null()) return Out();
  if (!it->is_object()) return not_object(f);
  auto m = it->find(std::string(name));
  if (m == it->end()) return Out();
  return Out(*m);
}

Result<std::string> mcp_set(McpFormat f, const std::optional<std::string>& text, std::string_view name,
                            const std::optional<McpServer>& server) {
  if (f == McpFormat::codex_toml) {
    std::optional<toml::Item> entry;
    if (server) {
      json::Value rendered = mcp_render(f, *server);
      toml::Item t;
      t.kind = toml::Item::Kind::table;
      for (auto& [k, v] : rendered.items()) {
        QZ_TRY(toml::Item tv, json_to_toml_value(v));
        t.members.emplace_back(k, std::move(tv));
      }
      entry = std::move(t);
    }
    return toml_set(text ? std::string_view(*text) : std::string_view(), name, entry);
  }

  return json_set(f, text, name, server);
}

json::Value toml_to_json(const toml::Item& item) {
  using K = toml::Item::Kind;
  switch (item.kind) {
    case K::string: return item.str;
    case K::boolean: return item.boolean;
    case K::array: {
      json::Value a = json::Value::array();
      for (const auto& e : item.elems) a.push_back(toml_to_json(e));
      return a;
    }
    case K::inline_table:
    case K::table: {
      json::Value o = json::Value::object();
      for (const auto& [k, v] : item.members) o[k] = toml_to_json(v);
      return o;
    }
    default: return json::Value();
  }
}

Result<toml::Item> json_to_toml_value(const json::Value& v) {
  toml::Item out;
  if (v.is_string()) {
    out.kind = toml::Item::Kind::string;
    out.str = v.get<std::string>();
  } else if (v.is_boolean()) {
    out.kind = toml::Item::Kind::boolean;
    out.boolean = v.get<bool>();
  } else if (v.is_array()) {
    out.kind = toml::Item::Kind::array;
    for (const auto& e : v) {
      QZ_TRY(toml::Item te, json_to_toml_value(e));
      out.elems.push_back(std::move(te));
    }
  } else if (v.is_object()) {
    out.kind = toml::Item::Kind::inline_table;
    for (const auto& [k, e] : v.items()) {
      QZ_TRY(toml::Item te, json_to_toml_value(e));
      out.members.emplace_back(k, std::move(te));
    }
  } else {
    return text_error("only strings, arrays and maps go into a TOML server entry");
  }
  return out;
}

}  // namespace qz::adapters::setup
